/*
 * Checks AeChunker against a direct reference. ReferenceAeChunker keeps all input in one growing
 * buffer and cuts where a byte is no greater than every byte from the open chunk's start to a
 * window past it, unless the cut would fall inside a UTF-8 sequence. chunkers_agree feeds the same
 * blocks to the production chunker through process() and process_into() and to the reference. It
 * then checks finalize(), finalize_into() and a one-shot chunk_whole() against the same expected
 * chunks and keys. Reference state is three absolute indices into the buffer, so blocks of any
 * size may come before finalize().
 */
#pragma once
// A literal transcription of the chunker's cut rule, comparing both sides of
// every candidate directly and keeping every byte. Slow on purpose: the
// production chunker must agree with it exactly.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <span>
#include <vector>

#include <xxhash.h>

#include "streaming_core/pipeline/ae_chunker.hpp"

namespace dodidod::streaming_core::pipeline::testing {

class ReferenceAeChunker {
 public:
  ReferenceAeChunker(std::uint64_t window, std::uint64_t mask) : window_(window), mask_(mask) {}

  // Chunks emitted by this block, in order.
  std::vector<ChunkBytes> process(std::span<const std::uint8_t> block) {
    std::vector<ChunkBytes> out;
    if (block.empty()) return out;
    buffer_.insert(buffer_.end(), block.begin(), block.end());
    const std::uint64_t n = buffer_.size();
    // A candidate p needs window_ bytes after it, so the scan stops once p + window_ reaches n and
    // resumes when more bytes arrive. Example with window 2 and buffer {5,3,4,6,1}: p=0 fails (5 >
    // 3); p=1 has 3 <= 5 on the left and 3 <= 4 and 6 on the right, so c=3. Byte 6 is no UTF-8
    // lead or continuation, so chunk {5,3,4} is emitted and chunk_start_=3; then 3+2 < 5 fails.
    while (scan_pos_ + window_ < n) {
      const std::uint64_t p = scan_pos_;
      bool qualifies = true;
      for (std::uint64_t k = chunk_start_; k < p && qualifies; ++k) qualifies = buffer_[p] <= buffer_[k];
      for (std::uint64_t k = p + 1; k <= p + window_ && qualifies; ++k) qualifies = buffer_[p] <= buffer_[k];
      if (!qualifies) {
        scan_pos_ = p + 1;
        continue;
      }
      const std::uint64_t c = p + window_;
      if (is_boundary(c)) {
        out.emplace_back(buffer_.begin() + static_cast<std::ptrdiff_t>(chunk_start_),
                         buffer_.begin() + static_cast<std::ptrdiff_t>(c));
        chunk_start_ = c;
      }
      // The scan jumps to c whether or not a cut was made, so positions between p and c are never
      // tested as candidates.
      scan_pos_ = c;
    }
    return out;
  }

  // A tail of at least window_ + 1 bytes becomes the last chunk and shorter tails are dropped:
  // with window 2, a 3-byte tail is returned and a 2-byte one is not.
  std::optional<ChunkBytes> finalize() {
    if (buffer_.size() - chunk_start_ >= window_ + 1)
      return ChunkBytes(buffer_.begin() + static_cast<std::ptrdiff_t>(chunk_start_), buffer_.end());
    return std::nullopt;
  }

  std::uint64_t nmer(const ChunkBytes& chunk) const { return XXH3_64bits(chunk.data(), chunk.size()) & mask_; }

  FingerprintMap to_map(const std::vector<ChunkBytes>& chunks) const {
    FingerprintMap map;
    for (const auto& chunk : chunks) map.insert_or_assign(nmer(chunk), chunk);
    return map;
  }

 private:
  // Refuses c when byte c is a continuation byte (0x80 to 0xBF), or when the bytes just before c
  // open a two-, three- or four-byte sequence that c would split. b(c - 1) is read unguarded, so c
  // must be at least 1.
  bool is_boundary(std::uint64_t c) const {
    const auto b = [&](std::uint64_t i) { return buffer_[i]; };
    const auto cont = [&](std::uint64_t i) { return b(i) >= 0x80 && b(i) <= 0xBF; };
    if (cont(c)) return false;
    if (b(c - 1) >= 0xC0 && b(c - 1) <= 0xDF) return false;
    if (c >= 2 && cont(c - 1) && b(c - 2) >= 0xE0 && b(c - 2) <= 0xEF) return false;
    if (c >= 3 && cont(c - 1) && cont(c - 2) && b(c - 3) >= 0xF0 && b(c - 3) <= 0xF7) return false;
    return true;
  }

  std::vector<std::uint8_t> buffer_;
  // Absolute index of the first byte not yet emitted in a chunk; scan_pos_ below is the next
  // candidate position.
  std::uint64_t chunk_start_ = 0;
  std::uint64_t scan_pos_ = 0;
  std::uint64_t window_;
  std::uint64_t mask_;
};

// Feeds the same blocks to the chunker through process(), to a second one
// through process_into() (with and without sharing the blocks) and to the
// reference; returns false at the first call whose result differs. A whole
// input chunked in one go must agree too.
inline bool chunkers_agree(std::span<const std::uint8_t> input, std::span<const std::size_t> block_sizes,
                           std::uint64_t window, std::uint32_t key_bits) {
  AeChunker chunker(window, key_bits);
  AeChunker into_chunker(window, key_bits);
  ReferenceAeChunker reference(window, chunker.mask());
  FingerprintMap accumulated;
  FingerprintMap want_accumulated;
  std::vector<std::uint64_t> nmers;
  std::vector<std::uint64_t> want_nmers;
  std::size_t offset = 0;
  for (std::size_t index = 0; std::size_t size : block_sizes) {
    size = std::min(size, input.size() - offset);
    const auto block = input.subspan(offset, size);
    offset += size;
    const auto got = chunker.process(block);
    const auto want = reference.process(block);
    // An empty reference result requires process() to return no map; otherwise its map must equal
    // the reference chunks keyed by their masked hashes.
    if (want.empty() ? got.has_value() : (!got || *got != reference.to_map(want))) return false;
    // Every other block is shared with the map instead of copied.
    std::shared_ptr<const void> owner;
    if (index++ % 2 == 0) owner = std::make_shared<std::vector<std::uint8_t>>(block.begin(), block.end());
    const auto held = owner ? std::span(*std::static_pointer_cast<const std::vector<std::uint8_t>>(owner)) : block;
    if (into_chunker.process_into(held, accumulated, owner, &nmers) != want.size()) return false;
    for (const auto& chunk : want) {
      want_nmers.push_back(reference.nmer(chunk));
      want_accumulated.insert_or_assign(want_nmers.back(), chunk);
    }
  }
  const auto want = reference.finalize();
  if (want) {
    want_nmers.push_back(reference.nmer(*want));
    want_accumulated.insert_or_assign(want_nmers.back(), *want);
  }
  if (std::move(into_chunker).finalize_into(accumulated, &nmers) != want.has_value()) return false;
  if (nmers != want_nmers || accumulated != want_accumulated) return false;

  config::ChunkerConfig settings;
  settings.ae_window = window;
  settings.key_bits = key_bits;
  std::vector<FingerprintMap::Pending> whole_chunks;
  AeChunker::chunk_whole(settings, std::string_view(reinterpret_cast<const char*>(input.data()), offset),
                         whole_chunks);
  FingerprintMap whole;
  whole.insert_all(whole_chunks, nullptr);
  std::vector<std::uint64_t> whole_nmers;
  for (const auto& chunk : whole_chunks) whole_nmers.push_back(chunk.nmer);
  // The one-shot check runs only when the block sizes covered the whole input.
  if (offset == input.size() && (whole_nmers != want_nmers || whole != want_accumulated)) return false;

  const auto got = std::move(chunker).finalize();
  if (!want) return !got.has_value();
  return got && *got == reference.to_map({*want});
}

}  // namespace dodidod::streaming_core::pipeline::testing
