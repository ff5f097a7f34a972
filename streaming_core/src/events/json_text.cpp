#include "streaming_core/events/json_text.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base_utils/log.hpp"
#include "streaming_core/events/event_record.hpp"
#include "streaming_core/events/host_identity.hpp"
#include "streaming_core/json_debug.hpp"

namespace dodidod::streaming_core::events {

namespace {

using nlohmann::json;

}  // namespace

std::string compact_text(const json& document) {
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string indented_text(const json& document) {
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

bool is_secret_member_name(std::string_view name) {
  if (is_sensitive_header(name)) return true;
  const std::string lowered = unicode_lowercase(name);
  for (const std::string_view word : {"password", "passwd", "secret", "token", "credential"})
    if (lowered.find(word) != std::string::npos) return true;
  // "key" only as the last word, so "keyboard" or "key_count" stay readable.
  const std::size_t cut = lowered.find_last_of("._- ");
  const std::string_view last =
      cut == std::string::npos ? std::string_view(lowered) : std::string_view(lowered).substr(cut + 1);
  return last == "key" || last == "apikey";
}

json masked_copy(const json& value) {
  json copy = value;
  // An explicit stack: values come from callers and may nest deeply.
  std::vector<json*> pending{&copy};
  while (!pending.empty()) {
    json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      for (auto it = current->begin(); it != current->end(); ++it) {
        if (is_secret_member_name(it.key())) {
          *it = std::string(kMaskedValue);
        } else if (it->is_structured()) {
          pending.push_back(&*it);
        }
      }
    } else if (current->is_array()) {
      for (auto& element : *current)
        if (element.is_structured()) pending.push_back(&element);
    }
  }
  return copy;
}

std::string masked_indented_text(const json& value) { return indented_text(masked_copy(value)); }

std::string masked_debug_json(const json& value) { return debug_json(masked_copy(value)); }

void log_document_dump(DocumentDump kind, const json& document) {
  namespace log = base_utils::log;
  if (!log::enabled(log::Level::Debug, kDumpTarget)) return;
  std::string_view line;
  std::string_view module_path = "streaming_core::event_post";
  switch (kind) {
    case DocumentDump::ApiEvent:
      line = ">>>> SQS EVENT POST full JSON: ";
      break;
    case DocumentDump::WsEvent:
      line = "SQS WS EVENT POSTfull JSON: ";
      break;
    case DocumentDump::NormalizedEvent:
      line = ">>>> SQS NORMALIZED EVENT POST: ";
      break;
    case DocumentDump::NormalizedWsEvent:
      line = "SQS NORMALIZED WS EVENT POST: ";
      break;
    case DocumentDump::RedactionEvent:
      line = ">>>> SQS REDACTION EVENT POST: ";
      break;
    case DocumentDump::ObjectEvent:
      line = ">>>> SQS OBJECT POST full JSON: ";
      module_path = "streaming_core::object_post";
      break;
  }
  log::emit(log::Level::Debug, kDumpTarget, module_path, __FILE__, static_cast<std::uint32_t>(__LINE__),
            std::string(line) + masked_indented_text(document));
}

}  // namespace dodidod::streaming_core::events
