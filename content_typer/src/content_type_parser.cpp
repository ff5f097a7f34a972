#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base_utils/ascii.hpp"
#include "base_utils/utf8.hpp"
#include "content_typer/mime_classifier.hpp"
#include "content_typer/unwrap.hpp"
#include "mime_extensions.hpp"

namespace dodidod::content_typer {

ParsedContentType parse_content_type(std::string_view text) {
  text = base_utils::trim_unicode_whitespace(text);
  if (text.empty()) return {"application/octet-stream", std::nullopt};
  ParsedContentType parsed;
  std::size_t semi = text.find(';');
  parsed.mime = lowercase_mime(base_utils::trim_unicode_whitespace(text.substr(0, semi)));
  while (semi != std::string_view::npos) {
    text.remove_prefix(semi + 1);
    semi = text.find(';');
    const std::string_view piece = base_utils::trim_unicode_whitespace(text.substr(0, semi));
    const std::size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    const std::string key = lowercase_mime(base_utils::trim_unicode_whitespace(piece.substr(0, eq)));
    std::string_view value = base_utils::trim_unicode_whitespace(piece.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (key == "charset") parsed.charset = lowercase_mime(value);
  }
  return parsed;
}

namespace {

constexpr bool base64_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr int base64_value(std::uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes base64 characters (blanks already dropped) into out, character by
// character, naming the first fault it meets.
bool decode_clean(std::span<const std::uint8_t> s, ByteBuffer& out, std::string& error) {
  if (s.size() % 4 != 0) {
    error = "Invalid input length";
    return false;
  }
  out.reserve_more(s.size() / 4 * 3 + 1);
  std::uint8_t* w = out.tail();
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const std::uint8_t c = s[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = pad > 0 ? -1 : base64_value(c);
      if (v[k] < 0) {
        error = "Invalid byte " + std::to_string(c) + ", offset " + std::to_string(i + static_cast<std::size_t>(k)) + ".";
        return false;
      }
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
      error = "Invalid last symbol, offset " + std::to_string(i + 3 - static_cast<std::size_t>(pad)) + ".";
      return false;
    }
    w[written++] = static_cast<std::uint8_t>(n >> 16);
    if (pad < 2) w[written++] = static_cast<std::uint8_t>(n >> 8);
    if (pad < 1) w[written++] = static_cast<std::uint8_t>(n);
  }
  out.commit(written);
  return true;
}

// Each byte's value put where its place in a group of four puts it, so a
// group decodes with four lookups and three ORs; a byte outside the alphabet
// ("=" and blanks included) sets kNotValue in every table.
constexpr std::uint32_t kNotValue = 1u << 24;

struct GroupTables {
  std::uint32_t at[4][256];
};

constexpr GroupTables make_group_tables() {
  GroupTables t{};
  for (int c = 0; c < 256; ++c) {
    const int v = base64_value(static_cast<std::uint8_t>(c));
    for (int k = 0; k < 4; ++k)
      t.at[k][c] = v < 0 ? kNotValue : static_cast<std::uint32_t>(v) << (18 - 6 * k);
  }
  return t;
}

constexpr GroupTables kGroup = make_group_tables();

inline std::uint32_t group_bits(const std::uint8_t* g) {
  return kGroup.at[0][g[0]] | kGroup.at[1][g[1]] | kGroup.at[2][g[2]] | kGroup.at[3][g[3]];
}

// Writes a group's three bytes and one more, which the next group or the
// buffer's spare byte takes.
inline void store_group(std::uint8_t* w, std::uint32_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint32_t be = __builtin_bswap32(n << 8);
    std::memcpy(w, &be, 4);
  } else {
    w[0] = static_cast<std::uint8_t>(n >> 16);
    w[1] = static_cast<std::uint8_t>(n >> 8);
    w[2] = static_cast<std::uint8_t>(n);
  }
}

// Decodes `in` straight into `out`, which has room for in.size() / 4 * 3 + 1
// bytes; false where the strict rules refuse it (decode_clean then names the
// fault). Groups of four alphabet characters go through the tables, two at a
// time; a group with a blank or padding in it is gathered character by
// character, after which the tables take over again (a line break every 76
// characters costs one such group a line).
bool decode_direct(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t& written) {
  const std::uint8_t* p = in.data();
  const std::uint8_t* const end = p + in.size();
  std::uint8_t* w = out;
  for (;;) {
    while (end - p >= 8) {
      const std::uint32_t a = group_bits(p);
      const std::uint32_t b = group_bits(p + 4);
      if (((a | b) & kNotValue) != 0) break;
      store_group(w, a);
      store_group(w + 3, b);
      w += 6;
      p += 8;
    }
    std::uint8_t group[4];
    int k = 0;
    while (k < 4 && p != end) {
      const std::uint8_t c = *p++;
      if (!base64_blank(c)) group[k++] = c;
    }
    if (k == 0) break;
    if (k < 4) return false;
    std::uint32_t n = group_bits(group);
    if ((n & kNotValue) == 0) {
      store_group(w, n);
      w += 3;
      continue;
    }
    // Padding ends the text: "xx==" or "xxx=", then blanks only.
    while (p != end && base64_blank(*p)) ++p;
    if (p != end || group[3] != '=') return false;
    const int pad = group[2] == '=' ? 2 : 1;
    n = kGroup.at[0][group[0]] | kGroup.at[1][group[1]] | (pad == 1 ? kGroup.at[2][group[2]] : 0);
    if ((n & kNotValue) != 0 || (n & (pad == 1 ? 0xFFu : 0xFFFFu)) != 0) return false;
    *w++ = static_cast<std::uint8_t>(n >> 16);
    if (pad == 1) *w++ = static_cast<std::uint8_t>(n >> 8);
    break;
  }
  written = static_cast<std::size_t>(w - out);
  return true;
}

}  // namespace

std::expected<ByteBuffer, ContentTyperError> decode_base64(std::span<const std::uint8_t> bytes) {
  ByteBuffer out;
  const std::size_t room = bytes.size() / 4 * 3 + 1;
  out.reserve_more(room, room);
  std::size_t written = 0;
  if (decode_direct(bytes, out.tail(), written)) {
    out.commit(written);
    return out;
  }
  // Refused: the character-by-character pass over the text without its
  // blanks says where and why, and has the last word.
  ByteBuffer clean;
  clean.reserve_more(bytes.size() + 1);
  std::size_t n = 0;
  for (std::uint8_t c : bytes)
    if (!base64_blank(c)) clean.data()[n++] = c;
  clean.commit(n);
  ByteBuffer checked;
  std::string error;
  if (!decode_clean(clean.span(), checked, error)) return std::unexpected(ContentTyperError::base64_decode_failed(error));
  return checked;
}

bool looks_like_base64(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return false;
  // The first 128 characters decide most texts at once; only then are all
  // characters counted for the length.
  std::uint8_t head[128];
  std::size_t m = 0;
  std::size_t i = 0;
  for (; i < bytes.size() && m < sizeof head; ++i) {
    const std::uint8_t c = bytes[i];
    if (base64_blank(c)) continue;
    if (base64_value(c) < 0 && c != '=') return false;
    head[m++] = c;
  }
  std::size_t count = m;
  std::uint8_t last = m > 0 ? head[m - 1] : 0;
  for (; i < bytes.size(); ++i) {
    if (base64_blank(bytes[i])) continue;
    ++count;
    last = bytes[i];
  }
  if (count < 8 || count % 4 != 0) return false;
  std::size_t letters = 0;
  bool symbols = false;
  for (std::size_t k = 0; k < m; ++k) {
    const std::uint8_t c = head[k];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    letters += letter ? 1 : 0;
    symbols |= !letter && c != '=';
  }
  if (last == '=') return true;
  if (!symbols && static_cast<double>(letters) > 0.8 * static_cast<double>(m)) return false;
  ByteBuffer trial;
  std::string error;
  return decode_clean({head, m}, trial, error) && trial.size() >= 2 &&
         detect_compression(trial.span()) != CompressionKind::None;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::optional<std::string_view> mime_for_filename(std::string_view filename) {
  const std::size_t slash = filename.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return mime_for_extension(name.substr(dot + 1));
}

std::optional<std::string_view> mime_for_extension(std::string_view extension) {
  const std::string ext = base_utils::ascii_lower(extension);
  const MimeExtension* end = kMimeExtensions + kMimeExtensionCount;
  const MimeExtension* it = std::lower_bound(kMimeExtensions, end, ext,
                                             [](const MimeExtension& e, const std::string& x) { return e.extension < x; });
  if (it == end || it->extension != ext) return std::nullopt;
  return it->mime;
}

ByteBuffer copy_to_buffer(std::span<const std::uint8_t> bytes) {
  ByteBuffer out;
  if (bytes.empty()) return out;
  out.reserve_more(bytes.size(), bytes.size());
  std::memcpy(out.tail(), bytes.data(), bytes.size());
  out.commit(bytes.size());
  return out;
}

}  // namespace dodidod::content_typer
