/*
 * Picks out long JSON string values that have not been seen before. SeenHashes is an
 * open-addressed set of 64-bit text hashes; it tracks the hash 0 with a flag because 0 marks an
 * empty slot. Values come either from parsed nlohmann::json (a string root, or an object's direct
 * string members) or from a JsonPairStore's changed entries. Those entries are gathered as
 * candidates, filtered through the set in one prefetching pass, and normalised only when needed
 * before being handed to a callback. One set can span many calls, so a text is reported at most
 * once for a given set.
 */
#include "streaming_core/pipeline/json_extract.hpp"

#include <algorithm>
#include <bit>

#include "base_utils/large_buffer.hpp"
#include "base_utils/log.hpp"
#include "base_utils/mix.hpp"
#include "base_utils/prefetch.hpp"
#include "base_utils/siphash.hpp"
#include "base_utils/text_normalizer.hpp"

DODIDOD_LOG_MODULE("streaming_core::json_extract")

namespace dodidod::streaming_core::pipeline {
namespace {

constexpr std::string_view kTarget = "dodidod::json_processor";

}  // namespace

SeenHashes::SeenHashes(std::initializer_list<std::uint64_t> hashes) {
  for (const std::uint64_t hash : hashes) insert(hash);
}

std::size_t SeenHashes::home_of(std::uint64_t hash) const {
  // Mixes the hash before masking, so hashes that differ only in high bits still scatter; slots_
  // must have a power-of-two size.
  return static_cast<std::size_t>(base_utils::mix_bits(hash)) & (slots_.size() - 1);
}

std::size_t SeenHashes::slot_of(std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  // Returns the slot holding hash, or else the first empty slot on its probe path. The walk ends
  // because the load stays below one.
  std::size_t i = home_of(hash);
  while (slots_[i] != 0 && slots_[i] != hash) i = (i + 1) & mask;
  return i;
}

void SeenHashes::grow_to(std::size_t slots) {
  // Each stored hash is placed again by slot_of in the new table. The hash 0 never sits in slots_,
  // so it needs no move.
  base_utils::TableVector<std::uint64_t> old(slots, 0);
  old.swap(slots_);
  for (const std::uint64_t hash : old)
    if (hash != 0) slots_[slot_of(hash)] = hash;
}

namespace {

// Slots for `count` hashes at a load of at most three quarters.
std::size_t seen_slots_for(std::size_t count) { return std::max<std::size_t>(16, std::bit_ceil(count + count / 3 + 1)); }

}  // namespace

void SeenHashes::reserve(std::size_t count) {
  // Only ever grows.
  if (seen_slots_for(count) > slots_.size()) grow_to(seen_slots_for(count));
}

void SeenHashes::prefetch(std::uint64_t hash) const {
  if (!slots_.empty()) base_utils::prefetch(&slots_[home_of(hash)]);
}

std::pair<std::uint64_t, bool> SeenHashes::insert(std::uint64_t hash) {
  // The hash 0 lives in has_zero_ and counts once toward size_.
  if (hash == 0) {
    const bool added = !has_zero_;
    has_zero_ = true;
    size_ += added ? 1 : 0;
    return {hash, added};
  }
  // An empty set grows to 16 slots on its first hash. With 16 slots and size_ 12, 13 * 4 = 52 >
  // 48, so the set grows to 64 slots.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow_to(seen_slots_for(std::max<std::size_t>(size_ * 2, 8)));
  const std::size_t i = slot_of(hash);
  // Already present: the flag is false and nothing changes.
  if (slots_[i] == hash) return {hash, false};
  slots_[i] = hash;
  ++size_;
  return {hash, true};
}

bool SeenHashes::contains(std::uint64_t hash) const {
  if (hash == 0) return has_zero_;
  // An empty table holds nothing and cannot be probed.
  return !slots_.empty() && slots_[slot_of(hash)] == hash;
}

bool operator==(const SeenHashes& a, const SeenHashes& b) {
  // With equal counts, one-way containment is enough.
  if (a.size_ != b.size_ || a.has_zero_ != b.has_zero_) return false;
  for (const std::uint64_t hash : a.slots_)
    if (hash != 0 && !b.contains(hash)) return false;
  return true;
}

std::string normalized_value_text(std::string_view text) {
  // Escapes are decoded first, then the decoded text is normalised.
  return base_utils::normalize_owned_valid_text(base_utils::decode_all_escapes(text));
}

std::uint64_t seen_hash(std::string_view text) {
  base_utils::SipHasher13 hasher(0, 0);
  hasher.write(text);
  hasher.write("\xFF");
  return hasher.finish();
}

namespace {

bool extraction_lines_enabled() { return base_utils::log::enabled(base_utils::log::Level::Debug, kTarget); }

// Adds `hash` to the seen-set; true, with the extraction's debug line (when
// `lines`), when it was new.
bool first_sighting(std::string_view text, std::string_view path, std::uint64_t hash, SeenHashes& seen_hashes,
                    bool lines = true) {
  // A repeat returns false before any logging.
  if (!seen_hashes.insert(hash).second) return false;
  if (lines) DLOG_DEBUG(kTarget, "Extracting value at path '{}' (len={})", path, text.size());
  return true;
}

// The rest of extract_value_at_path() for a text above the length limit
// whose seen-hash is `hash`: the normalised text.
std::optional<std::string> extract_unless_seen(std::string_view text, std::string_view path, std::uint64_t hash,
                                               SeenHashes& seen_hashes) {
  if (!first_sighting(text, path, hash, seen_hashes)) return std::nullopt;
  return normalized_value_text(text);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> extract_value_at_path(std::string_view text, std::string_view path,
                                                                         std::uint64_t min_length,
                                                                         SeenHashes& seen_hashes) {
  // The length test is strict: with min_length 10, a 10-byte text is skipped and its hash is never
  // recorded.
  if (text.size() <= min_length) return std::nullopt;
  // The hash covers the raw text, so texts that differ only in escaping count as different even if
  // they normalise alike.
  auto extracted = extract_unless_seen(text, path, seen_hash(text), seen_hashes);
  if (!extracted) return std::nullopt;
  return std::pair{std::string(path), std::move(*extracted)};
}

namespace {

std::optional<std::pair<std::string, std::string>> extract_member(const nlohmann::json::object_t::value_type& member,
                                                                  std::uint64_t min_length, SeenHashes& seen_hashes) {
  const auto& [key, value] = member;
  if (!value.is_string()) return std::nullopt;
  // Non-string members are skipped, and the member's key alone is the path, so nested objects are
  // not entered.
  return extract_value_at_path(value.get_ref<const std::string&>(), key, min_length, seen_hashes);
}

}  // namespace

JsonPairs extract_json_value_strings(const nlohmann::json& value, std::uint64_t min_length, SeenHashes& seen_hashes) {
  JsonPairs pairs;
  // A bare string is reported under the path __root__; arrays, numbers and other scalars give no
  // pairs.
  if (value.is_string()) {
    if (auto pair = extract_value_at_path(value.get_ref<const std::string&>(), "__root__", min_length, seen_hashes))
      pairs.push_back(std::move(*pair));
  } else if (value.is_object()) {
    for (const auto& member : value.get_ref<const nlohmann::json::object_t&>())
      if (auto pair = extract_member(member, min_length, seen_hashes)) pairs.push_back(std::move(*pair));
  }
  return pairs;
}

JsonPairs extract_json_value_strings(const JsonBlockEntries& entries, std::uint64_t min_length,
                                     SeenHashes& seen_hashes) {
  JsonPairs pairs;
  // Each pair gets the text as chunked (normalised, or the original); the stored flag is ignored.
  for_each_json_value_string(entries, min_length, seen_hashes,
                             [&](std::string_view path, std::string_view text, bool) { pairs.emplace_back(path, text); });
  return pairs;
}

void collect_value_candidates(const JsonBlockEntries& entries, std::uint64_t min_length,
                              std::vector<ValueCandidate>& out) {
  // Only entries listed as changed are examined, and the candidates are views into the store's
  // memory.
  if (entries.changed.empty()) return;
  const JsonPairStore& pairs = *entries.pairs;
  for (const std::size_t i : entries.changed) {
    const JsonPairStore::Value value = pairs.value(i);
    // Non-text kinds and texts no longer than min_length are dropped before any hashing.
    if (value.kind != JsonPairStore::Kind::Text || value.text.size() <= min_length) continue;
    out.push_back({pairs.path(i), value.text});
  }
}

void select_new_values(std::span<const ValueCandidate> candidates, SeenHashes& seen_hashes,
                       std::vector<ValueCandidate>& fresh) {
  std::vector<std::uint64_t> hashes(candidates.size());
  // All hashes are computed up front so the overload below can prefetch slots ahead by index.
  for (std::size_t k = 0; k < candidates.size(); ++k) hashes[k] = seen_hash(candidates[k].text);
  select_new_values(candidates, hashes, seen_hashes, fresh);
}

void select_new_values(std::span<const ValueCandidate> candidates, std::span<const std::uint64_t> hashes,
                       SeenHashes& seen_hashes, std::vector<ValueCandidate>& fresh) {
  // The seen-set is far larger than the caches: the slots of later texts are
  // fetched while earlier ones are looked up.
  seen_hashes.reserve(seen_hashes.size() + candidates.size());
  constexpr std::size_t kAhead = 16;
  // Primes the first kAhead slots; each step then fetches the slot kAhead texts ahead. The reserve
  // above keeps the table from moving mid-loop.
  for (std::size_t k = 0; k < std::min(kAhead, hashes.size()); ++k) seen_hashes.prefetch(hashes[k]);
  // Looked up once: per value, the test would cost more than a short value's chunking.
  const bool lines = extraction_lines_enabled();
  fresh.reserve(fresh.size() + candidates.size());
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (k + kAhead < hashes.size()) seen_hashes.prefetch(hashes[k + kAhead]);
    const ValueCandidate& c = candidates[k];
    // fresh keeps the candidates' order. When a text repeats within one batch, only its first copy
    // is kept, since that copy marks the hash seen.
    if (first_sighting(c.text, c.path, hashes[k], seen_hashes, lines)) fresh.push_back(c);
  }
}

std::string_view chunked_text_of(std::string_view kept, std::string& normalized) {
  // Text that is already normal is returned as is, with no copy. Otherwise the result lives in
  // normalized, so it holds only until the next call reuses that buffer.
  if (base_utils::normalizes_to_itself(kept)) return kept;
  normalized = normalized_value_text(kept);
  return normalized;
}

void for_each_new_value_string(
    std::span<const ValueCandidate> candidates, SeenHashes& seen_hashes,
    const std::function<void(std::string_view path, std::string_view text, bool stored, std::string_view kept)>&
        use) {
  // The texts are all picked before any is handed on, as extracting them into
  // a list first would.
  std::vector<ValueCandidate> fresh;
  select_new_values(candidates, seen_hashes, fresh);
  std::string normalized;
  for (const ValueCandidate& c : fresh) {
    const std::string_view text = chunked_text_of(c.text, normalized);
    // stored is true when text is the candidate's own bytes rather than a normalised copy. use
    // must not keep text past the call, because the next value overwrites normalized.
    use(c.path, text, text.data() == c.text.data(), c.text);
  }
}

void for_each_json_value_string(
    const JsonBlockEntries& entries, std::uint64_t min_length, SeenHashes& seen_hashes,
    const std::function<void(std::string_view path, std::string_view text, bool stored)>& use) {
  std::vector<ValueCandidate> candidates;
  collect_value_candidates(entries, min_length, candidates);
  // Adapts to the three-argument callback by dropping the kept text.
  for_each_new_value_string(candidates, seen_hashes,
                            [&](std::string_view path, std::string_view text, bool stored, std::string_view) {
                              use(path, text, stored);
                            });
}

JsonPairs extract_json_string_values(const std::vector<nlohmann::json>& values, std::uint64_t min_length,
                                     SeenHashes& seen_hashes) {
  JsonPairs pairs;
  for (const auto& value : values) {
    // One seen-set spans all values, so a text repeated in a later value is not reported again.
    JsonPairs more = extract_json_value_strings(value, min_length, seen_hashes);
    pairs.insert(pairs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return pairs;
}

}  // namespace dodidod::streaming_core::pipeline
