/*
 * Keeps a hash map from 64-bit nmers to byte chunks. entries_ holds the (nmer, bytes) pairs in
 * insertion order, and slots_ is an open-addressed, linearly probed index whose slots pack a hash
 * tag with the entry's position. A chunk's bytes are either copied into arena_ or, when its
 * shared_ flag is set, left in a caller's buffer that owners_ keeps alive. Every insert goes
 * through put, which grows the index before probing. Replaced copies are only counted in
 * dead_bytes_ until compact_if_wasteful rebuilds the map by copying it, and merge_fingerprints
 * moves another map's pages and entries in without copying bytes.
 */
#include "streaming_core/pipeline/fingerprint_map.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "base_utils/large_buffer.hpp"
#include "base_utils/prefetch.hpp"

namespace dodidod::streaming_core::pipeline {
namespace {

// The index never has fewer slots, and every slot count is a power of two so that a mask wraps the
// probe.
constexpr std::size_t kMinSlots = 16;
// Replaced bytes are reclaimed once they outweigh the live ones and this much.
constexpr std::size_t kDeadBytesSlack = std::size_t{1} << 20;

// nmers may be masked to a few bits, so they are mixed before indexing.
inline std::uint64_t mix(std::uint64_t x) {
  // Each round spreads the input bits into the top bits, which home_of and the tag read.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// A slot keeps the top half of its entry's hash beside the entry's index + 1;
// the top bits also pick the home slot, so a rehash that walks the old slots
// in order writes the new ones almost in order.
constexpr std::uint64_t kTagBits = ~std::uint64_t{0xFFFFFFFFu};
inline std::uint64_t tag_of(std::uint64_t hash) { return hash & kTagBits; }
// A slot of 0 is empty, so positions are stored plus one (entry 0 is stored as 1), in the low 32
// bits only.
inline std::size_t entry_of(std::uint64_t slot) { return static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1; }
inline std::size_t home_of(std::uint64_t tag, std::size_t slots) {
  // Takes the top log2(slots) bits of the tag. With 16 slots, countr_zero gives 4, and the shift
  // of 60 keeps the top four bits, giving a home from 0 to 15.
  return static_cast<std::size_t>(tag >> (64 - std::countr_zero(slots)));
}

// Slots for `entries` entries at a load of at most three quarters.
std::size_t slots_for(std::size_t entries) {
  // For 12 entries, 12 + 4 + 1 = 17 rounds up to 32 slots; an empty map still gets 16.
  return std::max(kMinSlots, std::bit_ceil(entries + entries / 3 + 1));
}

}  // namespace

FingerprintMap::FingerprintMap(std::initializer_list<value_type> entries) {
  reserve(entries.size());
  for (const auto& [nmer, bytes] : entries) insert_or_assign(nmer, bytes);
}

FingerprintMap::FingerprintMap(const FingerprintMap& other) { copy_from(other); }

FingerprintMap& FingerprintMap::operator=(const FingerprintMap& other) {
  if (this != &other) {
    // Copying first leaves *this untouched if the copy throws.
    FingerprintMap copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Members start default-built, then take other's state through the move assignment.
FingerprintMap::FingerprintMap(FingerprintMap&& other) noexcept { *this = std::move(other); }

FingerprintMap& FingerprintMap::operator=(FingerprintMap&& other) noexcept {
  if (this == &other) return *this;
  entries_ = std::move(other.entries_);
  shared_ = std::move(other.shared_);
  owners_ = std::move(other.owners_);
  slots_ = std::move(other.slots_);
  arena_ = std::move(other.arena_);
  live_bytes_ = other.live_bytes_;
  dead_bytes_ = other.dead_bytes_;
  // Leaves other as an empty, usable map.
  other.clear();
  return *this;
}

void FingerprintMap::clear() {
  entries_.clear();
  shared_.clear();
  owners_.clear();
  slots_.clear();
  arena_.clear();
  live_bytes_ = 0;
  dead_bytes_ = 0;
}

// Packs every entry's bytes, shared ones included, into one allocation of live_bytes_ and points
// the views at it. No entry of the copy is shared, and none depends on other's owners or pages.
// The slots can be copied unchanged because entry positions do not move.
void FingerprintMap::copy_from(const FingerprintMap& other) {
  entries_ = other.entries_;
  shared_.assign(entries_.size(), false);
  slots_ = other.slots_;
  if (other.live_bytes_ != 0) {
    std::uint8_t* out = arena_.allocate(other.live_bytes_);
    for (auto& [nmer, bytes] : entries_) {
      if (bytes.size() != 0) std::memcpy(out, bytes.data(), bytes.size());
      bytes = ChunkView(out, bytes.size());
      out += bytes.size();
    }
  }
  live_bytes_ = other.live_bytes_;
}

std::size_t FingerprintMap::probe(std::uint64_t nmer, std::uint64_t hash, bool& found) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = tag_of(hash);
  std::size_t i = home_of(tag, slots_.size());
  // The loop always ends: the load stays at or below three quarters, so an empty slot exists.
  for (;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) {
      found = false;
      return i;
    }
    // The tag compare rejects most other entries without reading entries_.
    if ((slot & kTagBits) == tag && entries_[entry_of(slot)].first == nmer) {
      found = true;
      return i;
    }
  }
}

FingerprintMap::const_iterator FingerprintMap::find(std::uint64_t nmer) const {
  // Guards the probe, which needs a non-empty slots_.
  if (entries_.empty()) return end();
  bool found = false;
  const std::size_t i = probe(nmer, mix(nmer), found);
  return found ? entries_.begin() + static_cast<std::ptrdiff_t>(entry_of(slots_[i])) : end();
}

ChunkView FingerprintMap::at(std::uint64_t nmer) const {
  const auto it = find(nmer);
  if (it == end()) throw std::out_of_range("FingerprintMap::at: no such nmer");
  return it->second;
}

void FingerprintMap::rehash(std::size_t capacity) {
  base_utils::TableVector<std::uint64_t> old(capacity, 0);
  old.swap(slots_);
  const std::size_t mask = capacity - 1;
  auto place = [&](std::uint64_t slot) {
    std::size_t i = home_of(slot & kTagBits, capacity);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  };
  // An empty old index has no tags to reuse, so each tag is rebuilt from its nmer. Otherwise slots
  // move with their stored tags, and no nmer is hashed again.
  if (old.empty()) {
    for (std::size_t e = 0; e < entries_.size(); ++e) place(tag_of(mix(entries_[e].first)) | (e + 1));
    return;
  }
  for (std::uint64_t slot : old)
    if (slot != 0) place(slot);
}

void FingerprintMap::grow_entries(std::size_t capacity) {
  base_utils::TableVector<value_type> grown;
  grown.reserve(capacity);
  grown.assign(entries_.begin(), entries_.end());
  entries_.swap(grown);
}

void FingerprintMap::reserve(std::size_t entries, std::size_t bytes) {
  // Growing at least twofold keeps repeated small reserves from copying the entries each time.
  if (entries > entries_.capacity()) grow_entries(std::max(entries, entries_.capacity() * 2));
  const std::size_t want = slots_for(entries);
  if (want > slots_.size()) rehash(want);
  arena_.reserve(bytes);
}

ChunkView FingerprintMap::copy_in(ChunkView bytes) {
  return ChunkView(arena_.copy(bytes.data(), bytes.size()), bytes.size());
}

void FingerprintMap::put(std::uint64_t nmer, std::uint64_t hash, ChunkView bytes, Hold hold) {
  // Growth comes before the probe, since a rehash would move the slot it returns. With 16 slots
  // and 12 entries, 13 * 4 = 52 > 48, so the index grows to slots_for(24) = 64; an empty index
  // always grows here.
  if ((entries_.size() + 1) * 4 > slots_.size() * 3) rehash(slots_for(std::max<std::size_t>(entries_.size() * 2, 8)));
  bool found = false;
  const std::size_t i = probe(nmer, hash, found);
  if (found) {
    const std::size_t e = entry_of(slots_[i]);
    ChunkView& stored = entries_[e].second;
    const bool was_shared = shared_[e];
    if (hold == Hold::Copy && !was_shared && stored.size() == bytes.size()) {
      // Same length (the usual case: the same chunk again): overwrite in place.
      if (bytes.size() != 0) std::memmove(const_cast<std::uint8_t*>(stored.data()), bytes.data(), bytes.size());
      return;
    }
    // Only bytes this map copied become waste, because shared bytes belong to their owner;
    // live_bytes_ counts shared bytes too.
    if (!was_shared) dead_bytes_ += stored.size();
    live_bytes_ -= stored.size();
    stored = hold == Hold::Copy ? copy_in(bytes) : bytes;
    shared_[e] = hold == Hold::Shared;
    live_bytes_ += bytes.size();
    return;
  }
  if (entries_.size() == entries_.capacity()) grow_entries(std::max<std::size_t>(16, entries_.capacity() * 2));
  entries_.emplace_back(nmer, hold == Hold::Copy ? copy_in(bytes) : bytes);
  shared_.push_back(hold == Hold::Shared);
  // Set after emplace_back, so entries_.size() is the new entry's index plus one.
  slots_[i] = tag_of(hash) | entries_.size();
  live_bytes_ += bytes.size();
}

bool FingerprintMap::insert_or_assign(std::uint64_t nmer, ChunkView bytes) {
  const std::size_t before = entries_.size();
  put(nmer, mix(nmer), bytes, Hold::Copy);
  compact_if_wasteful();
  // True only when a new nmer was added, not when one was replaced.
  return entries_.size() != before;
}

void FingerprintMap::insert_all(std::span<const Pending> chunks, const std::shared_ptr<const void>& owner) {
  if (chunks.empty()) return;
  // Only consecutive calls with the same owner are collapsed into one reference. Without an owner,
  // every chunk is copied.
  if (owner && (owners_.empty() || owners_.back() != owner)) owners_.push_back(owner);
  // No regrowth inside the loop, so the slots fetched ahead stay the ones used.
  reserve(entries_.size() + chunks.size());
  constexpr std::size_t kAhead = 32;
  const auto fetch = [&](std::size_t k) {
    if (k < chunks.size()) prefetch(chunks[k].nmer);
  };
  // Primes the first kAhead home slots; each step then fetches the slot kAhead chunks ahead.
  for (std::size_t k = 0; k < kAhead; ++k) fetch(k);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    fetch(k + kAhead);
    const Pending& chunk = chunks[k];
    put(chunk.nmer, mix(chunk.nmer), chunk.bytes, chunk.shared && owner ? Hold::Shared : Hold::Copy);
  }
  compact_if_wasteful();
}

void FingerprintMap::move_shared(std::span<const std::uint8_t> from, const std::uint8_t* to,
                                 const std::shared_ptr<const void>& stand_in, std::shared_ptr<const void> owner) {
  const std::uint8_t* const begin = from.data();
  const std::uint8_t* const end = begin + from.size();
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    ChunkView& bytes = entries_[e].second;
    // Compared as addresses: views of other buffers lie anywhere.
    const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
    // Only shared views inside [begin, end) are rebased, keeping their offset: a view at begin +
    // 16 becomes to + 16.
    if (!shared_[e] || at < reinterpret_cast<std::uintptr_t>(begin) || at >= reinterpret_cast<std::uintptr_t>(end))
      continue;
    bytes = ChunkView(to + (at - reinterpret_cast<std::uintptr_t>(begin)), bytes.size());
  }
  // Every reference to stand_in is dropped, and owner now keeps the bytes at to alive.
  std::erase(owners_, stand_in);
  owners_.push_back(std::move(owner));
}

void FingerprintMap::prefetch(std::uint64_t nmer) const {
  if (!slots_.empty()) base_utils::prefetch(&slots_[home_of(tag_of(mix(nmer)), slots_.size())]);
}

void FingerprintMap::compact_if_wasteful() {
  // Both limits must be passed. With 3 MiB dead and 2 MiB live it compacts; with 0.5 MiB dead it
  // never does.
  if (dead_bytes_ <= kDeadBytesSlack || dead_bytes_ <= live_bytes_) return;
  FingerprintMap compacted(*this);
  *this = std::move(compacted);
}

bool operator==(const FingerprintMap& a, const FingerprintMap& b) {
  // Entry order may differ. Since nmers are unique, equal sizes make the one-way lookup enough.
  if (a.size() != b.size()) return false;
  for (const auto& [nmer, bytes] : a) {
    const auto it = b.find(nmer);
    if (it == b.end() || !(it->second == bytes)) return false;
  }
  return true;
}

void merge_fingerprints(FingerprintMap& into, FingerprintMap&& from) {
  if (&into == &from || from.empty()) return;
  // Moving the whole map avoids walking from's entries.
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  // The bytes stay where they are: `from`'s pages join `into`'s.
  into.arena_.adopt(std::move(from.arena_));
  for (auto& owner : from.owners_) into.owners_.push_back(std::move(owner));
  // from's dead bytes now sit in the adopted pages, so they count as into's waste.
  into.dead_bytes_ += from.dead_bytes_;
  into.reserve(into.size() + from.size());
  // Walking `from`'s index in order visits its entries by home slot, which
  // is also their order in `into`'s index: the inserts sweep it front to back
  // instead of jumping around a table far larger than the caches.
  for (const std::uint64_t slot : from.slots_) {
    if (slot == 0) continue;
    const std::size_t e = entry_of(slot);
    const auto& [nmer, bytes] = from.entries_[e];
    // The tag serves as the hash because put only reads its top half, which the tag keeps.
    // Unshared bytes enter as Paged views into the adopted pages rather than as copies, and an
    // nmer already in into is replaced.
    into.put(nmer, slot & kTagBits, bytes, from.shared_[e] ? FingerprintMap::Hold::Shared : FingerprintMap::Hold::Paged);
  }
  // from's views now point into into's pages, so from is emptied.
  from.clear();
  into.compact_if_wasteful();
}

std::size_t distinct_nmers(std::span<const std::uint64_t> nmers) {
  // Sorts a copy and counts the runs of equal values; empty input gives 0.
  std::vector<std::uint64_t> sorted(nmers.begin(), nmers.end());
  std::sort(sorted.begin(), sorted.end());
  return static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

}  // namespace dodidod::streaming_core::pipeline
