#include "base_utils/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "base_utils/byte_scan.hpp"
#include "base_utils/env.hpp"

namespace dodidod::base_utils {
namespace {

struct Sequence {
  std::size_t len;  // bytes of the valid character or of the invalid subpart
  bool valid;
  bool truncated;  // the input ended inside an otherwise valid prefix
};

// Classifies the sequence starting at p: a valid character, or the maximal
// prefix of one that the Unicode substitution practice replaces as a unit.
inline Sequence scan_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return {1, true, false};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  const std::size_t avail = static_cast<std::size_t>(end - p);
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= avail) return {i, false, true};
    const unsigned char b = p[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {i, false, false};
  }
  return {len, true, false};
}

inline char32_t decode_valid(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

}  // namespace

std::string Utf8Error::describe() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> utf8_error(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  const auto* p = begin;
  while (p < end) {
    if (*p < 0x80) {
      p = begin + find_non_ascii(bytes, static_cast<std::size_t>(p - begin));
      continue;
    }
    const Sequence s = scan_sequence(p, end);
    if (!s.valid) {
      Utf8Error e{static_cast<std::size_t>(p - begin), s.len};
      if (s.truncated) e.error_len.reset();
      return e;
    }
    p += s.len;
  }
  return std::nullopt;
}

namespace {

// The UTF-8 grammar as an automaton over bytes, for a yes-or-no reading
// without a branch per character. States are kept as shift amounts (6 bits
// each) and each byte's row packs its transitions, so a step is a shift and
// a mask: the chain of steps costs two cycles a byte, and independent parts
// of a text go through their chains side by side.
constexpr int kAccept = 0, kNeed1 = 1, kNeed2 = 2, kAfterE0 = 3, kAfterED = 4, kNeed3 = 5, kAfterF0 = 6,
              kAfterF4 = 7, kReject = 8;

constexpr int next_state(int state, int b) {
  const bool cont = b >= 0x80 && b <= 0xBF;
  switch (state) {
    case kAccept:
      if (b < 0x80) return kAccept;
      if (b >= 0xC2 && b <= 0xDF) return kNeed1;
      if (b == 0xE0) return kAfterE0;
      if (b == 0xED) return kAfterED;
      if (b >= 0xE1 && b <= 0xEF) return kNeed2;
      if (b == 0xF0) return kAfterF0;
      if (b >= 0xF1 && b <= 0xF3) return kNeed3;
      if (b == 0xF4) return kAfterF4;
      return kReject;
    case kNeed1: return cont ? kAccept : kReject;
    case kNeed2: return cont ? kNeed1 : kReject;
    case kNeed3: return cont ? kNeed2 : kReject;
    case kAfterE0: return b >= 0xA0 && b <= 0xBF ? kNeed1 : kReject;
    case kAfterED: return b >= 0x80 && b <= 0x9F ? kNeed1 : kReject;
    case kAfterF0: return b >= 0x90 && b <= 0xBF ? kNeed2 : kReject;
    case kAfterF4: return b >= 0x80 && b <= 0x8F ? kNeed2 : kReject;
    default: return kReject;
  }
}

constexpr std::array<std::uint64_t, 256> kRows = [] {
  std::array<std::uint64_t, 256> rows{};
  for (int b = 0; b < 256; ++b)
    for (int state = kAccept; state <= kReject; ++state)
      rows[static_cast<std::size_t>(b)] |= static_cast<std::uint64_t>(next_state(state, b) * 6) << (state * 6);
  return rows;
}();

// The shift of the state the bytes [p, end) leave the automaton in.
inline std::uint64_t run_automaton(const unsigned char* p, const unsigned char* end) {
  std::uint64_t state = 0;
  for (; p < end; ++p) state = (kRows[*p] >> state) & 63;
  return state;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  if (all_ascii(bytes)) return true;
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  constexpr std::size_t kParts = 4;
  if (n < 64 * kParts) return run_automaton(begin, begin + n) == 0;
  // Parts that begin where a character does (a valid text has at most
  // three continuation bytes in a row): the text is valid when each is.
  std::array<const unsigned char*, kParts + 1> at{};
  at[0] = begin;
  at[kParts] = begin + n;
  for (std::size_t k = 1; k < kParts; ++k) {
    const unsigned char* q = begin + n * k / kParts;
    for (int back = 0; back < 4 && (*q & 0xC0) == 0x80; ++back) --q;
    if ((*q & 0xC0) == 0x80) return false;
    at[k] = q;
  }
  std::size_t common = n;
  for (std::size_t k = 0; k < kParts; ++k) common = std::min<std::size_t>(common, static_cast<std::size_t>(at[k + 1] - at[k]));
  const unsigned char *p0 = at[0], *p1 = at[1], *p2 = at[2], *p3 = at[3];
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  // A part the automaton rejected stays rejected, and then so is the text:
  // bytes that are not text (a binary body) are given up on early, instead
  // of read to their end. The first look comes soon, as random bytes fail
  // within a few; then less often, so a long text pays nearly nothing.
  constexpr std::size_t kFirstStride = 16;
  constexpr std::size_t kLongestStride = 256;
  constexpr std::uint64_t kRejected = kReject * 6;
  for (std::size_t i = 0, stride = kFirstStride; i < common; stride = std::min(2 * stride, kLongestStride)) {
    const std::size_t stop = std::min(common, i + stride);
    for (; i < stop; ++i) {
      s0 = (kRows[p0[i]] >> s0) & 63;
      s1 = (kRows[p1[i]] >> s1) & 63;
      s2 = (kRows[p2[i]] >> s2) & 63;
      s3 = (kRows[p3[i]] >> s3) & 63;
    }
    if ((s0 == kRejected) | (s1 == kRejected) | (s2 == kRejected) | (s3 == kRejected)) return false;
  }
  const std::array<std::uint64_t, kParts> state{s0, s1, s2, s3};
  std::uint64_t any = 0;
  for (std::size_t k = 0; k < kParts; ++k) {
    std::uint64_t s = state[k];
    for (const unsigned char* p = at[k] + common; p < at[k + 1]; ++p) s = (kRows[*p] >> s) & 63;
    any |= s;
  }
  return any == 0;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Each maximal invalid subpart, or an incomplete sequence at the end,
  // becomes one U+FFFD.
  while (const auto error = utf8_error(bytes)) {
    out.append(bytes.substr(0, error->valid_up_to));
    out += "\xEF\xBF\xBD";
    bytes.remove_prefix(error->error_len ? error->valid_up_to + *error->error_len : bytes.size());
  }
  out.append(bytes);
  return out;
}

std::size_t utf8_incomplete_tail(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  // The lead is among the last three bytes, before any continuation bytes.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const unsigned char c = end[-static_cast<std::ptrdiff_t>(back)];
    if ((c & 0xC0) == 0x80) continue;
    if (c < 0x80) return 0;
    const Sequence s = scan_sequence(end - back, end);
    return s.truncated ? back : 0;
  }
  return 0;
}

Utf8Char utf8_decode(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  if (*p < 0x80) return {*p, 1};
  const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  const Sequence s = scan_sequence(p, end);
  if (!s.valid) return {kReplacementChar, s.len};
  return {decode_valid(p, s.len), s.len};
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8_decode(text, i).len) ++n;
  return n;
}

std::string_view utf8_first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += utf8_decode(text, i).len;
  return text.substr(0, i);
}

std::string_view utf8_last_chars(std::string_view text, std::size_t count) {
  std::size_t i = text.size();
  for (std::size_t n = 0; n < count && i > 0; ++n) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  }
  return text.substr(i);
}

std::string_view trim_unicode_whitespace_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const Utf8Char ch = utf8_decode(text, start);
    if (start + ch.len != end || !is_unicode_whitespace(ch.cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char ch = utf8_decode(text, begin);
    if (!is_unicode_whitespace(ch.cp)) break;
    begin += ch.len;
  }
  return trim_unicode_whitespace_end(text.substr(begin));
}

}  // namespace dodidod::base_utils
