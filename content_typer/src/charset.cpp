/*
 * Decodes byte buffers into UTF-8 strings for the encodings of the Encoding Standard, and guesses
 * the charset of content. A label is trimmed, lowercased and binary-searched in a sorted table to
 * get an Encoding. decode_bytes wraps the input in a Stream and dispatches to one decoder. Each
 * decoder appends UTF-8 through put and reports bad input through Stream::error, which either
 * writes U+FFFD and goes on or stops, depending on stop_at_error. decode_charset tries a given
 * label strictly, then byte-order marks, a binary check, strict UTF-8 and mostly-valid UTF-8, and
 * finally falls back to windows-1252, reported as "iso-8859-1".
 */
#include "content_typer/charset.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base_utils/ascii.hpp"
#include "base_utils/byte_scan.hpp"
#include "base_utils/utf8.hpp"
#include "encoding_indexes.hpp"

namespace dodidod::content_typer {
namespace {

using detail::kEncodingIndexes;
using detail::SingleByteIndex;

// One row of kLabels: a lowercase label and the encoding it selects. Several labels may share an
// encoding.
struct Label {
  std::string_view label;
  Encoding encoding;
};

// Every label of the Encoding Standard, sorted by label for the binary search.
constexpr Label kLabels[] = {
    {"866", Encoding::Ibm866},
    {"ansi_x3.4-1968", Encoding::Windows1252},
    {"arabic", Encoding::Iso8859_6},
    {"ascii", Encoding::Windows1252},
    {"asmo-708", Encoding::Iso8859_6},
    {"big5", Encoding::Big5},
    {"big5-hkscs", Encoding::Big5},
    {"chinese", Encoding::Gbk},
    {"cn-big5", Encoding::Big5},
    {"cp1250", Encoding::Windows1250},
    {"cp1251", Encoding::Windows1251},
    {"cp1252", Encoding::Windows1252},
    {"cp1253", Encoding::Windows1253},
    {"cp1254", Encoding::Windows1254},
    {"cp1255", Encoding::Windows1255},
    {"cp1256", Encoding::Windows1256},
    {"cp1257", Encoding::Windows1257},
    {"cp1258", Encoding::Windows1258},
    {"cp819", Encoding::Windows1252},
    {"cp866", Encoding::Ibm866},
    {"csbig5", Encoding::Big5},
    {"cseuckr", Encoding::EucKr},
    {"cseucpkdfmtjapanese", Encoding::EucJp},
    {"csgb2312", Encoding::Gbk},
    {"csibm866", Encoding::Ibm866},
    {"csiso2022jp", Encoding::Iso2022Jp},
    {"csiso2022kr", Encoding::Replacement},
    {"csiso58gb231280", Encoding::Gbk},
    {"csiso88596e", Encoding::Iso8859_6},
    {"csiso88596i", Encoding::Iso8859_6},
    {"csiso88598e", Encoding::Iso8859_8},
    {"csiso88598i", Encoding::Iso8859_8I},
    {"csisolatin1", Encoding::Windows1252},
    {"csisolatin2", Encoding::Iso8859_2},
    {"csisolatin3", Encoding::Iso8859_3},
    {"csisolatin4", Encoding::Iso8859_4},
    {"csisolatin5", Encoding::Windows1254},
    {"csisolatin6", Encoding::Iso8859_10},
    {"csisolatin9", Encoding::Iso8859_15},
    {"csisolatinarabic", Encoding::Iso8859_6},
    {"csisolatincyrillic", Encoding::Iso8859_5},
    {"csisolatingreek", Encoding::Iso8859_7},
    {"csisolatinhebrew", Encoding::Iso8859_8},
    {"cskoi8r", Encoding::Koi8R},
    {"csksc56011987", Encoding::EucKr},
    {"csmacintosh", Encoding::Macintosh},
    {"csshiftjis", Encoding::ShiftJis},
    {"csunicode", Encoding::Utf16Le},
    {"cyrillic", Encoding::Iso8859_5},
    {"dos-874", Encoding::Windows874},
    {"ecma-114", Encoding::Iso8859_6},
    {"ecma-118", Encoding::Iso8859_7},
    {"elot_928", Encoding::Iso8859_7},
    {"euc-jp", Encoding::EucJp},
    {"euc-kr", Encoding::EucKr},
    {"gb18030", Encoding::Gb18030},
    {"gb2312", Encoding::Gbk},
    {"gb_2312", Encoding::Gbk},
    {"gb_2312-80", Encoding::Gbk},
    {"gbk", Encoding::Gbk},
    {"greek", Encoding::Iso8859_7},
    {"greek8", Encoding::Iso8859_7},
    {"hebrew", Encoding::Iso8859_8},
    {"hz-gb-2312", Encoding::Replacement},
    {"ibm819", Encoding::Windows1252},
    {"ibm866", Encoding::Ibm866},
    {"iso-10646-ucs-2", Encoding::Utf16Le},
    {"iso-2022-cn", Encoding::Replacement},
    {"iso-2022-cn-ext", Encoding::Replacement},
    {"iso-2022-jp", Encoding::Iso2022Jp},
    {"iso-2022-kr", Encoding::Replacement},
    {"iso-8859-1", Encoding::Windows1252},
    {"iso-8859-10", Encoding::Iso8859_10},
    {"iso-8859-11", Encoding::Windows874},
    {"iso-8859-13", Encoding::Iso8859_13},
    {"iso-8859-14", Encoding::Iso8859_14},
    {"iso-8859-15", Encoding::Iso8859_15},
    {"iso-8859-16", Encoding::Iso8859_16},
    {"iso-8859-2", Encoding::Iso8859_2},
    {"iso-8859-3", Encoding::Iso8859_3},
    {"iso-8859-4", Encoding::Iso8859_4},
    {"iso-8859-5", Encoding::Iso8859_5},
    {"iso-8859-6", Encoding::Iso8859_6},
    {"iso-8859-6-e", Encoding::Iso8859_6},
    {"iso-8859-6-i", Encoding::Iso8859_6},
    {"iso-8859-7", Encoding::Iso8859_7},
    {"iso-8859-8", Encoding::Iso8859_8},
    {"iso-8859-8-e", Encoding::Iso8859_8},
    {"iso-8859-8-i", Encoding::Iso8859_8I},
    {"iso-8859-9", Encoding::Windows1254},
    {"iso-ir-100", Encoding::Windows1252},
    {"iso-ir-101", Encoding::Iso8859_2},
    {"iso-ir-109", Encoding::Iso8859_3},
    {"iso-ir-110", Encoding::Iso8859_4},
    {"iso-ir-126", Encoding::Iso8859_7},
    {"iso-ir-127", Encoding::Iso8859_6},
    {"iso-ir-138", Encoding::Iso8859_8},
    {"iso-ir-144", Encoding::Iso8859_5},
    {"iso-ir-148", Encoding::Windows1254},
    {"iso-ir-149", Encoding::EucKr},
    {"iso-ir-157", Encoding::Iso8859_10},
    {"iso-ir-58", Encoding::Gbk},
    {"iso8859-1", Encoding::Windows1252},
    {"iso8859-10", Encoding::Iso8859_10},
    {"iso8859-11", Encoding::Windows874},
    {"iso8859-13", Encoding::Iso8859_13},
    {"iso8859-14", Encoding::Iso8859_14},
    {"iso8859-15", Encoding::Iso8859_15},
    {"iso8859-2", Encoding::Iso8859_2},
    {"iso8859-3", Encoding::Iso8859_3},
    {"iso8859-4", Encoding::Iso8859_4},
    {"iso8859-5", Encoding::Iso8859_5},
    {"iso8859-6", Encoding::Iso8859_6},
    {"iso8859-7", Encoding::Iso8859_7},
    {"iso8859-8", Encoding::Iso8859_8},
    {"iso8859-9", Encoding::Windows1254},
    {"iso88591", Encoding::Windows1252},
    {"iso885910", Encoding::Iso8859_10},
    {"iso885911", Encoding::Windows874},
    {"iso885913", Encoding::Iso8859_13},
    {"iso885914", Encoding::Iso8859_14},
    {"iso885915", Encoding::Iso8859_15},
    {"iso88592", Encoding::Iso8859_2},
    {"iso88593", Encoding::Iso8859_3},
    {"iso88594", Encoding::Iso8859_4},
    {"iso88595", Encoding::Iso8859_5},
    {"iso88596", Encoding::Iso8859_6},
    {"iso88597", Encoding::Iso8859_7},
    {"iso88598", Encoding::Iso8859_8},
    {"iso88599", Encoding::Windows1254},
    {"iso_8859-1", Encoding::Windows1252},
    {"iso_8859-15", Encoding::Iso8859_15},
    {"iso_8859-1:1987", Encoding::Windows1252},
    {"iso_8859-2", Encoding::Iso8859_2},
    {"iso_8859-2:1987", Encoding::Iso8859_2},
    {"iso_8859-3", Encoding::Iso8859_3},
    {"iso_8859-3:1988", Encoding::Iso8859_3},
    {"iso_8859-4", Encoding::Iso8859_4},
    {"iso_8859-4:1988", Encoding::Iso8859_4},
    {"iso_8859-5", Encoding::Iso8859_5},
    {"iso_8859-5:1988", Encoding::Iso8859_5},
    {"iso_8859-6", Encoding::Iso8859_6},
    {"iso_8859-6:1987", Encoding::Iso8859_6},
    {"iso_8859-7", Encoding::Iso8859_7},
    {"iso_8859-7:1987", Encoding::Iso8859_7},
    {"iso_8859-8", Encoding::Iso8859_8},
    {"iso_8859-8:1988", Encoding::Iso8859_8},
    {"iso_8859-9", Encoding::Windows1254},
    {"iso_8859-9:1989", Encoding::Windows1254},
    {"koi", Encoding::Koi8R},
    {"koi8", Encoding::Koi8R},
    {"koi8-r", Encoding::Koi8R},
    {"koi8-ru", Encoding::Koi8U},
    {"koi8-u", Encoding::Koi8U},
    {"koi8_r", Encoding::Koi8R},
    {"korean", Encoding::EucKr},
    {"ks_c_5601-1987", Encoding::EucKr},
    {"ks_c_5601-1989", Encoding::EucKr},
    {"ksc5601", Encoding::EucKr},
    {"ksc_5601", Encoding::EucKr},
    {"l1", Encoding::Windows1252},
    {"l2", Encoding::Iso8859_2},
    {"l3", Encoding::Iso8859_3},
    {"l4", Encoding::Iso8859_4},
    {"l5", Encoding::Windows1254},
    {"l6", Encoding::Iso8859_10},
    {"l9", Encoding::Iso8859_15},
    {"latin1", Encoding::Windows1252},
    {"latin2", Encoding::Iso8859_2},
    {"latin3", Encoding::Iso8859_3},
    {"latin4", Encoding::Iso8859_4},
    {"latin5", Encoding::Windows1254},
    {"latin6", Encoding::Iso8859_10},
    {"logical", Encoding::Iso8859_8I},
    {"mac", Encoding::Macintosh},
    {"macintosh", Encoding::Macintosh},
    {"ms932", Encoding::ShiftJis},
    {"ms_kanji", Encoding::ShiftJis},
    {"replacement", Encoding::Replacement},
    {"shift-jis", Encoding::ShiftJis},
    {"shift_jis", Encoding::ShiftJis},
    {"sjis", Encoding::ShiftJis},
    {"sun_eu_greek", Encoding::Iso8859_7},
    {"tis-620", Encoding::Windows874},
    {"ucs-2", Encoding::Utf16Le},
    {"unicode", Encoding::Utf16Le},
    {"unicode-1-1-utf-8", Encoding::Utf8},
    {"unicode11utf8", Encoding::Utf8},
    {"unicode20utf8", Encoding::Utf8},
    {"unicodefeff", Encoding::Utf16Le},
    {"unicodefffe", Encoding::Utf16Be},
    {"us-ascii", Encoding::Windows1252},
    {"utf-16", Encoding::Utf16Le},
    {"utf-16be", Encoding::Utf16Be},
    {"utf-16le", Encoding::Utf16Le},
    {"utf-8", Encoding::Utf8},
    {"utf8", Encoding::Utf8},
    {"visual", Encoding::Iso8859_8},
    {"windows-1250", Encoding::Windows1250},
    {"windows-1251", Encoding::Windows1251},
    {"windows-1252", Encoding::Windows1252},
    {"windows-1253", Encoding::Windows1253},
    {"windows-1254", Encoding::Windows1254},
    {"windows-1255", Encoding::Windows1255},
    {"windows-1256", Encoding::Windows1256},
    {"windows-1257", Encoding::Windows1257},
    {"windows-1258", Encoding::Windows1258},
    {"windows-31j", Encoding::ShiftJis},
    {"windows-874", Encoding::Windows874},
    {"windows-949", Encoding::EucKr},
    {"x-cp1250", Encoding::Windows1250},
    {"x-cp1251", Encoding::Windows1251},
    {"x-cp1252", Encoding::Windows1252},
    {"x-cp1253", Encoding::Windows1253},
    {"x-cp1254", Encoding::Windows1254},
    {"x-cp1255", Encoding::Windows1255},
    {"x-cp1256", Encoding::Windows1256},
    {"x-cp1257", Encoding::Windows1257},
    {"x-cp1258", Encoding::Windows1258},
    {"x-euc-jp", Encoding::EucJp},
    {"x-gbk", Encoding::Gbk},
    {"x-mac-cyrillic", Encoding::XMacCyrillic},
    {"x-mac-roman", Encoding::Macintosh},
    {"x-mac-ukrainian", Encoding::XMacCyrillic},
    {"x-sjis", Encoding::ShiftJis},
    {"x-unicode20utf8", Encoding::Utf8},
    {"x-user-defined", Encoding::XUserDefined},
    {"x-x-big5", Encoding::Big5},
};

// Both asserts must hold after any edit: the count must be updated when a label is added, and the
// order must stay sorted, or the lower_bound in encoding_for_label can miss entries.
static_assert(std::size(kLabels) == 228);
static_assert(std::ranges::is_sorted(kLabels, {}, &Label::label));

// Tab, LF, FF, CR and space; vertical tab is not included. encoding_for_label strips these from
// both ends of a label.
constexpr bool is_ascii_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Appends the UTF-8 form of `cp` (a scalar value).
inline void put(std::string& out, char32_t cp) {
  // Holds the longest form, four bytes; n is how many of them are used.
  char buf[4];
  std::size_t n;
  // ASCII is pushed as a single byte and returns early, so the append at the end only handles
  // multi-byte forms.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// Lies above every byte value, so a result from next() can be told apart from data.
constexpr char32_t kEndOfQueue = 0xFFFFFFFF;
// An index entry of zero means "no mapping". U+0000 therefore cannot come out of a table lookup,
// and decode_lead_trail lets a NUL byte through explicitly.
constexpr char32_t kNoCodePoint = 0;

// Shared frame of the decoders: the current position, the output and the
// error policy. A decoder "prepends" bytes by stepping back, since the bytes
// handed back are always the ones it read last.
struct Stream {
  // Borrowed input; the caller's span must outlive the Stream.
  const std::uint8_t* data;
  std::size_t size;
  // Output is appended to, never cleared, so earlier content in the caller's string is kept.
  std::string& out;
  bool stop_at_error;
  // Each read of the end still advances pos, so pos can run past size.
  std::size_t pos = 0;
  // Set by every error, in either mode; decode_bytes returns it.
  bool had_error = false;

  // The next byte, or kEndOfQueue once past the end.
  char32_t next() { return pos < size ? data[pos++] : (++pos, kEndOfQueue); }
  // Because end reads also advance pos, unread(count) steps back over end-of-queue reads too.
  // After one end read at size 4, pos is 5, and unread(1) puts it back at 4 so the end is seen
  // again.
  void unread(std::size_t count) { pos -= count; }
  // Records an error; false tells the decoder to stop.
  bool error() {
    had_error = true;
    // In stop mode nothing is written for the bad input; out keeps only the text decoded before
    // it.
    if (stop_at_error) return false;
    put(out, base_utils::kReplacementChar);
    return true;
  }
  // Copies the run of ASCII bytes at the position at once.
  void copy_ascii() {
    // The view starts at pos, so pos must not exceed size here. Callers call this only when no
    // lead byte is pending, since an ASCII byte after a lead must reach the trail logic.
    const std::string_view rest(reinterpret_cast<const char*>(data) + pos, size - pos);
    // n is the length of the leading ASCII run. It is appended in one call rather than byte by
    // byte.
    const std::size_t n = base_utils::find_non_ascii(rest, 0);
    out.append(rest.data(), n);
    pos += n;
  }
};

constexpr bool is_ascii(char32_t b) { return b < 0x80; }

// A computed pointer past the end of the table gives kNoCodePoint, so out-of-range pointers become
// decode errors instead of reads past the table.
template <class T>
char32_t index_at(std::span<const T> index, std::size_t pointer) {
  return pointer < index.size() ? static_cast<char32_t>(index[pointer]) : kNoCodePoint;
}

// table has one entry for each byte 0x80..0xFF, where byte 0x80 is table[0], and zero marks an
// unmapped byte. ASCII runs are copied in bulk between the non-ASCII bytes.
void decode_single_byte(Stream& s, const std::uint16_t* table) {
  while (s.pos < s.size) {
    s.copy_ascii();
    // copy_ascii may have used up the rest of the input.
    if (s.pos >= s.size) break;
    const std::uint8_t b = s.data[s.pos++];
    const char32_t cp = table[b - 0x80];
    if (cp == kNoCodePoint) {
      if (!s.error()) return;
    } else {
      put(s.out, cp);
    }
  }
}

// Never reports an error. Byte 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
void decode_x_user_defined(Stream& s) {
  while (s.pos < s.size) {
    s.copy_ascii();
    if (s.pos >= s.size) break;
    put(s.out, 0xF780 + s.data[s.pos++] - 0x80);
  }
}

// Works on the whole buffer at once instead of byte by byte through the Stream. In stop mode only
// the prefix up to valid_up_to is appended.
void decode_utf8(Stream& s) {
  const std::string_view bytes(reinterpret_cast<const char*>(s.data), s.size);
  if (s.stop_at_error) {
    if (const auto e = base_utils::utf8_error(bytes)) {
      s.had_error = true;
      s.out.append(bytes.substr(0, e->valid_up_to));
      return;
    }
    s.out.append(bytes);
    return;
  }
  // Valid input, the common case, is appended directly without building a lossy copy.
  const auto first = base_utils::utf8_error(bytes);
  if (!first) {
    s.out.append(bytes);
    return;
  }
  s.had_error = true;
  // Replacement of invalid sequences is left to utf8_lossy.
  s.out += base_utils::utf8_lossy(bytes);
}

// Pairs bytes into 16-bit units in the given byte order. lead_byte holds the first byte of a unit
// and lead_surrogate holds a pending high surrogate. For example, big-endian D8 3D DE 00 gives
// 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
void decode_utf16(Stream& s, bool big_endian) {
  std::optional<std::uint8_t> lead_byte;
  std::optional<char16_t> lead_surrogate;
  for (;;) {
    const char32_t b = s.next();
    if (b == kEndOfQueue) {
      // An odd byte count or a trailing high surrogate gives a single error at the end. Its return
      // value does not matter because decoding ends either way.
      if (lead_byte || lead_surrogate) s.error();
      return;
    }
    if (!lead_byte) {
      lead_byte = static_cast<std::uint8_t>(b);
      continue;
    }
    const char16_t unit = big_endian ? static_cast<char16_t>((*lead_byte << 8) | b)
                                     : static_cast<char16_t>((b << 8) | *lead_byte);
    lead_byte.reset();
    if (lead_surrogate) {
      const char16_t lead = *lead_surrogate;
      lead_surrogate.reset();
      // Only a low surrogate completes the pair.
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        put(s.out, 0x10000 + ((char32_t(lead) - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // The unit after a lone lead surrogate is read again on its own.
      if (!s.error()) return;
      s.unread(2);
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
      continue;
    }
    // A low surrogate with no high surrogate before it is an error; the unit is dropped.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!s.error()) return;
      continue;
    }
    put(s.out, unit);
  }
}

// Turns a four-byte gb18030 pointer into a code point. Pointers from 189000 to 1237575 map
// linearly to U+10000..U+10FFFF. Pointers from 39420 to 188999, and those above 1237575, have no
// code point. Pointer 7457 is handled on its own. All other pointers go through the ranges table.
char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return kNoCodePoint;
  if (pointer >= 189000) return 0x10000 + pointer - 189000;
  if (pointer == 7457) return 0xE7C7;
  // A flat array of (pointer, code point) pairs sorted by pointer; code points run on
  // consecutively from each pair's start.
  const auto ranges = kEncodingIndexes.gb18030_ranges;
  // Last pair whose pointer is not greater than `pointer`.
  std::size_t lo = 0, hi = ranges.size() / 2;
  // hi is exclusive and lo is the best pair found so far. If no later pair qualifies, lo stays at
  // pair 0.
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (ranges[mid * 2] <= pointer) lo = mid; else hi = mid;
  }
  return ranges[lo * 2 + 1] + pointer - ranges[lo * 2];
}

// Handles both GBK and gb18030. first, second and third hold the pending bytes of a multi-byte
// sequence, and zero means empty, which is safe because no valid byte in those positions is zero.
void decode_gb18030(Stream& s) {
  std::uint8_t first = 0, second = 0, third = 0;
  for (;;) {
    // Bulk ASCII copying is done only between sequences, never while bytes are pending.
    if (first == 0) s.copy_ascii();
    const char32_t b = s.next();
    if (b == kEndOfQueue) {
      if (first || second || third) s.error();
      return;
    }
    if (third) {
      // A fourth byte that is not a digit makes the sequence invalid. unread(3) re-reads the
      // second, third and fourth bytes on their own, so only the first byte is lost.
      if (b < 0x30 || b > 0x39) {
        s.unread(3);
        first = second = third = 0;
        if (!s.error()) return;
        continue;
      }
      // Example: 0x84 0x31 0xA4 0x39 gives ((3*10+1)*126+35)*10+9 = 39419, the last range pointer,
      // and 0x90 0x30 0x81 0x30 gives 189000, which is U+10000.
      const std::uint32_t pointer =
          ((std::uint32_t(first - 0x81) * 10 + (second - 0x30)) * 126 + (third - 0x81)) * 10 +
          (b - 0x30);
      first = second = third = 0;
      const char32_t cp = gb18030_ranges_code_point(pointer);
      if (cp == kNoCodePoint) {
        if (!s.error()) return;
      } else {
        put(s.out, cp);
      }
      continue;
    }
    if (second) {
      // A third byte must be in 0x81..0xFE to continue a four-byte sequence.
      if (b >= 0x81 && b <= 0xFE) {
        third = static_cast<std::uint8_t>(b);
        continue;
      }
      // Both the digit and this byte are read again, so only the lead byte is lost.
      s.unread(2);
      first = second = 0;
      if (!s.error()) return;
      continue;
    }
    if (first) {
      if (b >= 0x30 && b <= 0x39) {
        second = static_cast<std::uint8_t>(b);
        continue;
      }
      const std::uint8_t lead = first;
      first = 0;
      char32_t cp = kNoCodePoint;
      // Two-byte form. The trail byte must be in 0x40..0x7E or 0x80..0xFE. Subtracting 0x41 above
      // 0x7F skips 0x7F, so 0x81 0x40 gives pointer 0 and 0x81 0x80 gives pointer 63.
      if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE)) {
        const std::size_t offset = b < 0x7F ? 0x40 : 0x41;
        cp = index_at(kEncodingIndexes.gb18030, std::size_t(lead - 0x81) * 190 + (b - offset));
      }
      if (cp != kNoCodePoint) {
        put(s.out, cp);
        continue;
      }
      // An ASCII trail byte is not swallowed by the failed pair; it is decoded again as itself.
      if (is_ascii(b)) s.unread(1);
      if (!s.error()) return;
      continue;
    }
    if (is_ascii(b)) {
      put(s.out, b);
    } else if (b == 0x80) {
      put(s.out, 0x20AC);
    } else if (b == 0xFF) {
      if (!s.error()) return;
    } else {
      first = static_cast<std::uint8_t>(b);
    }
  }
}

// What the lead-and-trail decoders do with a byte after a lead byte.
constexpr int kTrailDone = 0;   // the pair gave its characters
constexpr int kTrailError = -1;  // no character; an ASCII byte is read again
// Any other value is a new lead byte (EUC-JP's three-byte sequences).

// The shape that Big5, EUC-JP, Shift_JIS and EUC-KR share: ASCII as is, a
// byte that `lone` maps on its own, or a lead byte whose trail `pair` takes.
// `lone` sees only non-ASCII bytes and returns a code point, kStartLead or
// kNoCodePoint for an error.
constexpr char32_t kStartLead = 0xFFFFFFFE;

// Runs the loop for lone ASCII bytes, lone mapped bytes and lead-plus-trail pairs. pair writes its
// own output and returns one of the kTrail values, or a positive byte that becomes the next lead.
template <class Lone, class Pair>
void decode_lead_trail(Stream& s, Lone lone, Pair pair) {
  std::uint8_t lead = 0;
  for (;;) {
    // The bulk ASCII copy runs only when no lead is pending, or an ASCII trail byte would bypass
    // pair.
    if (lead == 0) s.copy_ascii();
    const char32_t b = s.next();
    if (b == kEndOfQueue) {
      if (lead) s.error();
      return;
    }
    if (lead) {
      // lead is cleared before pair runs, so a positive result sets a fresh lead and any other
      // result leaves none.
      const int r = pair(std::exchange(lead, 0), b);
      if (r == kTrailDone) continue;
      if (r > 0) {
        lead = static_cast<std::uint8_t>(r);
        continue;
      }
      // The failed pair's ASCII byte is decoded again on its own; a non-ASCII trail byte is
      // dropped with the lead.
      if (is_ascii(b)) s.unread(1);
      if (!s.error()) return;
      continue;
    }
    const char32_t cp = is_ascii(b) ? b : lone(b);
    if (cp == kStartLead) {
      lead = static_cast<std::uint8_t>(b);
    } else if (cp != kNoCodePoint || b == 0) {
      put(s.out, cp);
    } else if (!s.error()) {
      return;
    }
  }
}

// kTrailDone after writing `cp`, or kTrailError when there is none.
int put_found(std::string& out, char32_t cp) {
  if (cp == kNoCodePoint) return kTrailError;
  put(out, cp);
  return kTrailDone;
}

// Lone bytes 0x80 and 0xFF are errors, and 0x81..0xFE start a pair. The trail lambda captures s to
// write directly to the output.
void decode_big5(Stream& s) {
  decode_lead_trail(
      s, [](char32_t b) { return b >= 0x81 && b <= 0xFE ? kStartLead : kNoCodePoint; },
      [&](std::uint8_t l, char32_t b) {
        if (!((b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE))) return kTrailError;
        // The trail offset is 0x40 for 0x40..0x7E and 0x62 for 0xA1..0xFE. Example: 0x88 0x62
        // gives 7*157 + 34 = 1133.
        const std::size_t pointer = std::size_t(l - 0x81) * 157 + (b - (b < 0x7F ? 0x40 : 0x62));
        // Four pointers stand for a letter and a combining mark.
        switch (pointer) {
          // The letter is written unconditionally; put_found then writes the mark and returns
          // kTrailDone.
          case 1133: put(s.out, 0x00CA); return put_found(s.out, 0x0304);
          case 1135: put(s.out, 0x00CA); return put_found(s.out, 0x030C);
          case 1164: put(s.out, 0x00EA); return put_found(s.out, 0x0304);
          case 1166: put(s.out, 0x00EA); return put_found(s.out, 0x030C);
          default: return put_found(s.out, index_at(kEncodingIndexes.big5, pointer));
        }
      });
}

// jis0212 is shared across pair calls. A 0x8F lead with a valid second byte sets it and returns
// that byte as the new lead, so the next pair call looks up the third byte in the JIS X 0212 table
// instead of JIS X 0208.
void decode_euc_jp(Stream& s) {
  bool jis0212 = false;
  decode_lead_trail(
      s,
      [](char32_t b) {
        return b == 0x8E || b == 0x8F || (b >= 0xA1 && b <= 0xFE) ? kStartLead : kNoCodePoint;
      },
      [&](std::uint8_t l, char32_t b) {
        // 0x8E plus 0xA1..0xDF is halfwidth katakana; for example, 0x8E 0xA1 gives U+FF61.
        if (l == 0x8E && b >= 0xA1 && b <= 0xDF) return put_found(s.out, 0xFF61 - 0xA1 + b);
        if (l == 0x8F && b >= 0xA1 && b <= 0xFE) {
          jis0212 = true;
          // b is at least 0xA1 here, so the result is positive and is taken as a new lead, not as
          // kTrailDone or kTrailError.
          return static_cast<int>(b);
        }
        char32_t cp = kNoCodePoint;
        if (l >= 0xA1 && l <= 0xFE && b >= 0xA1 && b <= 0xFE) {
          // Example: 0xA4 0xA2 gives 3*94 + 1 = 283.
          const std::size_t pointer = std::size_t(l - 0xA1) * 94 + (b - 0xA1);
          cp = jis0212 ? index_at(kEncodingIndexes.jis0212, pointer)
                       : index_at(kEncodingIndexes.jis0208, pointer);
        }
        // Reset after every two-byte or three-byte attempt, whether or not it succeeds, so a later
        // pair defaults to JIS X 0208.
        jis0212 = false;
        return put_found(s.out, cp);
      });
}

void decode_shift_jis(Stream& s) {
  decode_lead_trail(
      s,
      [](char32_t b) -> char32_t {
        if (b == 0x80) return b;
        if (b >= 0xA1 && b <= 0xDF) return 0xFF61 - 0xA1 + b;
        return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC) ? kStartLead : kNoCodePoint;
      },
      [&](std::uint8_t l, char32_t b) {
        if (!((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC))) return kTrailError;
        // The lead offset jumps from 0x81 to 0xC1 so that 0xE0 continues right after 0x9F: 0x9F
        // gives row 30 and 0xE0 gives row 31. The trail offset skips 0x7F in the same way as GBK.
        const std::size_t pointer =
            std::size_t(l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + (b - (b < 0x7F ? 0x40 : 0x41));
        // These pointers map linearly into the Private Use Area, U+E000..U+E757. For example, 0xF0
        // 0x40 gives 47*188 = 8836, which is U+E000.
        if (pointer >= 8836 && pointer <= 10715)
          return put_found(s.out, static_cast<char32_t>(0xE000 - 8836 + pointer));
        return put_found(s.out, index_at(kEncodingIndexes.jis0208, pointer));
      });
}

// Lead bytes 0x81..0xFE with trail bytes 0x41..0xFE, 190 per row. Example: 0xB0 0xA1 gives 47*190
// + 96 = 9026.
void decode_euc_kr(Stream& s) {
  decode_lead_trail(
      s, [](char32_t b) { return b >= 0x81 && b <= 0xFE ? kStartLead : kNoCodePoint; },
      [&](std::uint8_t l, char32_t b) {
        if (b < 0x41 || b > 0xFE) return kTrailError;
        return put_found(s.out, index_at(kEncodingIndexes.euc_kr, std::size_t(l - 0x81) * 190 + (b - 0x41)));
      });
}

// A state machine driven by escape sequences. state is where decoding is now, and output_state is
// the last state an escape selected, which bad escapes fall back to. lead also holds an escape's
// first byte while in Escape. output_flag is set by each accepted escape and cleared by any other
// byte, so two escapes in a row produce an error.
void decode_iso_2022_jp(Stream& s) {
  enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  State state = State::Ascii;
  State output_state = State::Ascii;
  std::uint8_t lead = 0;
  bool output_flag = false;
  for (;;) {
    const char32_t b = s.next();
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::LeadByte:
        // The end of input in these states finishes without an error.
        if (b == kEndOfQueue) return;
        if (b == 0x1B) {
          state = State::EscapeStart;
          continue;
        }
        output_flag = false;
        // SO and SI (0x0E, 0x0F) fall through to the error in every state.
        if (state == State::Ascii && b <= 0x7F && b != 0x0E && b != 0x0F) {
          put(s.out, b);
          continue;
        }
        if (state == State::Roman && b <= 0x7F && b != 0x0E && b != 0x0F) {
          // In Roman, backslash becomes the yen sign and tilde becomes the overline; other bytes
          // pass through.
          put(s.out, b == 0x5C ? 0x00A5 : b == 0x7E ? 0x203E : b);
          continue;
        }
        if (state == State::Katakana && b >= 0x21 && b <= 0x5F) {
          // Katakana bytes 0x21..0x5F map to U+FF61..U+FF9F.
          put(s.out, 0xFF61 - 0x21 + b);
          continue;
        }
        if (state == State::LeadByte && b >= 0x21 && b <= 0x7E) {
          lead = static_cast<std::uint8_t>(b);
          state = State::TrailByte;
          continue;
        }
        if (!s.error()) return;
        continue;
      case State::TrailByte: {
        // An escape between a lead and a trail is an error, but the escape itself is still
        // processed.
        if (b == 0x1B) {
          state = State::EscapeStart;
          if (!s.error()) return;
          continue;
        }
        // The state returns to LeadByte whatever the trail turns out to be.
        state = State::LeadByte;
        if (b >= 0x21 && b <= 0x7E) {
          const char32_t cp =
              index_at(kEncodingIndexes.jis0208, std::size_t(lead - 0x21) * 94 + (b - 0x21));
          if (cp != kNoCodePoint) {
            put(s.out, cp);
            continue;
          }
        } else if (b == kEndOfQueue) {
          // The end is read again in LeadByte, where it ends decoding, so only one error is raised
          // for the cut-off pair.
          s.unread(1);
        }
        if (!s.error()) return;
        continue;
      }
      case State::EscapeStart:
        // ESC must be followed by '$' or '(' to start a known sequence.
        if (b == 0x24 || b == 0x28) {
          lead = static_cast<std::uint8_t>(b);
          state = State::Escape;
          continue;
        }
        // The byte after ESC is decoded again in the last selected state.
        s.unread(1);
        output_flag = false;
        state = output_state;
        if (!s.error()) return;
        continue;
      case State::Escape: {
        const std::uint8_t l = lead;
        lead = 0;
        std::optional<State> next;
        if (l == 0x28 && b == 0x42) next = State::Ascii;
        else if (l == 0x28 && b == 0x4A) next = State::Roman;
        else if (l == 0x28 && b == 0x49) next = State::Katakana;
        else if (l == 0x24 && (b == 0x40 || b == 0x42)) next = State::LeadByte;
        if (next) {
          state = output_state = *next;
          const bool output = output_flag;
          output_flag = true;
          // An error is raised only if the previous input was also an escape sequence.
          if (output && !s.error()) return;
          continue;
        }
        s.unread(2);  // the lead and this byte (or the end) are read again
        output_flag = false;
        state = output_state;
        if (!s.error()) return;
        continue;
      }
    }
  }
}

// Any non-empty input is one error: one U+FFFD in lossy mode, nothing in stop mode.
void decode_replacement(Stream& s) {
  if (s.size > 0) s.error();
}

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The encoding a byte-order mark selects, and the mark's length.
std::optional<std::pair<Encoding, std::size_t>> sniff_bom(std::span<const std::uint8_t> bytes) {
  // The three-byte UTF-8 mark is tested before the two-byte marks.
  if (starts_with(bytes, {0xEF, 0xBB, 0xBF})) return std::pair{Encoding::Utf8, std::size_t{3}};
  if (starts_with(bytes, {0xFF, 0xFE})) return std::pair{Encoding::Utf16Le, std::size_t{2}};
  if (starts_with(bytes, {0xFE, 0xFF})) return std::pair{Encoding::Utf16Be, std::size_t{2}};
  return std::nullopt;
}

// Decoding after the standard's BOM sniffing: a mark chooses the decoder and
// is dropped.
bool decode_sniffed(Encoding encoding, std::span<const std::uint8_t> bytes, std::string& out,
                    bool stop_at_error) {
  // A mark overrides the requested encoding. A windows-1252 request on input starting EF BB BF
  // decodes UTF-8 from byte 3.
  if (const auto bom = sniff_bom(bytes)) {
    encoding = bom->first;
    bytes = bytes.subspan(bom->second);
  }
  return decode_bytes(encoding, bytes, out, stop_at_error);
}

// Uses decode_bytes with its default error policy and drops its error flag.
std::string decode_lossy(Encoding encoding, std::span<const std::uint8_t> bytes) {
  std::string out;
  decode_bytes(encoding, bytes, out);
  return out;
}

// When decoding `raw` as UTF-8 gives at least one character and fewer than
// one U+FFFD in a hundred, the size of that decoding. Counted without building
// the text; since there are never more characters than bytes, the count stops
// as soon as the replacements reach a hundredth of the bytes.
std::optional<std::size_t> mostly_utf8(std::string_view raw) {
  // chars counts the lead bytes of decoded characters, and size is the byte length of the lossy
  // output. Each invalid subpart adds one character, one replacement and three bytes.
  std::size_t chars = 0, replacements = 0, size = 0;
  const auto count_valid = [&](std::string_view valid) {
    for (std::size_t i = 0; i < valid.size(); ++i) {
      const auto c = static_cast<unsigned char>(valid[i]);
      if ((c & 0xC0) != 0x80) ++chars;
      // A U+FFFD already present in valid text also counts as a replacement.
      if (c == 0xEF && valid.substr(i, 3) == "\xEF\xBF\xBD") ++replacements;
    }
    size += valid.size();
  };
  std::string_view rest = raw;
  for (;;) {
    const auto error = base_utils::utf8_error(rest);
    if (!error) {
      count_valid(rest);
      break;
    }
    count_valid(rest.substr(0, error->valid_up_to));
    ++chars;
    ++replacements;
    size += 3;
    // Example: with 250 input bytes, the third replacement gives 300 >= 250 and the input is
    // rejected without scanning further.
    if (replacements * 100 >= raw.size()) return std::nullopt;
    // A missing error_len means a truncated sequence at the end: one replacement, then stop, which
    // matches utf8_lossy_sized.
    if (!error->error_len) break;
    rest.remove_prefix(error->valid_up_to + *error->error_len);
  }
  // Example: 2 replacements among 150 characters is about 0.013, so the input is rejected.
  if (chars == 0 || static_cast<double>(replacements) / static_cast<double>(chars) >= 0.01) return std::nullopt;
  return size;
}

// `raw` with each maximal invalid subpart replaced by U+FFFD, built in one
// allocation of the known `size`.
std::string utf8_lossy_sized(std::string_view raw, std::size_t size) {
  std::string out;
  // size comes from mostly_utf8, which counts the same replacements, so no reallocation happens.
  out.reserve(size);
  while (const auto error = base_utils::utf8_error(raw)) {
    out.append(raw.substr(0, error->valid_up_to));
    out += "\xEF\xBF\xBD";
    // Without error_len the rest of the input is dropped after one replacement.
    raw.remove_prefix(error->error_len ? error->valid_up_to + *error->error_len : raw.size());
  }
  out.append(raw);
  return out;
}

}  // namespace

// kNames is indexed by the Encoding's underlying value, so the order of the names follows the
// order of the enumerator values.
std::string_view encoding_name(Encoding encoding) {
  static constexpr std::string_view kNames[] = {
      "UTF-8", "IBM866", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6",
      "ISO-8859-7", "ISO-8859-8", "ISO-8859-8-I", "ISO-8859-10", "ISO-8859-13", "ISO-8859-14",
      "ISO-8859-15", "ISO-8859-16", "KOI8-R", "KOI8-U", "macintosh", "windows-874",
      "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254",
      "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "GBK",
      "gb18030", "Big5", "EUC-JP", "ISO-2022-JP", "Shift_JIS", "EUC-KR", "replacement",
      "UTF-16BE", "UTF-16LE", "x-user-defined"};
  static_assert(std::size(kNames) == 40);
  return kNames[static_cast<std::size_t>(encoding)];
}

// Matches labels without regard to ASCII case and ignores surrounding whitespace. Example: "
// UTF8\n" becomes "utf8", which gives Utf8. An unknown, empty or over-long label gives nullopt.
std::optional<Encoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  // The longest label, "cseucpkdfmtjapanese", has 19 characters, so 20 bytes covers every entry
  // and bounds the copy into buf.
  if (label.empty() || label.size() > 20) return std::nullopt;
  char buf[20];
  for (std::size_t i = 0; i < label.size(); ++i) buf[i] = base_utils::ascii_lower(label[i]);
  const std::string_view key(buf, label.size());
  // lower_bound depends on kLabels being sorted, which the static_assert checks.
  const auto it = std::ranges::lower_bound(kLabels, key, {}, &Label::label);
  if (it == std::end(kLabels) || it->label != key) return std::nullopt;
  return it->encoding;
}

// Appends to out and returns true if any error occurred. In stop mode out then ends at the first
// error.
bool decode_bytes(Encoding encoding, std::span<const std::uint8_t> bytes, std::string& out,
                  bool stop_at_error) {
  Stream s{bytes.data(), bytes.size(), out, stop_at_error};
  // Adds room for one and a half times the input on top of what out already holds; longer output
  // still grows the string as usual.
  out.reserve(out.size() + bytes.size() + bytes.size() / 2);
  const auto single = [&](SingleByteIndex which) {
    decode_single_byte(s, kEncodingIndexes.single(which));
  };
  switch (encoding) {
    case Encoding::Utf8: decode_utf8(s); break;
    case Encoding::Ibm866: single(SingleByteIndex::Ibm866); break;
    case Encoding::Iso8859_2: single(SingleByteIndex::Iso8859_2); break;
    case Encoding::Iso8859_3: single(SingleByteIndex::Iso8859_3); break;
    case Encoding::Iso8859_4: single(SingleByteIndex::Iso8859_4); break;
    case Encoding::Iso8859_5: single(SingleByteIndex::Iso8859_5); break;
    case Encoding::Iso8859_6: single(SingleByteIndex::Iso8859_6); break;
    case Encoding::Iso8859_7: single(SingleByteIndex::Iso8859_7); break;
    case Encoding::Iso8859_8:
    // ISO-8859-8-I decodes with the same table as ISO-8859-8.
    case Encoding::Iso8859_8I: single(SingleByteIndex::Iso8859_8); break;
    case Encoding::Iso8859_10: single(SingleByteIndex::Iso8859_10); break;
    case Encoding::Iso8859_13: single(SingleByteIndex::Iso8859_13); break;
    case Encoding::Iso8859_14: single(SingleByteIndex::Iso8859_14); break;
    case Encoding::Iso8859_15: single(SingleByteIndex::Iso8859_15); break;
    case Encoding::Iso8859_16: single(SingleByteIndex::Iso8859_16); break;
    case Encoding::Koi8R: single(SingleByteIndex::Koi8R); break;
    case Encoding::Koi8U: single(SingleByteIndex::Koi8U); break;
    case Encoding::Macintosh: single(SingleByteIndex::Macintosh); break;
    case Encoding::Windows874: single(SingleByteIndex::Windows874); break;
    case Encoding::Windows1250: single(SingleByteIndex::Windows1250); break;
    case Encoding::Windows1251: single(SingleByteIndex::Windows1251); break;
    case Encoding::Windows1252: single(SingleByteIndex::Windows1252); break;
    case Encoding::Windows1253: single(SingleByteIndex::Windows1253); break;
    case Encoding::Windows1254: single(SingleByteIndex::Windows1254); break;
    case Encoding::Windows1255: single(SingleByteIndex::Windows1255); break;
    case Encoding::Windows1256: single(SingleByteIndex::Windows1256); break;
    case Encoding::Windows1257: single(SingleByteIndex::Windows1257); break;
    case Encoding::Windows1258: single(SingleByteIndex::Windows1258); break;
    case Encoding::XMacCyrillic: single(SingleByteIndex::XMacCyrillic); break;
    case Encoding::Gbk:
    // GBK is decoded by the gb18030 decoder, including its four-byte forms.
    case Encoding::Gb18030: decode_gb18030(s); break;
    case Encoding::Big5: decode_big5(s); break;
    case Encoding::EucJp: decode_euc_jp(s); break;
    case Encoding::Iso2022Jp: decode_iso_2022_jp(s); break;
    case Encoding::ShiftJis: decode_shift_jis(s); break;
    case Encoding::EucKr: decode_euc_kr(s); break;
    case Encoding::Replacement: decode_replacement(s); break;
    case Encoding::Utf16Be: decode_utf16(s, true); break;
    case Encoding::Utf16Le: decode_utf16(s, false); break;
    case Encoding::XUserDefined: decode_x_user_defined(s); break;
  }
  return s.had_error;
}

// A byte-order mark, including the two four-byte UTF-32 marks, means text. Otherwise a NUL in the
// first 1024 bytes, or a PDF or PNG signature at the start, means binary.
bool looks_binary(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, {0xEF, 0xBB, 0xBF}) || starts_with(bytes, {0x00, 0x00, 0xFE, 0xFF}) ||
      starts_with(bytes, {0xFF, 0xFE, 0x00, 0x00}) || starts_with(bytes, {0xFE, 0xFF}) ||
      starts_with(bytes, {0xFF, 0xFE}))
    return false;
  const std::size_t head = std::min<std::size_t>(bytes.size(), 1024);
  // The head != 0 guard keeps memchr from being called on the data pointer of an empty span.
  if (head != 0 && std::memchr(bytes.data(), 0, head) != nullptr) return true;
  return starts_with(bytes, {'%', 'P', 'D', 'F'}) || starts_with(bytes, {0x89, 0x50, 0x4E, 0x47});
}

// Returns a charset name and the decoded text. Empty input is "utf-8" with no text, and binary
// input is "binary" with no text.
DecodedText decode_charset(std::span<const std::uint8_t> bytes, std::optional<std::string_view> label) {
  if (bytes.empty()) return {"utf-8", ""};
  // A known label is used only if its strict decode has no errors. The name returned is the label
  // as given, lowercased.
  if (label && !label->empty()) {
    if (const auto encoding = encoding_for_label(*label)) {
      std::string text;
      if (!decode_sniffed(*encoding, bytes, text, true)) return {base_utils::ascii_lower(*label), std::move(text)};
    }
  }
  if (starts_with(bytes, {0xEF, 0xBB, 0xBF})) {
    std::string text;
    // After the UTF-8 mark, decoding is lossy and reports no failure.
    decode_sniffed(Encoding::Utf8, bytes.subspan(3), text, false);
    return {"utf-8", std::move(text)};
  }
  if (starts_with(bytes, {0xFE, 0xFF})) return {"utf-16be", decode_lossy(Encoding::Utf16Be, bytes.subspan(2))};
  if (starts_with(bytes, {0xFF, 0xFE})) return {"utf-16le", decode_lossy(Encoding::Utf16Le, bytes.subspan(2))};
  // Runs after the two-byte marks, so UTF-16 text with NUL bytes is not taken for binary.
  if (looks_binary(bytes)) return {"binary", ""};
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Fully valid UTF-8 is copied as is.
  if (!base_utils::utf8_error(raw)) return {"utf-8", std::string(raw)};
  // Nearly valid UTF-8, with under one replacement per hundred characters, is repaired rather than
  // read as windows-1252.
  if (const auto size = mostly_utf8(raw)) return {"utf-8", utf8_lossy_sized(raw, *size)};
  // windows-1252 is the same mapping the label table gives "iso-8859-1", and it is reported under
  // that name.
  return {"iso-8859-1", decode_lossy(Encoding::Windows1252, bytes)};
}

}  // namespace dodidod::content_typer
