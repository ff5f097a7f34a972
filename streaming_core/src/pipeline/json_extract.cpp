#include "streaming_core/pipeline/json_extract.hpp"

#include "base_utils/log.hpp"
#include "base_utils/siphash.hpp"
#include "base_utils/text_normalizer.hpp"

DODIDOD_LOG_MODULE("streaming_core::json_extract")

namespace dodidod::streaming_core::pipeline {
namespace {

constexpr std::string_view kTarget = "dodidod::json_processor";

}  // namespace

std::uint64_t seen_hash(std::string_view text) {
  base_utils::SipHasher13 hasher(0, 0);
  hasher.write(text);
  hasher.write("\xFF");
  return hasher.finish();
}

std::optional<std::pair<std::string, std::string>> extract_value_at_path(std::string_view text, std::string_view path,
                                                                         std::uint64_t min_length,
                                                                         SeenHashes& seen_hashes) {
  if (text.size() <= min_length) return std::nullopt;
  if (!seen_hashes.insert(seen_hash(text)).second) return std::nullopt;
  DLOG_DEBUG(kTarget, "Extracting value at path '{}' (len={})", path, text.size());
  return std::pair{std::string(path), base_utils::normalize_text(base_utils::decode_all_escapes(text))};
}

JsonPairs extract_json_value_strings(const nlohmann::json& value, std::uint64_t min_length, SeenHashes& seen_hashes) {
  JsonPairs pairs;
  if (value.is_string()) {
    if (auto pair = extract_value_at_path(value.get_ref<const std::string&>(), "__root__", min_length, seen_hashes))
      pairs.push_back(std::move(*pair));
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!member.is_string()) continue;
      if (auto pair = extract_value_at_path(member.get_ref<const std::string&>(), key, min_length, seen_hashes))
        pairs.push_back(std::move(*pair));
    }
  }
  return pairs;
}

JsonPairs extract_json_string_values(const std::vector<nlohmann::json>& values, std::uint64_t min_length,
                                     SeenHashes& seen_hashes) {
  JsonPairs pairs;
  for (const auto& value : values) {
    JsonPairs more = extract_json_value_strings(value, min_length, seen_hashes);
    pairs.insert(pairs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return pairs;
}

}  // namespace dodidod::streaming_core::pipeline
