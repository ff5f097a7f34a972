#pragma once
// Content-defined chunking by the asymmetric-extremum rule: a byte that is the
// smallest of its chunk so far and not undercut by the next `window` bytes
// settles a cut `window` bytes after it. Each chunk is fingerprinted by its
// XXH3-64 hash (seed 0) masked to `key_bits` bits, the nmer. Cuts depend only on
// the bytes, never on how they were split into blocks.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base_utils/byte_arena.hpp"
#include "streaming_core/config/config.hpp"
#include "streaming_core/pipeline/fingerprint_map.hpp"

namespace dodidod::streaming_core::pipeline {

class AeChunker {
 public:
  static constexpr std::uint32_t kDefaultKeyBits = 32;
  static constexpr std::uint64_t kDefaultWindow = 64;

  // From the chunker section's `ae_window` and `key_bits` (64 and 32 when
  // unset). A window of 0 would never advance and is taken as 1.
  AeChunker(std::optional<std::uint64_t> ae_window, std::optional<std::uint32_t> key_bits);
  static AeChunker from_config(const config::ChunkerConfig& c) { return AeChunker(c.ae_window, c.key_bits); }

  // Appends `block` and returns the chunks settled by it, or nothing when the
  // block is empty or settled none.
  std::optional<FingerprintMap> process(std::span<const std::uint8_t> block);
  std::optional<FingerprintMap> process(std::string_view block) {
    return process(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
  }

  // The same chunks, with the same log lines, inserted straight into `into` in
  // the order they settle (so a later chunk with the same nmer wins, as when
  // the map process() returns is merged). With an `owner` keeping `block`
  // alive and unchanged, chunks lying wholly inside it are stored without a
  // copy. Appends the nmers of the chunks to `nmers` when given. Returns the
  // number of chunks settled (repeated nmers counted each time).
  std::size_t process_into(std::span<const std::uint8_t> block, FingerprintMap& into,
                           const std::shared_ptr<const void>& owner = nullptr,
                           std::vector<std::uint64_t>* nmers = nullptr);

  // The tail as one chunk when at least window + 1 bytes are pending; shorter
  // tails are dropped. Consumes the chunker.
  std::optional<FingerprintMap> finalize() &&;
  // The same tail inserted into `into`; returns whether there was one.
  bool finalize_into(FingerprintMap& into, std::vector<std::uint64_t>* nmers = nullptr) &&;

  // process() of the whole text and then finalize(), as one chunker fed one
  // block would give them, appended to `out` in that order as views into
  // `text`; nothing of the text is kept. Returns the number of chunks.
  // `records`: false when the caller knows no debug or info line of the
  // chunker's targets is wanted, which spares testing for them per text.
  static std::size_t chunk_whole(const config::ChunkerConfig& settings, std::string_view text,
                                 std::vector<FingerprintMap::Pending>& out, bool records = true);

  // ---- Chunking a stretch of a stream apart from the rest ----------------
  // A chunker fresh at offset `start` is in the state every chunker is in
  // right after a cut there: two chunkers that cut at the same offset cut
  // alike from then on. So stretches of a long stream can be chunked apart
  // and joined where the true chunking meets a cut of the stretch's own.

  // A fresh chunker whose offsets count from `start` (0 for the stream's
  // first byte). The bytes before `start` are unknown to it: cuts within
  // three bytes of it may differ from the true ones.
  static AeChunker starting_at(const config::ChunkerConfig& c, std::uint64_t start);

  struct Settled {
    std::uint64_t end;  // the cut after the chunk, as an offset
    std::uint64_t nmer;
    ChunkView bytes;
    bool inside_block;  // the bytes lie in the block scanned; else in `spill`
  };
  // Scans `block` as process_into() does, but logs nothing and stores
  // nothing: each settled chunk is appended to `out`; one that does not lie
  // wholly inside `block` is copied into `spill` first.
  std::size_t collect(std::span<const std::uint8_t> block, std::vector<Settled>& out, base_utils::ByteArena& spill);

  // Where the pending chunk starts: the last cut, or the start.
  std::uint64_t pending_start() const { return chunk_start_; }
  // The offset after the last byte scanned.
  std::uint64_t consumed() const { return base_ + buf_.size(); }
  // Offsets moved on by `by`, as if the bytes had come `by` later.
  void shift(std::uint64_t by);

  // The chunk's nmer, with the warning logged for a zero one.
  std::uint64_t nmer_of(ChunkView chunk) const;

  std::uint64_t mask() const { return mask_; }
  std::uint64_t window() const { return window_; }
  // A chunk is longer than the window: the most chunks `bytes` can give,
  // the room a map needs so as never to regrow while taking them in.
  std::size_t most_chunks(std::uint64_t bytes) const { return static_cast<std::size_t>(bytes / window_ + 1); }

 private:
  // Scans `block` as the continuation of `buf_`, handing every settled chunk
  // to `emit(view, inside_block)`; the view is valid during the call only.
  // Returns the number of chunks.
  template <typename Emit>
  std::size_t scan(std::span<const std::uint8_t> block, Emit&& emit);
  // Keeps the bytes from the pending chunk on (and the three before it, for
  // the boundary test) out of buf_ and `block`.
  void keep_pending(std::span<const std::uint8_t> block);
  void log_start(std::size_t size) const;
  void log_end(std::size_t distinct) const;

  // Bytes from offset `base_` on that are still needed: the pending chunk
  // and up to three bytes before it.
  std::vector<std::uint8_t> buf_;
  // Bytes of a chunk that spans buf_ and a block, put together to hash it.
  std::vector<std::uint8_t> joined_;
  std::uint64_t base_ = 0;
  std::uint64_t chunk_start_ = 0;
  // Next offset to read into the extremum search.
  std::uint64_t next_ = 0;
  // Smallest byte of [chunk_start_, next_), 256 when that range is empty.
  unsigned best_ = 256;
  // Earliest offset in the current search that holds best_ and may still
  // qualify; meaningful when has_candidate_.
  std::uint64_t candidate_ = 0;
  bool has_candidate_ = false;
  std::uint64_t mask_;
  std::uint64_t window_;
};

}  // namespace dodidod::streaming_core::pipeline
