#pragma once
// Picks the string values out of the JSON scanner's results, each distinct
// text once per run, unescaped and normalised for fingerprinting.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "streaming_core/pipeline/json_processor.hpp"

namespace dodidod::streaming_core::pipeline {

// Hashes of the texts extracted so far; the caller keeps one per run.
using SeenHashes = std::unordered_set<std::uint64_t>;

// SipHash-1-3, keys zero, of the text's bytes followed by 0xFF.
std::uint64_t seen_hash(std::string_view text);

// Bare strings under "__root__"; string members of objects under their key,
// in key order; everything else skipped.
JsonPairs extract_json_string_values(const std::vector<nlohmann::json>& values, std::uint64_t min_length,
                                     SeenHashes& seen_hashes);
// The same for one value, such as JsonBlockResult::changed.
JsonPairs extract_json_value_strings(const nlohmann::json& value, std::uint64_t min_length, SeenHashes& seen_hashes);

// (path, normalised text) when the text is longer than `min_length` bytes and
// was not seen before.
std::optional<std::pair<std::string, std::string>> extract_value_at_path(std::string_view text, std::string_view path,
                                                                         std::uint64_t min_length,
                                                                         SeenHashes& seen_hashes);

}  // namespace dodidod::streaming_core::pipeline
