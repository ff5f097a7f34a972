/*
 * Maps 64-bit nmers to 32-bit path ids using two parallel arrays, nmers_ and path_of_, kept in
 * insertion order. An open-addressing table of uint32 slots holds each entry's index plus one, and
 * zero marks an empty slot. A lookup hashes to a home slot and probes linearly. The table size is
 * a power of two chosen to keep the load at or below three quarters, so probing finds a free slot
 * to stop at. The Builder inserts or overwrites in batches: it grows the arrays and the table
 * before its loop and prefetches slots ahead of use.
 */
#include "streaming_core/pipeline/json_value_paths.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "base_utils/large_buffer.hpp"
#include "base_utils/mix.hpp"
#include "base_utils/prefetch.hpp"

namespace dodidod::streaming_core::pipeline {
namespace {

constexpr std::size_t kMinSlots = 16;

// Takes the top log2(slots) bits of the mixed hash; with 16 slots it shifts right by 60, giving
// 0..15.
inline std::size_t home_of(std::uint64_t nmer, std::size_t slots) {
  return static_cast<std::size_t>(base_utils::mix_bits(nmer) >> (64 - std::countr_zero(slots)));
}
// Slots for `nmers` nmers at a load of at most three quarters.
std::size_t slots_for(std::size_t nmers) { return std::max(kMinSlots, std::bit_ceil(nmers + nmers / 3 + 1)); }

}  // namespace

// Returns the slot holding `nmer`, or else the first empty slot on its probe path, which is where
// an insert would go.
std::size_t JsonValuePaths::slot_of(std::uint64_t nmer) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home_of(nmer, slots_.size());; i = (i + 1) & mask) {
    const std::uint32_t slot = slots_[i];
    if (slot == 0 || nmers_[slot - 1] == nmer) return i;
  }
}

JsonValuePaths::const_iterator JsonValuePaths::find(std::uint64_t nmer) const {
  if (nmers_.empty()) return end();
  const std::uint32_t slot = slots_[slot_of(nmer)];
  return slot == 0 ? end() : const_iterator(this, slot - 1);
}

std::string_view JsonValuePaths::at(std::uint64_t nmer) const {
  const auto it = find(nmer);
  if (it == end()) throw std::out_of_range("JsonValuePaths::at: no such nmer");
  return (*it).second;
}

// Swaps in a zeroed table, then reinserts every entry by its index plus one. No equality check is
// needed because stored nmers are distinct.
void JsonValuePaths::rehash(std::size_t slots) {
  base_utils::TableVector<std::uint32_t> fresh(slots, 0);
  fresh.swap(slots_);
  const std::size_t mask = slots - 1;
  for (std::size_t e = 0; e < nmers_.size(); ++e) {
    std::size_t i = home_of(nmers_[e], slots);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(e + 1);
  }
}

void JsonValuePaths::reserve(std::size_t nmers) {
  if (nmers > nmers_.capacity()) {
    nmers_.reserve(nmers);
    path_of_.reserve(nmers);
  }
  // slots_for(12) is bit_ceil(12 + 4 + 1) = 32.
  if (slots_for(nmers) > slots_.size()) rehash(slots_for(nmers));
}

void JsonValuePaths::prefetch(std::uint64_t nmer) const {
  base_utils::prefetch(&slots_[home_of(nmer, slots_.size())]);
}

void JsonValuePaths::Builder::assign_all(std::span<const FingerprintMap::Pending> chunks,
                                         std::span<const std::uint32_t> paths) {
  JsonValuePaths& out = paths_;
  // Every chunk may be new: no regrowth inside the loop, so the slots
  // fetched ahead (the index is far larger than the caches) stay the ones used.
  const std::size_t most = out.size() + chunks.size();
  // Grows to at least double the capacity, so repeated batches cost amortised linear time.
  if (most > out.nmers_.capacity()) out.reserve(std::max(most, out.nmers_.capacity() * 2));
  if (slots_for(most) > out.slots_.size()) out.rehash(std::max(slots_for(most), out.slots_.size() * 2));
  constexpr std::size_t kAhead = 16;
  for (std::size_t k = 0; k < std::min(kAhead, chunks.size()); ++k) out.prefetch(chunks[k].nmer);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    if (k + kAhead < chunks.size()) out.prefetch(chunks[k + kAhead].nmer);
    const std::uint64_t nmer = chunks[k].nmer;
    const std::size_t i = out.slot_of(nmer);
    if (out.slots_[i] != 0) {
      // The nmer is already present, so only its path is replaced. A duplicate later in the same
      // batch therefore wins.
      out.path_of_[out.slots_[i] - 1] = paths[k];
      continue;
    }
    // Slots store the index plus one in 32 bits, so the entry count must stay below 2^32 - 1.
    if (out.nmers_.size() >= 0xFFFFFFFFu) throw std::length_error("too many JSON value nmers");
    out.nmers_.push_back(nmer);
    out.path_of_.push_back(paths[k]);
    out.slots_[i] = static_cast<std::uint32_t>(out.nmers_.size());
  }
}

// Equal when sizes match and each entry of `a` has the same path in `b`; insertion order does not
// matter.
bool operator==(const JsonValuePaths& a, const JsonValuePaths& b) {
  if (a.size() != b.size()) return false;
  for (const auto [nmer, path] : a) {
    const auto it = b.find(nmer);
    if (it == b.end() || (*it).second != path) return false;
  }
  return true;
}

}  // namespace dodidod::streaming_core::pipeline
