#include "streaming_core/pipeline/ae_chunker.hpp"

#include <algorithm>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <xxhash.h>

#include "base_utils/log.hpp"

DODIDOD_LOG_MODULE("streaming_core::ae_chunker")

namespace dodidod::streaming_core::pipeline {
namespace {

constexpr std::string_view kProcessorTarget = "dodidod::ae_processor";
constexpr std::string_view kChunkerTarget = "streaming_core::ae_chunker";

inline bool is_continuation(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// First offset in [from, to) whose byte is below `limit` (0..256), or `to`.
// Bytes up to `readable` may be loaded; those from `to` on are ignored.
inline std::size_t find_below(const std::uint8_t* data, std::size_t from, std::size_t to, std::size_t readable,
                              unsigned limit) {
  if (limit == 0) return to;
  if (limit > 0xFF) return from < to ? from : to;
#if defined(__SSE2__)
  // byte <= limit - 1  <=>  max(byte, limit - 1) == limit - 1
  const __m128i top = _mm_set1_epi8(static_cast<char>(limit - 1));
  while (from < to && from + 16 <= readable) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, top), top)));
    if (to - from < 16) bits &= (1u << (to - from)) - 1;
    if (bits != 0) return from + static_cast<std::size_t>(__builtin_ctz(bits));
    from += 16;
  }
#else
  (void)readable;
#endif
  for (; from < to; ++from)
    if (data[from] < limit) return from;
  return to;
}

// No chunk may end inside a multi-byte character. `d` points at the cut;
// `before` bytes before it are readable.
inline bool is_boundary(const std::uint8_t* d, std::uint64_t before) {
  return !is_continuation(d[0]) && !(d[-1] >= 0xC0 && d[-1] <= 0xDF) &&
         !(before >= 2 && is_continuation(d[-1]) && d[-2] >= 0xE0 && d[-2] <= 0xEF) &&
         !(before >= 3 && is_continuation(d[-1]) && is_continuation(d[-2]) && d[-3] >= 0xF0 && d[-3] <= 0xF7);
}

}  // namespace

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

  FingerprintMap map;
  // The search keeps the earliest smallest byte of the chunk as the
  // candidate; it qualifies once `window` bytes have followed without
  // undercutting it (the left-hand test holds by construction). Offsets here
  // are relative to base_.
  const std::uint8_t* d = buf_.data();
  const std::size_t n = buf_.size();
  std::size_t pos = static_cast<std::size_t>(next_ - base_);
  unsigned best = best_;
  bool has = has_candidate_;
  std::size_t cand = has ? static_cast<std::size_t>(candidate_ - base_) : 0;
  while (pos < n) {
    if (!has) {
      // No candidate: the next byte not above the chunk's smallest is one.
      const std::size_t j = find_below(d, pos, n, n, best + 1);
      if (j == n) break;
      cand = j;
      best = d[j];
      has = true;
      pos = j + 1;
      continue;
    }
    if (window_ >= n - cand) {
      // The cut lies beyond the buffer; only a smaller byte changes anything.
      const std::size_t j = find_below(d, pos, n, n, best);
      if (j == n) break;
      cand = j;
      best = d[j];
      pos = j + 1;
      continue;
    }
    const std::size_t c = cand + static_cast<std::size_t>(window_);
    const std::size_t j = find_below(d, pos, c + 1, n, best);
    if (j <= c) {
      cand = j;
      best = d[j];
      pos = j + 1;
      continue;
    }
    // The cut c is settled; byte c opens the next search.
    if (is_boundary(d + c, base_ + c)) {
      if (map.empty()) {
        const std::size_t pending = n - static_cast<std::size_t>(chunk_start_ - base_);
        map.reserve(pending / std::max<std::uint64_t>(window_, 32) + 1, pending);
      }
      emit_chunk(base_ + c, map);
      best = d[c];
      cand = c;
    } else if (d[c] == best) {
      // The chunk goes on with the same smallest byte; byte c ties with it.
      cand = c;
    } else {
      has = false;
    }
    pos = c + 1;
  }
  next_ = base_ + n;
  best_ = best;
  has_candidate_ = has;
  candidate_ = base_ + cand;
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
  map.reserve(1, static_cast<std::size_t>(n - chunk_start_));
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
  map.insert_or_assign(nmer, ChunkView(begin, len));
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
