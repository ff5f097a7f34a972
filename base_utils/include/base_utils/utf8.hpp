#pragma once
// UTF-8 helpers shared by the text normaliser and the JSON scanner: validation
// with a position, lossy decoding with one U+FFFD per maximal invalid subpart,
// character stepping, and the Unicode White_Space property.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dodidod::base_utils {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; unset when the input ends inside a character.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of 1 bytes from index 3" or
  // "incomplete utf-8 byte sequence from index 3".
  std::string describe() const;
};

// The first error in `bytes`, or nothing when they are valid UTF-8.
std::optional<Utf8Error> utf8_error(std::string_view bytes);

// `bytes` decoded with every maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The length of the character `bytes` end inside: a lead byte and what
// follows it, at most three bytes in all, that are the start of a valid
// character and not all of it; 0 when `bytes` end between characters or in
// bytes no character goes on from. Decoding the bytes before it, then it
// with what follows, gives what decoding the whole gives.
std::size_t utf8_incomplete_tail(std::string_view bytes);

struct Utf8Char {
  char32_t cp;
  std::size_t len;  // bytes consumed, at least 1
};

// The character at `pos` (pos < text.size()); an invalid subpart reads as
// U+FFFD with the subpart's length.
Utf8Char utf8_decode(std::string_view text, std::size_t pos);

void utf8_append(std::string& out, char32_t cp);

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
constexpr bool is_unicode_whitespace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t utf8_char_count(std::string_view text);
// The first / last `count` characters of valid UTF-8 `text`.
std::string_view utf8_first_chars(std::string_view text, std::size_t count);
std::string_view utf8_last_chars(std::string_view text, std::size_t count);

// `text` without leading / trailing White_Space characters.
std::string_view trim_unicode_whitespace_end(std::string_view text);
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace dodidod::base_utils
