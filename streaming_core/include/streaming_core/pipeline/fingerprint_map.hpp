#pragma once
// nmer -> owned copy of a chunk's bytes. A run stores close to a million chunks
// of a few dozen bytes each, so the map keeps them flat: the bytes in one arena
// of large pages that never move, the entries in one vector, and an
// open-addressing index over the entries. A chunk that lies in a buffer the
// run keeps anyway may instead be held where it is, the map sharing ownership
// of that buffer. A later insertion under an existing nmer replaces the stored
// bytes. Iteration order is unspecified.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base_utils/byte_arena.hpp"
#include "base_utils/large_buffer.hpp"

namespace dodidod::streaming_core::pipeline {

using ChunkBytes = std::vector<std::uint8_t>;

// Read-only view of chunk bytes held by a FingerprintMap; valid while the map
// lives and the entry is not replaced.
class ChunkView {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using const_iterator = const std::uint8_t*;
  using iterator = const_iterator;

  constexpr ChunkView() = default;
  constexpr ChunkView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ChunkView(const ChunkBytes& bytes) : data_(bytes.data()), size_(bytes.size()) {}  // NOLINT: implicit on purpose
  ChunkView(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}  // NOLINT

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  operator std::span<const std::uint8_t>() const { return {data_, size_}; }  // NOLINT
  std::string_view as_chars() const { return {reinterpret_cast<const char*>(data_), size_}; }
  ChunkBytes to_bytes() const { return ChunkBytes(begin(), end()); }

  friend bool operator==(ChunkView a, ChunkView b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class FingerprintMap {
 public:
  using key_type = std::uint64_t;
  using mapped_type = ChunkView;
  using value_type = std::pair<std::uint64_t, ChunkView>;
  using const_iterator = base_utils::TableVector<value_type>::const_iterator;
  using iterator = const_iterator;
  using size_type = std::size_t;

  FingerprintMap() = default;
  FingerprintMap(std::initializer_list<value_type> entries);
  FingerprintMap(const FingerprintMap& other);
  FingerprintMap& operator=(const FingerprintMap& other);
  FingerprintMap(FingerprintMap&& other) noexcept;
  FingerprintMap& operator=(FingerprintMap&& other) noexcept;
  ~FingerprintMap() = default;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  const_iterator find(std::uint64_t nmer) const;
  bool contains(std::uint64_t nmer) const { return find(nmer) != end(); }
  std::size_t count(std::uint64_t nmer) const { return contains(nmer) ? 1 : 0; }
  // The stored bytes; throws std::out_of_range when the nmer is absent.
  ChunkView at(std::uint64_t nmer) const;

  // Stores a copy of `bytes` under `nmer`, replacing what was stored there.
  // Returns true when the nmer was new.
  bool insert_or_assign(std::uint64_t nmer, ChunkView bytes);

  // A chunk to insert_all(): copied, or held where it lies when `shared`.
  struct Pending {
    std::uint64_t nmer;
    ChunkView bytes;
    bool shared;
  };
  // insert_or_assign() of each, in order, except that a `shared` one is not
  // copied: its bytes lie in an immutable buffer that `owner` keeps alive, and
  // the map keeps `owner` for as long as it lives. The index reads of the
  // later ones are started early: a run's index is far larger than the caches.
  void insert_all(std::span<const Pending> chunks, const std::shared_ptr<const void>& owner);

  // Chunks held where they lie in `from`, whose owner was `stand_in`, are
  // held at the same offsets in `to` instead, which `owner` keeps alive: a
  // body chunked where the caller handed it over while its copy was being
  // made. `to` holds the same bytes as `from`.
  void move_shared(std::span<const std::uint8_t> from, const std::uint8_t* to,
                   const std::shared_ptr<const void>& stand_in, std::shared_ptr<const void> owner);

  // Starts loading the index slot of `nmer`, ahead of an insertion; useful
  // only while the index does not grow in between (see reserve()).
  void prefetch(std::uint64_t nmer) const;

  // Room for `entries` entries and `bytes` chunk bytes without regrowing.
  void reserve(std::size_t entries, std::size_t bytes = 0);
  void clear();

  // Bytes of all stored chunks.
  std::size_t stored_bytes() const { return live_bytes_; }

  friend bool operator==(const FingerprintMap& a, const FingerprintMap& b);
  // Inserts every entry of `from` into `into`; entries of `from` win. Takes
  // over `from`'s storage instead of copying the bytes.
  friend void merge_fingerprints(FingerprintMap& into, FingerprintMap&& from);

 private:
  // Slot of `nmer` in the index: its entry, or the empty slot to fill.
  std::size_t probe(std::uint64_t nmer, std::uint64_t hash, bool& found) const;
  // How put() holds the bytes it is given: copied into the pages, already in
  // the pages, or in a buffer of `owners_`.
  enum class Hold { Copy, Paged, Shared };
  // `hash` is the mixed nmer; only its top half is used. Never reclaims
  // replaced bytes, so views of the pages stay valid while a merge runs.
  void put(std::uint64_t nmer, std::uint64_t hash, ChunkView bytes, Hold hold);
  ChunkView copy_in(ChunkView bytes);
  void rehash(std::size_t capacity);
  void grow_entries(std::size_t capacity);
  void copy_from(const FingerprintMap& other);
  void compact_if_wasteful();

  base_utils::TableVector<value_type> entries_;
  // Per entry: its bytes lie in a buffer of `owners_`, not in the pages.
  std::vector<bool> shared_;
  std::vector<std::shared_ptr<const void>> owners_;
  // 0: empty; else the entry's index + 1 in the low half, a hash tag in the high half.
  base_utils::TableVector<std::uint64_t> slots_;
  base_utils::ByteArena arena_;
  std::size_t live_bytes_ = 0;
  std::size_t dead_bytes_ = 0;  // bytes of replaced chunks still in the pages
};

void merge_fingerprints(FingerprintMap& into, FingerprintMap&& from);

// How many different nmers the list holds: the size of the map they would make.
std::size_t distinct_nmers(std::span<const std::uint64_t> nmers);

}  // namespace dodidod::streaming_core::pipeline
