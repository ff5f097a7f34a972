#include "streaming_core/events/json_text.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base_utils/log.hpp"
#include "base_utils/url_secrets.hpp"
#include "streaming_core/backend/request.hpp"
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

namespace {

// The last word of a lower-cased member name, split at ".", "_", "-" or " ".
std::string_view last_word(std::string_view lowered) {
  const std::size_t cut = lowered.find_last_of("._- ");
  return cut == std::string_view::npos ? lowered : lowered.substr(cut + 1);
}

bool is_query_member_name(std::string_view lowered) {
  const std::string_view last = last_word(lowered);
  return last == "query" || last == "querystring" || last == "qs";
}

// Members that hold a host of observed traffic, alone or with its path
// ("R.API" is "{host}/{path}"). "user.acceptor" and "sourceIPAddress" carry a
// host under a name that does not say so.
bool holds_host(std::string_view lowered) {
  if (lowered == "user.acceptor" || lowered == "sourceipaddress" || last_word(lowered) == "api") return true;
  for (std::size_t start = 0; start <= lowered.size();) {
    const std::size_t cut = std::min(lowered.find_first_of("._- ", start), lowered.size());
    if (lowered.substr(start, cut - start) == "host") return true;
    start = cut + 1;
  }
  return false;
}

// Members whose text is a path or a URL; "object.id" and "object.name" carry
// the stored object's path.
bool holds_path(std::string_view lowered) {
  if (lowered == "object.id" || lowered == "object.name") return true;
  const std::string_view last = last_word(lowered);
  for (std::string_view word : {"path", "url", "uri", "href", "link", "location", "referer", "referrer"})
    if (last == word) return true;
  return false;
}

// Every string at any depth of a value that is secret as a whole.
void mask_strings(json& value) {
  std::vector<json*> pending{&value};
  while (!pending.empty()) {
    json* current = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      *current = std::string(kMaskedValue);
    } else if (current->is_structured()) {
      for (auto& child : *current) pending.push_back(&child);
    }
  }
}

}  // namespace

bool is_secret_member_name(std::string_view name) {
  if (is_sensitive_header(name)) return true;
  const std::string lowered = unicode_lowercase(name);
  for (const std::string_view word : {"password", "passwd", "secret", "token", "credential"})
    if (lowered.find(word) != std::string::npos) return true;
  // "key" only as the last word, so "keyboard" or "key_count" stay readable.
  const std::string_view last = last_word(lowered);
  return last == "key" || last == "apikey" || last == "cookie" || last == "cookies";
}

namespace {

// A member, or a [name, value] pair of a list (headers as ASGI servers hand
// them over), shown by the rules of its name; structured values the rules
// leave alone are walked further.
void mask_member(std::string_view name, json& member, std::vector<json*>& pending) {
  // Only texts are secrets: a number or a boolean under a secret name
  // ("tokens_used": 5) shows as it is.
  if (is_secret_member_name(name)) {
    mask_strings(member);
    return;
  }
  const std::string lowered = unicode_lowercase(name);
  if (is_query_member_name(lowered)) {
    if (member.is_string())
      member = base_utils::mask_query_values(std::string_view(member.get_ref<const std::string&>()));
    else
      mask_strings(member);
  } else if (member.is_string() && holds_host(lowered)) {
    member = base_utils::mask_host_secrets(member.get_ref<const std::string&>());
  } else if (member.is_string() && holds_path(lowered)) {
    member = base_utils::mask_path_secrets(member.get_ref<const std::string&>());
  } else if (member.is_structured()) {
    pending.push_back(&member);
  }
}

}  // namespace

json masked_copy(const json& value) {
  json copy = value;
  // An explicit stack: values come from callers and may nest deeply.
  std::vector<json*> pending{&copy};
  while (!pending.empty()) {
    json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      for (auto it = current->begin(); it != current->end(); ++it) mask_member(it.key(), *it, pending);
    } else if (current->is_array()) {
      for (auto& element : *current) {
        if (element.is_array() && element.size() == 2 && element[0].is_string()) {
          const std::string name = element[0].get<std::string>();
          mask_member(name, element[1], pending);
        } else if (element.is_structured()) {
          pending.push_back(&element);
        }
      }
    }
  }
  return copy;
}

std::string masked_indented_text(const json& value) { return indented_text(masked_copy(value)); }

std::string masked_debug_json(const json& value) { return debug_json(masked_copy(value)); }

std::string reply_preview(const json& reply) { return backend::preview_text(masked_debug_json(reply)); }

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
