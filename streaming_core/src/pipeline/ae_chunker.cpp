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

template <typename Emit>
std::size_t AeChunker::scan(std::span<const std::uint8_t> block, Emit&& emit) {
  // The bytes are buf_ followed by `block`, at offsets from base_; the
  // search keeps the earliest smallest byte of the chunk as the candidate,
  // which qualifies once `window` bytes have followed without undercutting
  // it (the left-hand test holds by construction).
  const std::uint8_t* const kept = buf_.data();
  const std::size_t m = buf_.size();
  const std::uint8_t* const fresh = block.data();
  const std::size_t k = block.size();
  const std::size_t n = m + k;
  const auto at = [&](std::size_t i) -> std::uint8_t { return i < m ? kept[i] : fresh[i - m]; };
  const auto find = [&](std::size_t from, std::size_t to, unsigned limit) -> std::size_t {
    if (from < m) {
      const std::size_t end = std::min(to, m);
      const std::size_t j = find_below(kept, from, end, m, limit);
      if (j < end || end == to) return j;
      from = end;
    }
    return m + find_below(fresh, from - m, to - m, k, limit);
  };
  const auto boundary = [&](std::size_t c) {
    if (c >= m + 3) return is_boundary(fresh + (c - m), base_ + c);
    // Near the seam: the four bytes up to the cut, gathered.
    std::uint8_t around[4] = {};
    for (std::size_t i = 0; i < 4; ++i)
      if (c + i >= 3) around[i] = at(c + i - 3);
    return is_boundary(around + 3, base_ + c);
  };

  std::size_t emitted = 0;
  std::size_t pos = static_cast<std::size_t>(next_ - base_);
  unsigned best = best_;
  bool has = has_candidate_;
  std::size_t cand = has ? static_cast<std::size_t>(candidate_ - base_) : 0;
  while (pos < n) {
    if (!has) {
      // No candidate: the next byte not above the chunk's smallest is one.
      const std::size_t j = find(pos, n, best + 1);
      if (j == n) break;
      cand = j;
      best = at(j);
      has = true;
      pos = j + 1;
      continue;
    }
    if (window_ >= n - cand) {
      // The cut lies beyond the bytes; only a smaller byte changes anything.
      const std::size_t j = find(pos, n, best);
      if (j == n) break;
      cand = j;
      best = at(j);
      pos = j + 1;
      continue;
    }
    const std::size_t c = cand + static_cast<std::size_t>(window_);
    const std::size_t j = find(pos, c + 1, best);
    if (j <= c) {
      cand = j;
      best = at(j);
      pos = j + 1;
      continue;
    }
    // The cut c is settled; byte c opens the next search.
    if (boundary(c)) {
      const std::size_t start = static_cast<std::size_t>(chunk_start_ - base_);
      if (start >= m) {
        emit(ChunkView(fresh + (start - m), c - start), true);
      } else if (c <= m) {
        emit(ChunkView(kept + start, c - start), false);
      } else {
        joined_.assign(kept + start, kept + m);
        joined_.insert(joined_.end(), fresh, fresh + (c - m));
        emit(ChunkView(joined_.data(), joined_.size()), false);
      }
      chunk_start_ = base_ + c;
      ++emitted;
      best = at(c);
      cand = c;
    } else if (at(c) == best) {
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
  return emitted;
}

void AeChunker::keep_pending(std::span<const std::uint8_t> block) {
  // The boundary test looks up to three bytes before a cut, so those stay.
  // A chunker started mid-stream holds nothing before its start.
  const std::uint64_t keep_from = std::max(chunk_start_ >= 3 ? chunk_start_ - 3 : 0, base_);
  const std::size_t drop = static_cast<std::size_t>(keep_from - base_);
  const std::size_t m = buf_.size();
  if (drop >= m) {
    buf_.assign(block.begin() + static_cast<std::ptrdiff_t>(drop - m), block.end());
  } else {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
    buf_.insert(buf_.end(), block.begin(), block.end());
  }
  base_ = keep_from;
  joined_.clear();
}

std::uint64_t AeChunker::nmer_of(ChunkView chunk) const {
  const std::uint64_t hash = XXH3_64bits(chunk.data(), chunk.size());
  const std::uint64_t nmer = hash & mask_;
  if (nmer == 0) {
    DLOG_WARN(kProcessorTarget, "compute_hash: masked_hash is zero (hash={}, mask={}), may lead to hash collisions",
              hash, mask_);
  }
  return nmer;
}

void AeChunker::log_start(std::size_t size) const {
  DLOG_DEBUG(kProcessorTarget, "Processing AE chunk of size: {}", size);
  DLOG_DEBUG(kChunkerTarget, "AE processor started processing chunk");
  if (size == 0) DLOG_WARN(kChunkerTarget, "Empty chunk provided to AE processor");
}

void AeChunker::log_end(std::size_t distinct) const {
  if (distinct == 0) {
    DLOG_DEBUG(kProcessorTarget, "AE processing completed, no chunks produced");
    return;
  }
  DLOG_DEBUG(kProcessorTarget, "AE processing completed, returning {} chunks", distinct);
  DLOG_INFO(kChunkerTarget, "AE processor completed successfully with {} chunks", distinct);
}

namespace {

// Whether the end-of-call lines will be written, which need the number of
// distinct nmers of the call.
bool end_lines_enabled() {
  return base_utils::log::enabled(base_utils::log::Level::Debug, kProcessorTarget) ||
         base_utils::log::enabled(base_utils::log::Level::Info, kChunkerTarget);
}

}  // namespace

std::optional<FingerprintMap> AeChunker::process(std::span<const std::uint8_t> block) {
  log_start(block.size());
  if (block.empty()) return std::nullopt;
  FingerprintMap map;
  scan(block, [&](ChunkView chunk, bool) {
    if (map.empty()) {
      const std::size_t pending = static_cast<std::size_t>(base_ + buf_.size() + block.size() - chunk_start_);
      map.reserve(pending / std::max<std::uint64_t>(window_, 32) + 1, pending);
    }
    map.insert_or_assign(nmer_of(chunk), chunk);
  });
  keep_pending(block);
  log_end(map.size());
  if (map.empty()) return std::nullopt;
  return map;
}

std::size_t AeChunker::process_into(std::span<const std::uint8_t> block, FingerprintMap& into,
                                    const std::shared_ptr<const void>& owner, std::vector<std::uint64_t>* nmers) {
  log_start(block.size());
  if (block.empty()) return 0;
  std::vector<std::uint64_t> local;
  const bool count = end_lines_enabled();
  std::vector<std::uint64_t>* seen = nmers != nullptr ? nmers : count ? &local : nullptr;
  const std::size_t first = seen != nullptr ? seen->size() : 0;
  // Inserted in batches, so the map can fetch its index ahead; the views
  // stay valid until keep_pending().
  constexpr std::size_t kBatch = 64;
  std::vector<FingerprintMap::Pending> batch;
  batch.reserve(kBatch);
  // A large block never regrows the map.
  into.reserve(into.size() + most_chunks(block.size()));
  const std::size_t emitted = scan(block, [&](ChunkView chunk, bool inside_block) {
    const std::uint64_t nmer = nmer_of(chunk);
    // Fetched while the next chunk is scanned, well before the batch is stored.
    into.prefetch(nmer);
    batch.push_back({nmer, chunk, inside_block});
    if (batch.size() == kBatch) {
      into.insert_all(batch, owner);
      batch.clear();
    }
    if (seen != nullptr) seen->push_back(nmer);
  });
  into.insert_all(batch, owner);
  keep_pending(block);
  if (count) log_end(distinct_nmers(std::span(*seen).subspan(first)));
  return emitted;
}

AeChunker AeChunker::starting_at(const config::ChunkerConfig& c, std::uint64_t start) {
  AeChunker chunker = from_config(c);
  chunker.shift(start);
  return chunker;
}

void AeChunker::shift(std::uint64_t by) {
  base_ += by;
  chunk_start_ += by;
  next_ += by;
  candidate_ += by;
}

std::size_t AeChunker::collect(std::span<const std::uint8_t> block, std::vector<Settled>& out,
                               base_utils::ByteArena& spill) {
  if (block.empty()) return 0;
  const std::size_t emitted = scan(block, [&](ChunkView chunk, bool inside_block) {
    const std::uint64_t nmer = XXH3_64bits(chunk.data(), chunk.size()) & mask_;
    const std::uint64_t end = chunk_start_ + chunk.size();
    if (!inside_block) chunk = ChunkView(spill.copy(chunk.data(), chunk.size()), chunk.size());
    out.push_back({end, nmer, chunk, inside_block});
  });
  keep_pending(block);
  return emitted;
}

std::optional<FingerprintMap> AeChunker::finalize() && {
  FingerprintMap map;
  if (!std::move(*this).finalize_into(map)) return std::nullopt;
  return map;
}

bool AeChunker::finalize_into(FingerprintMap& into, std::vector<std::uint64_t>* nmers) && {
  const std::uint64_t n = base_ + buf_.size();
  if (n - chunk_start_ <= window_) return false;
  const std::size_t start = static_cast<std::size_t>(chunk_start_ - base_);
  const ChunkView tail(buf_.data() + start, buf_.size() - start);
  const std::uint64_t nmer = nmer_of(tail);
  into.insert_or_assign(nmer, tail);
  if (nmers != nullptr) nmers->push_back(nmer);
  chunk_start_ = n;
  return true;
}

std::size_t AeChunker::chunk_whole(const config::ChunkerConfig& settings, std::string_view text,
                                   std::vector<FingerprintMap::Pending>& out, bool records) {
  AeChunker chunker = from_config(settings);
  const auto block = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (records || block.empty()) chunker.log_start(block.size());
  if (block.empty()) return 0;
  const std::size_t first = out.size();
  const auto put = [&](ChunkView chunk) { out.push_back({chunker.nmer_of(chunk), chunk, false}); };
  std::size_t emitted = chunker.scan(block, [&](ChunkView chunk, bool) { put(chunk); });
  if (records && end_lines_enabled()) {
    std::vector<std::uint64_t> nmers;
    for (std::size_t i = first; i < out.size(); ++i) nmers.push_back(out[i].nmer);
    chunker.log_end(distinct_nmers(nmers));
  }
  // The tail straight from the text: nothing was kept.
  const std::size_t start = static_cast<std::size_t>(chunker.chunk_start_);
  if (block.size() - start > chunker.window_) {
    put(ChunkView(block.data() + start, block.size() - start));
    ++emitted;
  }
  return emitted;
}

}  // namespace dodidod::streaming_core::pipeline
