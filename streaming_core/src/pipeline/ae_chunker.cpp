#include "streaming_core/pipeline/ae_chunker.hpp"

#include <algorithm>
#include <limits>

#include <xxhash.h>

#include "base_utils/log.hpp"

DODIDOD_LOG_MODULE("streaming_core::ae_chunker")

namespace dodidod::streaming_core::pipeline {
namespace {

constexpr std::string_view kProcessorTarget = "dodidod::ae_processor";
constexpr std::string_view kChunkerTarget = "streaming_core::ae_chunker";
constexpr std::uint64_t kNoDeadline = std::numeric_limits<std::uint64_t>::max();

// Offset at which a candidate at `p` is settled; offsets that overflow are
// never reached, so such a window finds no cut.
inline std::uint64_t deadline_for(std::uint64_t p, std::uint64_t window) {
  return p > kNoDeadline - window ? kNoDeadline : p + window;
}

inline bool is_continuation(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }

}  // namespace

void merge_fingerprints(FingerprintMap& into, FingerprintMap&& from) {
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  // Splice the nodes over; entries whose key `into` already holds stay behind
  // and replace the stored bytes.
  into.merge(from);
  for (auto& [nmer, bytes] : from) into[nmer] = std::move(bytes);
}

AeChunker::AeChunker(std::optional<std::uint64_t> ae_window, std::optional<std::uint32_t> key_bits) {
  const std::uint32_t bits = key_bits.value_or(kDefaultKeyBits);
  mask_ = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (bits % 64)) - 1;
  window_ = ae_window.value_or(kDefaultWindow);
  if (window_ == 0) window_ = 1;
}

std::optional<FingerprintMap> AeChunker::process(std::span<const std::uint8_t> block) {
  DLOG_DEBUG(kProcessorTarget, "Processing AE chunk of size: {}", block.size());
  DLOG_DEBUG(kChunkerTarget, "AE processor started processing chunk");
  if (block.empty()) {
    DLOG_WARN(kChunkerTarget, "Empty chunk provided to AE processor");
    return std::nullopt;
  }
  buf_.insert(buf_.end(), block.begin(), block.end());
  const std::uint64_t n = base_ + buf_.size();

  FingerprintMap map;
  // Chunks are at least `window` bytes long; sizing the table for the typical
  // count keeps it from rehashing while the block is cut.
  map.reserve(block.size() / std::max<std::uint64_t>(window_, 32) + 1);
  // The search reads each byte once and keeps the earliest smallest byte as
  // the candidate; it qualifies once `window` bytes have followed without
  // undercutting it (the left-hand test holds by construction).
  unsigned best = best_;
  std::uint64_t deadline = candidate_ ? deadline_for(*candidate_, window_) : kNoDeadline;
  const std::uint8_t* data = buf_.data();
  for (std::uint64_t i = next_; i < n; ++i) {
    const unsigned b = data[i - base_];
    if (b < best) {
      best = b;
      deadline = deadline_for(i, window_);
    } else if (b == best && deadline == kNoDeadline) {
      deadline = deadline_for(i, window_);
    }
    if (i != deadline) continue;
    // The cut c = i is settled; byte c opens the next search.
    const std::uint64_t c = i;
    const auto at = [&](std::uint64_t off) { return data[off - base_]; };
    const bool boundary = !is_continuation(at(c)) && !(at(c - 1) >= 0xC0 && at(c - 1) <= 0xDF) &&
                          !(c >= 2 && is_continuation(at(c - 1)) && at(c - 2) >= 0xE0 && at(c - 2) <= 0xEF) &&
                          !(c >= 3 && is_continuation(at(c - 1)) && is_continuation(at(c - 2)) &&
                            at(c - 3) >= 0xF0 && at(c - 3) <= 0xF7);
    if (boundary) {
      emit_chunk(c, map);
      data = buf_.data();
      best = at(c);
      deadline = deadline_for(c, window_);
    } else {
      // The chunk goes on; its smallest byte is still `best`, and byte c
      // is a candidate only when it ties with it.
      deadline = at(c) == best ? deadline_for(c, window_) : kNoDeadline;
    }
  }
  next_ = n;
  best_ = best;
  if (deadline == kNoDeadline) {
    candidate_.reset();
  } else {
    candidate_ = deadline - window_;
  }
  compact();

  if (map.empty()) {
    DLOG_DEBUG(kProcessorTarget, "AE processing completed, no chunks produced");
    return std::nullopt;
  }
  DLOG_DEBUG(kProcessorTarget, "AE processing completed, returning {} chunks", map.size());
  DLOG_INFO(kChunkerTarget, "AE processor completed successfully with {} chunks", map.size());
  return map;
}

std::optional<FingerprintMap> AeChunker::finalize() && {
  const std::uint64_t n = base_ + buf_.size();
  if (n - chunk_start_ <= window_) return std::nullopt;
  FingerprintMap map;
  emit_chunk(n, map);
  return map;
}

void AeChunker::emit_chunk(std::uint64_t cut, FingerprintMap& map) {
  const std::uint64_t n = base_ + buf_.size();
  if (cut <= chunk_start_ || cut > n) return;
  const std::uint8_t* begin = buf_.data() + (chunk_start_ - base_);
  const std::size_t len = static_cast<std::size_t>(cut - chunk_start_);
  const std::uint64_t hash = XXH3_64bits(begin, len);
  const std::uint64_t nmer = hash & mask_;
  if (nmer == 0) {
    DLOG_WARN(kProcessorTarget, "compute_hash: masked_hash is zero (hash={}, mask={}), may lead to hash collisions",
              hash, mask_);
  }
  map.insert_or_assign(nmer, ChunkBytes(begin, begin + len));
  chunk_start_ = cut;
}

void AeChunker::compact() {
  // The boundary test looks up to three bytes before a cut, so those stay.
  const std::uint64_t keep_from = chunk_start_ >= 3 ? chunk_start_ - 3 : 0;
  const std::size_t dead = static_cast<std::size_t>(keep_from - base_);
  if (dead == 0 || dead * 2 < buf_.size()) return;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(dead));
  base_ = keep_from;
}

}  // namespace dodidod::streaming_core::pipeline
