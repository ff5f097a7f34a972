#include "base_utils/text_normalizer.hpp"

#include <exception>
#include <optional>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include "base_utils/log.hpp"
#include "base_utils/utf8.hpp"

DODIDOD_LOG_MODULE("base_utils::text_normalizer")

namespace dodidod::base_utils {
namespace {

constexpr std::string_view kTarget = "dodidod::text_normalizer";
constexpr int kMaxEscapePasses = 10;

// Characters U+0000..U+00FF become the byte of their value, others their UTF-8.
inline void emit_as_byte(std::string& out, char32_t c) {
  if (c <= 0xFF) {
    out += static_cast<char>(static_cast<unsigned char>(c));
  } else {
    utf8_append(out, c);
  }
}

inline int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Reads ASCII characters as an unsigned hexadecimal number; a leading "+"
// is allowed before at least one digit.
std::optional<std::uint32_t> parse_hex(const char32_t* chars, std::size_t n) {
  std::size_t i = 0;
  if (n > 1 && chars[0] == '+') i = 1;
  if (i == n) return std::nullopt;
  std::uint32_t value = 0;
  for (; i < n; ++i) {
    const int d = hex_digit(chars[i]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

inline bool is_scalar_value(std::uint32_t v) { return v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF); }

// windows-1252 characters of the bytes 0x80..0x9F (the five undefined bytes
// come through as the C1 controls of the same value).
std::optional<unsigned char> cp1252_byte(char32_t c) {
  if (c >= 0x80 && c <= 0xFF) return static_cast<unsigned char>(c);
  switch (c) {
    case 0x20AC: return 0x80;
    case 0x201A: return 0x82;
    case 0x0192: return 0x83;
    case 0x201E: return 0x84;
    case 0x2026: return 0x85;
    case 0x2020: return 0x86;
    case 0x2021: return 0x87;
    case 0x02C6: return 0x88;
    case 0x2030: return 0x89;
    case 0x0160: return 0x8A;
    case 0x2039: return 0x8B;
    case 0x0152: return 0x8C;
    case 0x017D: return 0x8E;
    case 0x2018: return 0x91;
    case 0x2019: return 0x92;
    case 0x201C: return 0x93;
    case 0x201D: return 0x94;
    case 0x2022: return 0x95;
    case 0x2013: return 0x96;
    case 0x2014: return 0x97;
    case 0x02DC: return 0x98;
    case 0x2122: return 0x99;
    case 0x0161: return 0x9A;
    case 0x203A: return 0x9B;
    case 0x0153: return 0x9C;
    case 0x017E: return 0x9E;
    case 0x0178: return 0x9F;
    default: return std::nullopt;
  }
}

// TYPOGRAPHIC_MAP: the plain replacement of a typographic character, if any.
std::optional<std::string_view> typographic_replacement(char32_t c) {
  switch (c) {
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015: return "-";
    case 0x2018: case 0x2019: return "'";
    case 0x201C: case 0x201D: return "\"";
    case 0x0009: return " ";
    case 0x000D: return "\n";
    case 0x2026: return "...";
    case 0x00A0: return " ";
    case 0xFB00: return "ff";
    case 0xFB01: return "fi";
    case 0xFB02: return "fl";
    case 0xFB03: return "ffi";
    case 0xFB04: return "ffl";
    case 0xFB06: return "st";
    default: return std::nullopt;
  }
}

std::string replace_typography(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x80) {  // fast path: printable ASCII never maps
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const Utf8Char ch = utf8_decode(text, i);
    if (auto rep = typographic_replacement(ch.cp)) {
      out += *rep;
    } else {
      out.append(text.substr(i, ch.len));
    }
    i += ch.len;
  }
  return out;
}

inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "/([a-zA-Z])_([a-zA-Z])" -> "$1$2", leftmost first, without overlap.
std::string remove_slash_underscore(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '/' && i + 3 < text.size() && is_ascii_letter(text[i + 1]) && text[i + 2] == '_' &&
        is_ascii_letter(text[i + 3])) {
      out += text[i + 1];
      out += text[i + 3];
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string to_nfc(std::string text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return text;
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text.size()));
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return text;
  return out;
}

// Lines split at LF (a final terminator opens no empty line), each without its
// trailing whitespace, joined with LF; then the whole text trimmed.
std::string trim_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    if (start != 0) out += '\n';
    out.append(trim_unicode_whitespace_end(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return std::string(trim_unicode_whitespace(out));
}

}  // namespace

std::string decode_escapes_once(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const Utf8Char ch = utf8_decode(text, i);
    i += ch.len;
    if (ch.cp != '\\') {
      emit_as_byte(out, ch.cp);
      continue;
    }
    if (i == n) {
      out += '\\';
      break;
    }
    const Utf8Char esc = utf8_decode(text, i);
    i += esc.len;
    switch (esc.cp) {
      case '"': out += '"'; continue;
      case '/': out += '/'; continue;
      case '\\': out += '\\'; continue;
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
        while (got < want && i < n) {
          const Utf8Char c = utf8_decode(text, i);
          i += c.len;
          if (c.cp >= 0x80) ascii = false;
          read[got++] = c.cp;
        }
        if (got == want && ascii) {
          if (auto v = parse_hex(read, got); v && (esc.cp == 'x' || is_scalar_value(*v))) {
            emit_as_byte(out, *v);
            continue;
          }
        }
        out += '\\';
        out += static_cast<char>(esc.cp);
        for (std::size_t k = 0; k < got; ++k) emit_as_byte(out, read[k]);
        continue;
      }
      default:
        out += '\\';
        emit_as_byte(out, esc.cp);
        continue;
    }
  }
  if (utf8_error(out)) return utf8_lossy(out);
  return out;
}

std::string decode_all_escapes(std::string_view text) {
  std::string current = utf8_error(text) ? utf8_lossy(text) : std::string(text);
  for (int pass = 0;; ++pass) {
    std::string next = decode_escapes_once(current);
    if (next == current) return next;
    DLOG_DEBUG(kTarget, "decode_all_escapes iteration {}: {} -> {} chars", pass, current.size(), next.size());
    current = std::move(next);
    if (pass == kMaxEscapePasses - 1) return current;
  }
}

std::string repair_mis_decoded_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string run_bytes;   // the run re-encoded as single bytes
  std::size_t run_start = 0, run_end = 0;
  auto flush_run = [&] {
    if (run_bytes.empty()) return;
    if (!utf8_error(run_bytes)) {
      out += run_bytes;  // all bytes are >= 0x80, so this is multi-byte UTF-8
    } else {
      out.append(text.substr(run_start, run_end - run_start));
    }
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
      flush_run();
      out.append(text.substr(i, ch.len));
    }
    i += ch.len;
  }
  flush_run();
  return out;
}

std::string normalize_text(std::string_view input) {
  std::string text = utf8_error(input) ? utf8_lossy(input) : std::string(input);
  if (text.size() <= kEncodingRepairLimit) {
    try {
      text = repair_mis_decoded_utf8(text);
    } catch (const std::exception& e) {
      DLOG_WARN(kTarget, "Encoding fix skipped for text of {} bytes: {}", text.size(), e.what());
    }
  }
  text = replace_typography(text);
  text = remove_slash_underscore(text);
  text = to_nfc(std::move(text));
  return trim_lines(text);
}

}  // namespace dodidod::base_utils
