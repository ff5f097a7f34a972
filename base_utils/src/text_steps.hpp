#pragma once
// The normaliser's steps, shared by the one-shot functions (a whole text at
// once) and TextNormalizerStream (a text that comes in pieces). Internal to
// base_utils.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include "base_utils/byte_scan.hpp"
#include "base_utils/text_normalizer.hpp"
#include "base_utils/utf8.hpp"

namespace dodidod::base_utils::text_steps {

inline constexpr std::string_view kTarget = "dodidod::text_normalizer";

// Bytes that start the only characters some pass changes; text between them
// is copied as a whole.
// TYPOGRAPHIC_MAP: tab, CR, U+00A0 (C2), U+2010..U+2026 (E2), U+FB00..U+FB06 (EF).
inline constexpr auto find_typographic = find_any_of<0x09, 0x0D, 0xC2, 0xE2, 0xEF>;
// windows-1252 / Latin-1 characters of 0x80..0xFF: U+0080..U+00FF (C2, C3),
// U+0152..U+0192 (C5, C6), U+02C6 and U+02DC (CB), U+2013..U+2122 (E2).
inline constexpr auto find_cp1252 = find_any_of<0xC2, 0xC3, 0xC5, 0xC6, 0xCB, 0xE2>;
// A pass of decode_escapes_once changes only backslashes and U+0080..U+00FF.
inline constexpr auto find_escape_or_latin1 = find_any_of<'\\', 0xC2, 0xC3>;

// The normalising steps work on either a std::string or a byte vector, so a
// caller that needs the result as bytes gets the buffer itself, not a copy.
template <class Buf>
std::string_view view_of(const Buf& buf) {
  return {reinterpret_cast<const char*>(buf.data()), buf.size()};
}
template <class Buf>
char* chars_of(Buf& buf) {
  return reinterpret_cast<char*>(buf.data());
}
template <class Buf>
void append_to(Buf& buf, std::string_view text) {
  buf.insert(buf.end(), text.begin(), text.end());
}
template <class Buf>
Buf buffer_from(std::string_view text) {
  return Buf(text.begin(), text.end());
}
template <class Buf>
Buf buffer_from(std::string&& text) {
  if constexpr (std::is_same_v<Buf, std::string>) {
    return std::move(text);
  } else {
    return Buf(text.begin(), text.end());
  }
}

// TYPOGRAPHIC_MAP applied to valid UTF-8 `text`, appended to `out`.
template <class Buf>
void append_typography(std::string_view text, Buf& out) {
  std::size_t i = find_typographic(text, 0);
  append_to(out, text.substr(0, i));
  while (i < text.size()) {
    const Utf8Char ch = utf8_decode(text, i);
    if (auto rep = typographic_replacement(ch.cp)) {
      append_to(out, *rep);
    } else {
      append_to(out, text.substr(i, ch.len));
    }
    i += ch.len;
    const std::size_t next = find_typographic(text, i);
    append_to(out, text.substr(i, next - i));
    i = next;
  }
}

// Applies TYPOGRAPHIC_MAP; `buf` is valid UTF-8.
template <class Buf>
void replace_typography(Buf& buf) {
  const std::string_view text = view_of(buf);
  if (find_typographic(text, 0) == text.size()) return;
  Buf out;
  out.reserve(text.size() + text.size() / 8);
  append_typography(text, out);
  buf = std::move(out);
}

inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "/([a-zA-Z])_([a-zA-Z])" -> "$1$2", leftmost first, without overlap. The
// text only shrinks, so it is rewritten in place.
template <class Buf>
void remove_slash_underscore(Buf& buf) {
  const std::string_view view = view_of(buf);
  char* text = chars_of(buf);
  const std::size_t n = view.size();
  std::size_t read = view.find('/');
  if (read == std::string::npos) return;
  std::size_t write = read;
  while (read < n) {
    if (text[read] == '/' && read + 3 < n && is_ascii_letter(text[read + 1]) && text[read + 2] == '_' &&
        is_ascii_letter(text[read + 3])) {
      text[write++] = text[read + 1];
      text[write++] = text[read + 3];
      read += 4;
      continue;
    }
    // Copy up to and including the next slash candidate.
    std::size_t next = view.find('/', read + 1);
    if (next == std::string::npos) next = n;
    if (write != read) std::memmove(text + write, text + read, next - read);
    write += next - read;
    read = next;
  }
  buf.resize(write);
}

// Whether the quick check proves the text NFC without asking ICU to walk it.
// Characters below U+0300 (lead bytes below 0xCC) never need a look.
bool surely_nfc(std::string_view text);

// The NFC form of `text`, or nothing when it is in NFC already.
std::optional<std::string> nfc_if_changed(std::string_view text);

template <class Buf>
Buf to_nfc(Buf buf) {
  auto changed = nfc_if_changed(view_of(buf));
  if (!changed) return buf;
  return buffer_from<Buf>(std::move(*changed));
}

// Whether NFC never joins the character `c` to what comes before it: text
// may be normalised in two parts cut before it.
bool nfc_boundary_before(char32_t c);

// The lines of `lines` split at LF, each without its trailing whitespace, to
// `keep(line, first)` in order; the lines after the first are to be joined
// with LF.
template <class Keep>
void for_each_trimmed_line(std::string_view lines, Keep&& keep) {
  for (std::size_t start = 0; start <= lines.size();) {
    std::size_t nl = lines.find('\n', start);
    if (nl == std::string_view::npos) nl = lines.size();
    keep(trim_unicode_whitespace_end(lines.substr(start, nl - start)), start == 0);
    start = nl + 1;
  }
}

// What trimming keeps of `text`: its trimmed lines once the whole text has
// lost its leading and trailing whitespace (which is what trimming the lines
// first and the whole text after leaves).
template <class Keep>
void for_each_kept_line(std::string_view text, Keep&& keep) {
  for_each_trimmed_line(trim_unicode_whitespace(text), keep);
}

// The kept lines joined with LF. Only removes bytes, so the text is rewritten
// in place: every line is written at or before where it was read.
template <class Buf>
void trim_lines(Buf& buf) {
  char* text = chars_of(buf);
  std::size_t write = 0;
  for_each_kept_line(view_of(buf), [&](std::string_view line, bool first) {
    if (!first) text[write++] = '\n';
    if (!line.empty()) std::memmove(text + write, line.data(), line.size());
    write += line.size();
  });
  buf.resize(write);
}

// Nothing to unescape, and nothing the normalising passes change but the
// blanks trim_lines() takes away.
inline bool is_plain_ascii(std::string_view text) {
  return find_non_ascii_or_any_of<'\\', '\t', '\r', '/'>(text, 0) == text.size();
}

// Where one pass of decode_escapes_once writes. Characters U+0080..U+00FF
// become single bytes, which gather in a run; a run is settled (invalid
// subparts to U+FFFD, valid sequences kept) as soon as anything else is
// written. Whatever surrounds a run is whole characters, which never continue
// a sequence of the run, so settling runs one at a time equals decoding the
// whole output at once. A run the input's end leaves open may go on in the
// next piece of a text: pause() settles all but the bytes of the character it
// has begun, which it hands back to begin the next piece's output with.
class PassOutput {
 public:
  PassOutput(std::string& out, std::string_view carried) : out_(out) {
    if (carried.empty()) return;
    run_ = out_.size();
    out_.append(carried);
  }

  void text(std::string_view s) {
    if (s.empty()) return;
    settle();
    out_.append(s);
  }
  void ascii(char c) {
    settle();
    out_ += c;
  }
  // U+0000..U+00FF as the byte of their value, other characters as UTF-8.
  void character(char32_t c) {
    if (c < 0x80 || c > 0xFF) {
      settle();
      utf8_append(out_, c);
      return;
    }
    if (run_ == std::string::npos) run_ = out_.size();
    out_ += static_cast<char>(static_cast<unsigned char>(c));
  }
  void finish() { settle(); }
  std::string pause() {
    if (run_ == std::string::npos) return {};
    const std::size_t tail = utf8_incomplete_tail(std::string_view(out_).substr(run_));
    std::string carried = out_.substr(out_.size() - tail);
    out_.resize(out_.size() - tail);
    settle();
    return carried;
  }

 private:
  void settle() {
    if (run_ == std::string::npos) return;
    const std::string_view run = std::string_view(out_).substr(run_);
    if (utf8_error(run)) {
      std::string fixed = utf8_lossy(run);
      out_.resize(run_);
      out_ += fixed;
    }
    run_ = std::string::npos;
  }

  std::string& out_;
  std::size_t run_ = std::string::npos;
};

// One pass of decode_escapes_once over valid UTF-8, read from `text` into
// `out`. Returns the bytes read: all of them, unless `last` is false and an
// escape begun near the end goes on past it (its backslash's offset).
std::size_t scan_escapes(std::string_view text, bool last, PassOutput& out);

// One pass over a text given in pieces (valid UTF-8, each cut between
// characters): the output of all pieces together is that of the text whole.
class EscapePass {
 public:
  // Appends to `out` what the pass writes for `piece`, as far as what comes
  // later cannot change it; `last`: the piece ends the text.
  void push(std::string_view piece, bool last, std::string& out);
  // Holds nothing back.
  bool idle() const { return open_.empty() && carried_.empty(); }

 private:
  std::string open_;     // an escape begun and not ended: its backslash and what follows
  std::string carried_;  // bytes of a character the pass's output has begun
};

}  // namespace dodidod::base_utils::text_steps
