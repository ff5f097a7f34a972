#include "base_utils/text_normalizer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include "base_utils/byte_scan.hpp"
#include "base_utils/helper_threads.hpp"
#include "base_utils/large_buffer.hpp"
#include "base_utils/log.hpp"
#include "base_utils/made_once.hpp"
#include "base_utils/utf8.hpp"
#include "text_steps.hpp"

DODIDOD_LOG_MODULE("base_utils::text_normalizer")

namespace dodidod::base_utils {
namespace {

using text_steps::kTarget;
constexpr int kMaxEscapePasses = 10;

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

}  // namespace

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

namespace {

// Characters of the Basic Multilingual Plane whose NFC quick check is Yes and
// whose combining class is 0: a text made of these alone is in NFC.
const std::vector<bool>& nfc_inert_bmp() {
  static constinit MadeOnce<const std::vector<bool>> table;
  return table.get([] {
    auto* t = new std::vector<bool>(0x10000);
    for (UChar32 c = 0; c < 0x10000; ++c)
      (*t)[static_cast<std::size_t>(c)] = u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) == UNORM_YES &&
                                          u_getCombiningClass(c) == 0;
    return t;
  });
}

// Made at load, with ICU's own one-time set-up of its property data and the
// normal form, which a fork cutting them would leave half done in a child.
[[maybe_unused]] const bool g_ready_at_load = [] {
  nfc_inert_bmp();
  UErrorCode status = U_ZERO_ERROR;
  (void)icu::Normalizer2::getNFCInstance(status);
  return true;
}();

}  // namespace

namespace text_steps {

// Whether the quick check proves the text NFC without asking ICU to walk it.
// Characters below U+0300 (lead bytes below 0xCC) never need a look.
bool surely_nfc(std::string_view text) {
  std::size_t i = find_at_least(text, 0, 0xCC);
  if (i == text.size()) return true;
  const std::vector<bool>& inert = nfc_inert_bmp();
  for (; i < text.size(); i = find_at_least(text, i, 0xCC)) {
    const Utf8Char ch = utf8_decode(text, i);
    if (ch.cp >= 0x10000 || !inert[ch.cp]) return false;
    i += ch.len;
  }
  return true;
}

std::optional<std::string> nfc_if_changed(std::string_view text) {
  if (surely_nfc(text)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text.size()));
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

bool nfc_boundary_before(char32_t c) {
  if (c < 0x300) return true;  // below NFC's first character that may join what precedes it
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // Without the data nothing is normalised (see nfc_if_changed()).
  if (U_FAILURE(status)) return true;
  return nfc->hasBoundaryBefore(static_cast<UChar32>(c));
}

std::size_t scan_escapes(std::string_view text, bool last, PassOutput& out) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t next = find_escape_or_latin1(text, i);
    out.text(text.substr(i, next - i));
    i = next;
    if (i == n) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b != '\\') {  // U+0080..U+00FF, a two-byte character
      out.character((char32_t(b & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      i += 2;
      continue;
    }
    const std::size_t start = i++;
    if (i == n) {
      if (!last) return start;
      out.ascii('\\');
      break;
    }
    const Utf8Char esc = utf8_decode(text, i);
    i += esc.len;
    switch (esc.cp) {
      case '"': out.ascii('"'); continue;
      case '/': out.ascii('/'); continue;
      case '\\': out.ascii('\\'); continue;
      case 'b': out.ascii('\b'); continue;
      case 'f': out.ascii('\f'); continue;
      case 'n': out.ascii('\n'); continue;
      case 'r': out.ascii('\r'); continue;
      case 't': out.ascii('\t'); continue;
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
        if (got < want && !last) return start;  // its characters go on in the next piece
        if (got == want && ascii) {
          if (auto v = parse_hex(read, got); v && (esc.cp == 'x' || is_scalar_value(*v))) {
            out.character(*v);
            continue;
          }
        }
        out.ascii('\\');
        out.ascii(static_cast<char>(esc.cp));
        for (std::size_t k = 0; k < got; ++k) out.character(read[k]);
        continue;
      }
      default:
        out.ascii('\\');
        out.character(esc.cp);
        continue;
    }
  }
  return n;
}

namespace {

// The bytes of the first `count` characters of valid UTF-8 `text` (all of
// it when it has fewer).
std::size_t first_chars_size(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (; count > 0 && at < text.size(); --count) at += utf8_decode(text, at).len;
  return at;
}

// An escape reads at most this many characters after its backslash.
constexpr std::size_t kEscapeReach = 5;

}  // namespace

void EscapePass::push(std::string_view piece, bool last, std::string& out) {
  PassOutput output(out, carried_);
  carried_.clear();
  std::string_view rest = piece;
  if (!open_.empty()) {
    // The open escape ends within the piece's first characters: read it
    // there, and go on in the piece itself from where that reading stops.
    const std::size_t had = open_.size();
    const std::size_t taken = first_chars_size(piece, kEscapeReach);
    open_.append(piece.substr(0, taken));
    const std::size_t read = scan_escapes(open_, last && taken == piece.size(), output);
    if (read < had) {  // still open: the piece was too short to end it
      open_.erase(0, read);
      carried_ = output.pause();
      return;
    }
    rest = piece.substr(read - had);
    open_.clear();
  }
  const std::size_t read = scan_escapes(rest, last, output);
  open_.assign(rest.substr(read));
  if (last) {
    output.finish();
  } else {
    carried_ = output.pause();
  }
}

}  // namespace text_steps

using namespace text_steps;

namespace {

// One pass over valid UTF-8.
std::string decode_valid_once(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  PassOutput output(out, {});
  (void)scan_escapes(text, true, output);
  output.finish();
  return out;
}

// The text as valid UTF-8, invalid subparts read as U+FFFD.
std::string valid_utf8(std::string_view text) { return utf8_error(text) ? utf8_lossy(text) : std::string(text); }

}  // namespace

std::string decode_escapes_once(std::string_view text) {
  // Invalid subparts read as U+FFFD either way, so decoding them first
  // changes nothing.
  if (utf8_error(text)) return decode_valid_once(utf8_lossy(text));
  return decode_valid_once(text);
}

namespace {

std::string decode_all_escapes_of(std::string current) {
  for (int pass = 0;; ++pass) {
    // Without a backslash or a character U+0080..U+00FF a pass is the identity.
    if (find_escape_or_latin1(current, 0) == current.size()) return current;
    std::string next = decode_valid_once(current);
    if (next == current) return next;
    DLOG_DEBUG(kTarget, "decode_all_escapes iteration {}: {} -> {} chars", pass, current.size(), next.size());
    current = std::move(next);
    if (pass == kMaxEscapePasses - 1) return current;
  }
}

}  // namespace

std::string decode_all_escapes(std::string_view text) { return decode_all_escapes_of(valid_utf8(text)); }

std::string repair_mis_decoded_utf8(std::string_view text) {
  std::size_t i = find_cp1252(text, 0);
  if (i == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, i));
  std::string run_bytes;  // the run re-encoded as single bytes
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
  while (i < text.size()) {
    const Utf8Char ch = utf8_decode(text, i);
    const auto byte = ch.cp >= 0x80 ? cp1252_byte(ch.cp) : std::nullopt;
    if (byte) {
      if (run_bytes.empty()) run_start = i;
      run_bytes += static_cast<char>(*byte);
      run_end = i + ch.len;
      i += ch.len;
      continue;
    }
    // A character no run holds ends the run; so does every other character
    // up to the next candidate, which are copied as they are.
    flush_run();
    i += ch.len;
    const std::size_t next = find_cp1252(text, i);
    out.append(text.substr(i - ch.len, next - (i - ch.len)));
    i = next;
  }
  flush_run();
  return out;
}

std::string normalize_text(std::string_view input) { return normalize_owned_text(valid_utf8(input)); }

namespace {

template <class Buf>
Buf normalize_buffer(Buf text, bool known_valid) {
  // Most text is ASCII without tab, CR or "/", which every step before the
  // trimming leaves as it is: one look instead of a pass per step.
  if (find_non_ascii_or_any_of<'\t', '\r', '/'>(view_of(text), 0) == text.size()) {
    trim_lines(text);
    return text;
  }
  if (!known_valid && utf8_error(view_of(text))) text = buffer_from<Buf>(utf8_lossy(view_of(text)));
  if (text.size() <= kEncodingRepairLimit) {
    try {
      if (find_cp1252(view_of(text), 0) != text.size())
        text = buffer_from<Buf>(repair_mis_decoded_utf8(view_of(text)));
    } catch (const std::exception& e) {
      DLOG_WARN(kTarget, "Encoding fix skipped for text of {} bytes: {}", text.size(), e.what());
    }
  }
  replace_typography(text);
  remove_slash_underscore(text);
  text = to_nfc(std::move(text));
  trim_lines(text);
  return text;
}

}  // namespace

bool normalizes_to_itself(std::string_view text) {
  if (!is_plain_ascii(text)) return false;
  std::size_t kept = 0;
  for_each_kept_line(text, [&](std::string_view line, bool first) { kept += line.size() + (first ? 0 : 1); });
  return kept == text.size();  // trimming only takes away
}

std::string normalize_owned_text(std::string text) { return normalize_buffer(std::move(text), false); }

std::string normalize_owned_valid_text(std::string text) { return normalize_buffer(std::move(text), true); }

namespace {

// The normal form of a plain ASCII text (see is_plain_ascii()): its kept
// lines, written straight into the result rather than trimmed in a copy.
std::optional<NormalizedBytes> plain_normal_form(std::string_view text) {
  std::vector<std::uint8_t> out = large_vector_with_capacity<std::uint8_t>(text.size());
  for_each_kept_line(text, [&](std::string_view line, bool first) {
    if (!first) out.push_back('\n');
    out.insert(out.end(), line.begin(), line.end());
  });
  if (out.size() == text.size()) return std::nullopt;  // trimming only takes away
  return NormalizedBytes{std::move(out), text.size()};
}

// normalize_valid_to_bytes_if_changed() of a valid text that is not plain ASCII.
std::optional<NormalizedBytes> normal_form_not_plain(std::string_view text) {
  std::vector<std::uint8_t> unescaped;
  if (find_escape_or_latin1(text, 0) == text.size()) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
    unescaped = large_copy(first, first + text.size());
  } else {
    unescaped = buffer_from<std::vector<std::uint8_t>>(decode_all_escapes_of(std::string(text)));
  }
  const std::size_t unescaped_size = unescaped.size();
  std::vector<std::uint8_t> normalized = normalize_buffer(std::move(unescaped), true);
  if (view_of(normalized) == text) return std::nullopt;
  return NormalizedBytes{std::move(normalized), unescaped_size};
}

// A large text goes in pieces of at least this many bytes.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// What trim_lines() keeps of `lines`, whole lines of the trimmed text each
// ended by its LF (the text's last by its end): its trimmed lines joined
// with LF. Written at `out` when given; returns the number of bytes kept.
std::size_t keep_lines(std::string_view lines, std::uint8_t* out) {
  std::size_t kept = 0;
  for_each_trimmed_line(lines, [&](std::string_view line, bool first) {
    if (!first) {
      if (out != nullptr) out[kept] = '\n';
      ++kept;
    }
    if (out != nullptr && !line.empty()) std::memcpy(out + kept, line.data(), line.size());
    kept += line.size();
  });
  return kept;
}

// Runs work(i) for every i below n: all but the first lent to idle helpers
// where there are any, the rest and the first on the caller's thread.
template <class Work>
void run_pieces(std::size_t n, std::size_t most_helpers, const Work& work) {
  TaskGroup group(most_helpers);
  for (std::size_t i = 1; i < n; ++i) {
    std::function<void()> task = [&work, i] { work(i); };
    if (!group.lend(task)) work(i);
  }
  if (n != 0) work(0);
  group.wait_all();
  group.rethrow_failure();
}

// Maps the pages of [data, data + size) that lie wholly inside it, so that
// the threads writing a large result in pieces each take their own pages'
// faults rather than one thread all of them. Failure changes nothing.
void populate_pages(std::uint8_t* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + size) & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

struct PlainPiece {
  std::string_view lines;
  bool plain = false;
  std::size_t kept = 0;  // bytes its lines keep, LFs included
  std::size_t at = 0;    // where they go in the result
};

// The normal form of a large text, worked in pieces of whole lines, when the
// text is plain ASCII; nothing when it is not.
std::optional<std::optional<NormalizedBytes>> plain_normal_form_in_pieces(std::string_view text,
                                                                          std::size_t most_helpers) {
  const std::string_view whole = trim_unicode_whitespace(text);
  const auto head = static_cast<std::size_t>(whole.data() - text.data());
  if (!is_plain_ascii(text.substr(0, head)) || !is_plain_ascii(text.substr(head + whole.size()))) return std::nullopt;
  std::vector<PlainPiece> pieces;
  const std::size_t count = std::clamp<std::size_t>(whole.size() / kPieceBytes, 1, most_helpers + 1);
  for (std::size_t begin = 0, k = 1; begin < whole.size(); ++k) {
    std::size_t end = whole.size();
    if (k < count) {
      const std::size_t nl = whole.find('\n', std::max(begin, whole.size() / count * k));
      if (nl != std::string_view::npos) end = nl + 1;
    }
    pieces.push_back({whole.substr(begin, end - begin)});
    begin = end;
  }
  run_pieces(pieces.size(), most_helpers, [&](std::size_t i) {
    PlainPiece& piece = pieces[i];
    piece.plain = is_plain_ascii(piece.lines);
    if (piece.plain) piece.kept = keep_lines(piece.lines, nullptr);
  });
  std::size_t total = 0;
  for (PlainPiece& piece : pieces) {
    if (!piece.plain) return std::nullopt;
    piece.at = total;
    total += piece.kept;
  }
  if (total == text.size()) return std::optional<NormalizedBytes>();  // trimming only takes away
  std::vector<std::uint8_t> out = large_vector_with_capacity<std::uint8_t>(total);
  run_pieces(pieces.size(), most_helpers,
             [&](std::size_t i) { populate_pages(out.data() + pieces[i].at, pieces[i].kept); });
  out.resize(total);
  run_pieces(pieces.size(), most_helpers,
             [&](std::size_t i) { keep_lines(pieces[i].lines, out.data() + pieces[i].at); });
  return NormalizedBytes{std::move(out), text.size()};
}

}  // namespace

bool is_plain_ascii_text(std::string_view text) { return is_plain_ascii(text); }

void trim_plain_ascii(std::vector<std::uint8_t>& text) { trim_lines(text); }

std::optional<NormalizedBytes> normalize_valid_to_bytes_if_changed(std::string_view text) {
  if (is_plain_ascii(text)) return plain_normal_form(text);
  return normal_form_not_plain(text);
}

TextNormalForm text_normal_form(std::string_view bytes, std::size_t most_helpers) {
  if (most_helpers > 0 && bytes.size() >= 2 * kPieceBytes) {
    if (auto plain = plain_normal_form_in_pieces(bytes, most_helpers)) return {true, std::move(*plain)};
  } else if (is_plain_ascii(bytes)) {
    // Plain ASCII is UTF-8: no second look.
    return {true, plain_normal_form(bytes)};
  }
  if (utf8_error(bytes)) return {false, std::nullopt};
  return {true, normal_form_not_plain(bytes)};
}

}  // namespace dodidod::base_utils
