// Path redaction on arbitrary bytes and item paths: it must never crash,
// whatever it returns must parse as JSON, and it must refuse exactly the
// texts an independent JSON reader refuses (within its size and nesting
// bounds). Input layout: one byte picking the
// strategy, then pieces separated by NUL bytes: the JSON text, then one
// dotted item path per piece; under by_keys the first path's segments are
// also the one key group.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base_utils/log.hpp"
#include "streaming_core/obo/path_redaction.hpp"
#include "streaming_core/pipeline/json_processor.hpp"

using namespace dodidod::streaming_core;

namespace {

std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t cut = text.find(at);
    out.emplace_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    text.remove_prefix(cut + 1);
  }
}

// 1 when the reference reader takes the text, 0 when it refuses it, -1
// when it stops at a number beyond the range of a double (which path
// redaction keeps as written).
int reference_accepts(const std::string& text) {
  try {
    (void)nlohmann::json::parse(text);
    return 1;
  } catch (const nlohmann::json::out_of_range&) {
    return -1;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dodidod::base_utils::log::set_max_level(dodidod::base_utils::log::Level::Off);
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const auto pieces = split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), '\0');

  std::vector<obo::RedactionItem> items;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto path = split(pieces[i], '.');
    const std::uint64_t depth = (mode & 8) ? (mode >> 4) : path.size();
    std::optional<std::string> original;
    if (mode & 4) original = path.back();
    items.push_back({std::move(path), "R" + std::to_string(i), depth, std::move(original)});
  }
  config::RedactionStrategy strategy;
  switch (mode & 3) {
    case 0: strategy = config::RedactionStrategy::by_nmers(); break;
    case 1: strategy = config::RedactionStrategy::by_values(); break;
    default: {
      std::vector<config::KeyGroup> groups;
      if ((mode & 3) == 3 && !items.empty()) groups.push_back(config::KeyGroup{items.front().path});
      strategy = config::RedactionStrategy::by_keys(std::move(groups));
    }
  }
  const bool passes_through = strategy.kind() != config::RedactionStrategy::Kind::ByKeys && items.empty();
  auto out = obo::apply_path_redactions(pieces[0], std::move(items), strategy);
  if (out && !passes_through && reference_accepts(*out) == 0) __builtin_trap();
  if (passes_through && (!out || *out != pieces[0])) __builtin_trap();
  if (!passes_through && obo::kMaxRedactionNesting >= pipeline::container_nesting(pieces[0])) {
    const bool refused = !out && out.error().starts_with("Failed to parse JSON: ");
    const int accepted = reference_accepts(pieces[0]);
    if (accepted >= 0 && refused == (accepted == 1)) __builtin_trap();
  }
  return 0;
}
