#pragma once
// Picks the string values out of the JSON scanner's results, each distinct
// text once per run, unescaped and normalised for fingerprinting.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base_utils/large_buffer.hpp"
#include "streaming_core/pipeline/json_processor.hpp"

namespace dodidod::streaming_core::pipeline {

// Hashes of the texts extracted so far; the caller keeps one per run. A run
// adds hundreds of thousands, so they sit in one open-addressing table.
class SeenHashes {
 public:
  SeenHashes() = default;
  SeenHashes(std::initializer_list<std::uint64_t> hashes);

  // Adds `hash`; `.second` tells whether it was new.
  std::pair<std::uint64_t, bool> insert(std::uint64_t hash);
  // Room for `count` hashes without growing, so slots fetched ahead stay
  // the ones used.
  void reserve(std::size_t count);
  // Starts loading the slot where the probe for `hash` begins.
  void prefetch(std::uint64_t hash) const;
  bool contains(std::uint64_t hash) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const SeenHashes& a, const SeenHashes& b);

 private:
  // Where the probe for `hash` starts; slots_ is not empty.
  std::size_t home_of(std::uint64_t hash) const;
  std::size_t slot_of(std::uint64_t hash) const;
  void grow_to(std::size_t slots);

  // 0 marks an empty slot; the hash 0 is kept apart.
  base_utils::TableVector<std::uint64_t> slots_;
  bool has_zero_ = false;
  std::size_t size_ = 0;
};

// SipHash-1-3, keys zero, of the text's bytes followed by 0xFF.
std::uint64_t seen_hash(std::string_view text);

// The text an extracted value is chunked as: unescaped and normalised.
std::string normalized_value_text(std::string_view text);

// Bare strings under "__root__"; string members of objects under their key,
// in key order; everything else skipped.
JsonPairs extract_json_string_values(const std::vector<nlohmann::json>& values, std::uint64_t min_length,
                                     SeenHashes& seen_hashes);
// The same for one value, such as JsonBlockResult::changed.
JsonPairs extract_json_value_strings(const nlohmann::json& value, std::uint64_t min_length, SeenHashes& seen_hashes);
// The same for the members a block stored, as JsonProcessor::process_chunk_entries gives them.
JsonPairs extract_json_value_strings(const JsonBlockEntries& entries, std::uint64_t min_length,
                                     SeenHashes& seen_hashes);
// The same pairs, in the same order, each handed to `use` as soon as it is
// made, without copies: the path lies in the store, and so does the text when
// `stored` is true (normalising left the stored value as it is: the text
// lives as long as the store's keeper()); otherwise the text is valid for the
// call only.
void for_each_json_value_string(
    const JsonBlockEntries& entries, std::uint64_t min_length, SeenHashes& seen_hashes,
    const std::function<void(std::string_view path, std::string_view text, bool stored)>& use);

// for_each_json_value_string() in two steps, for a caller that reads the
// store on one thread and extracts on another: the candidates (views into
// the store: every changed text longer than `min_length` bytes, in order),
// then the extraction of each candidate not seen before, which `use` also
// gets as it was kept (`kept`, in the store).
struct ValueCandidate {
  std::string_view path;
  std::string_view text;
};
void collect_value_candidates(const JsonBlockEntries& entries, std::uint64_t min_length,
                              std::vector<ValueCandidate>& out);
// for_each_new_value_string() below in two halves, for a caller that chunks
// the new values apart. First the candidates not seen before, in order,
// appended to `fresh` (and added to the seen-set); the second form takes
// the candidates' seen_hash() worked out ahead, `hashes[k]` of `candidates[k]`.
void select_new_values(std::span<const ValueCandidate> candidates, SeenHashes& seen_hashes,
                       std::vector<ValueCandidate>& fresh);
void select_new_values(std::span<const ValueCandidate> candidates, std::span<const std::uint64_t> hashes,
                       SeenHashes& seen_hashes, std::vector<ValueCandidate>& fresh);
// Then the text each is chunked as: `kept` itself when normalising leaves it
// as it is, else its normal form, written to `normalized`.
std::string_view chunked_text_of(std::string_view kept, std::string& normalized);
void for_each_new_value_string(
    std::span<const ValueCandidate> candidates, SeenHashes& seen_hashes,
    const std::function<void(std::string_view path, std::string_view text, bool stored, std::string_view kept)>&
        use);

// (path, normalised text) when the text is longer than `min_length` bytes and
// was not seen before.
std::optional<std::pair<std::string, std::string>> extract_value_at_path(std::string_view text, std::string_view path,
                                                                         std::uint64_t min_length,
                                                                         SeenHashes& seen_hashes);

}  // namespace dodidod::streaming_core::pipeline
