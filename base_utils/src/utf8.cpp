#include "base_utils/utf8.hpp"

#include <fmt/format.h>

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

bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes); }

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
