/*
 * Each pass reads a whole text and returns a new string, and none of these functions keeps state
 * between calls. reference_decode_all_escapes repeats a single escape pass until the text stops
 * changing. reference_normalize_text does the rest in a fixed order: lossy UTF-8 cleanup, encoding
 * repair (only within kEncodingRepairLimit), typographic replacement, the slash collapse, ICU NFC,
 * and trimming at line ends and at both ends of the text.
 */
#pragma once
// The normaliser's passes written the plain way, one character at a time and
// one new text per step. Slow on purpose: the production passes skip ahead
// and work in place, and must agree with these exactly.

#include <optional>
#include <string>
#include <string_view>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include "base_utils/text_normalizer.hpp"
#include "base_utils/utf8.hpp"

namespace dodidod::base_utils::testing {

inline void reference_emit(std::string& out, char32_t c) {
  if (c <= 0xFF) {
    out += static_cast<char>(static_cast<unsigned char>(c));
  } else {
    utf8_append(out, c);
  }
}

// A leading '+' is skipped only when a digit follows it, so "+4" gives 4 and "+" alone gives
// nullopt. At most four digits arrive, so the value cannot overflow.
inline std::optional<std::uint32_t> reference_hex(const char32_t* chars, std::size_t n) {
  std::size_t i = 0;
  if (n > 1 && chars[0] == '+') i = 1;
  if (i == n) return std::nullopt;
  std::uint32_t value = 0;
  for (; i < n; ++i) {
    const char32_t c = chars[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') d = static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') d = static_cast<int>(c - 'A' + 10);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

inline std::string reference_decode_escapes_once(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = utf8_decode(text, i);
    i += ch.len;
    if (ch.cp != '\\') {
      reference_emit(out, ch.cp);
      continue;
    }
    // A backslash that ends the text stays as it is.
    if (i == text.size()) {
      out += '\\';
      break;
    }
    const Utf8Char esc = utf8_decode(text, i);
    i += esc.len;
    switch (esc.cp) {
      case '"': case '/': case '\\': out += static_cast<char>(esc.cp); continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u':
      case 'x': {
        const std::size_t want = esc.cp == 'u' ? 4 : 2;
        char32_t read[4];
        std::size_t got = 0;
        bool ascii = true;
        while (got < want && i < text.size()) {
          const Utf8Char c = utf8_decode(text, i);
          i += c.len;
          ascii = ascii && c.cp < 0x80;
          read[got++] = c.cp;
        }
        if (got == want && ascii) {
          const auto v = reference_hex(read, got);
          if (v && (esc.cp == 'x' || (*v <= 0x10FFFF && (*v < 0xD800 || *v > 0xDFFF)))) {
            reference_emit(out, *v);
            continue;
          }
        }
        out += '\\';
        out += static_cast<char>(esc.cp);
        for (std::size_t k = 0; k < got; ++k) reference_emit(out, read[k]);
        continue;
      }
      default:
        out += '\\';
        reference_emit(out, esc.cp);
    }
  }
  return utf8_error(out) ? utf8_lossy(out) : out;
}

// Stops at a fixed point or after ten passes. Each pass halves a run of backslashes, so 2048
// backslashes before "n" still leave two backslashes after ten passes.
inline std::string reference_decode_all_escapes(std::string_view text) {
  std::string current = utf8_error(text) ? utf8_lossy(text) : std::string(text);
  for (int pass = 0; pass < 10; ++pass) {
    std::string next = reference_decode_escapes_once(current);
    if (next == current) break;
    current = std::move(next);
  }
  return current;
}

// Collects each run of non-ASCII characters that cp1252_byte maps to a byte. The run is replaced
// by its bytes only if they form valid UTF-8: "Ã©" becomes é, but a lone "Ã" is copied back from
// the source slice.
inline std::string reference_repair(std::string_view text) {
  std::string out, run_bytes;
  std::size_t run_start = 0, run_end = 0;
  auto flush = [&] {
    if (run_bytes.empty()) return;
    out += utf8_error(run_bytes) ? std::string(text.substr(run_start, run_end - run_start)) : run_bytes;
    run_bytes.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = utf8_decode(text, i);
    const auto byte = ch.cp >= 0x80 ? cp1252_byte(ch.cp) : std::nullopt;
    if (byte) {
      if (run_bytes.empty()) run_start = i;
      run_bytes += static_cast<char>(*byte);
      run_end = i + ch.len;
    } else {
      flush();
      out.append(text.substr(i, ch.len));
    }
    i += ch.len;
  }
  flush();
  return out;
}

inline std::string reference_normalize_text(std::string_view input) {
  std::string text = utf8_error(input) ? utf8_lossy(input) : std::string(input);
  if (text.size() <= kEncodingRepairLimit) text = reference_repair(text);
  std::string typo;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = utf8_decode(text, i);
    if (auto rep = typographic_replacement(ch.cp)) {
      typo += *rep;
    } else {
      typo.append(text, i, ch.len);
    }
    i += ch.len;
  }
  std::string slash;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (std::size_t i = 0; i < typo.size();) {
    // Works on bytes, so both letters must be ASCII. For example, "/a_b" becomes "ab". Typography
    // runs first, so an expanded ligature can complete the pattern.
    if (typo[i] == '/' && i + 3 < typo.size() && letter(typo[i + 1]) && typo[i + 2] == '_' && letter(typo[i + 3])) {
      slash += typo[i + 1];
      slash += typo[i + 3];
      i += 4;
    } else {
      slash += typo[i++];
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  std::string nfc;
  icu::StringByteSink<std::string> sink(&nfc);
  icu::Normalizer2::getNFCInstance(status)->normalizeUTF8(
      0, icu::StringPiece(slash.data(), static_cast<std::int32_t>(slash.size())), sink, nullptr, status);
  std::string lines;
  // Each line loses its trailing whitespace but keeps its leading whitespace. "line1   \n  line2\t
  // \n\n" ends as "line1\n  line2" once the whole text is trimmed.
  for (std::size_t start = 0; start < nfc.size();) {
    std::size_t nl = nfc.find('\n', start);
    if (nl == std::string::npos) nl = nfc.size();
    if (start != 0) lines += '\n';
    lines += trim_unicode_whitespace_end(std::string_view(nfc).substr(start, nl - start));
    start = nl + 1;
  }
  return std::string(trim_unicode_whitespace(lines));
}

}  // namespace dodidod::base_utils::testing
