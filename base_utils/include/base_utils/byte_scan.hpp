#pragma once
// Finding the next interesting byte a vector at a time: the text passes copy
// long stretches of ordinary bytes and stop only where a byte needs work.

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dodidod::base_utils {

namespace detail {

// Offset of the first byte at or after `pos` that is one of `Set` (or not
// ASCII, with kNonAscii), or the text's size.
template <bool kNonAscii, unsigned char... Set>
inline std::size_t find_first(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
#if defined(__SSE2__)
  while (pos + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    __m128i hit = kNonAscii ? v : _mm_setzero_si128();  // the top bit marks non-ASCII
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(Set))))), ...);
    const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (bits != 0) return pos + static_cast<std::size_t>(__builtin_ctz(bits));
    pos += 16;
  }
#endif
  for (; pos < n; ++pos)
    if ((kNonAscii && p[pos] >= 0x80) || ((p[pos] == Set) || ...)) return pos;
  return n;
}

}  // namespace detail

// Offset of the first byte at or after `pos` that is one of `Set`, or the
// text's size.
template <unsigned char... Set>
inline std::size_t find_any_of(std::string_view text, std::size_t pos) {
  return detail::find_first<false, Set...>(text, pos);
}

// Offset of the first byte at or after `pos` that is not ASCII or is one of
// `Set`, or the text's size.
template <unsigned char... Set>
inline std::size_t find_non_ascii_or_any_of(std::string_view text, std::size_t pos) {
  return detail::find_first<true, Set...>(text, pos);
}

// Offset of the first byte at or after `pos` that is not ASCII, or the
// text's size.
inline std::size_t find_non_ascii(std::string_view text, std::size_t pos) { return detail::find_first<true>(text, pos); }

// Whether every byte of `text` is ASCII: a block's bytes are or'ed together
// and looked at once.
inline bool all_ascii(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t pos = 0;
#if defined(__SSE2__)
  for (; pos + 256 <= n; pos += 256) {
    __m128i any = _mm_setzero_si128();
    for (std::size_t k = 0; k < 256; k += 32) {
      any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos + k)));
      any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos + k + 16)));
    }
    if (_mm_movemask_epi8(any) != 0) return false;
  }
  for (; pos + 16 <= n; pos += 16)
    if (_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos))) != 0) return false;
#endif
  unsigned char any = 0;
  for (; pos < n; ++pos) any |= p[pos];
  return any < 0x80;
}

// Offset of the first byte at or after `pos` that is `least` or above, or
// the text's size.
inline std::size_t find_at_least(std::string_view text, std::size_t pos, unsigned char least) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (least == 0) return pos < n ? pos : n;
#if defined(__SSE2__)
  // byte <= least - 1  <=>  max(byte, least - 1) == least - 1
  const __m128i top = _mm_set1_epi8(static_cast<char>(least - 1));
  while (pos + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    const unsigned below = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, top), top)));
    if (below != 0xFFFF) return pos + static_cast<std::size_t>(__builtin_ctz(~below));
    pos += 16;
  }
#endif
  for (; pos < n; ++pos)
    if (p[pos] >= least) return pos;
  return n;
}

}  // namespace dodidod::base_utils
