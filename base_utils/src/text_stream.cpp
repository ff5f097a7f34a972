#include "base_utils/text_stream.hpp"

#include <array>
#include <exception>
#include <string>
#include <utility>

#include "base_utils/log.hpp"
#include "base_utils/text_normalizer.hpp"
#include "base_utils/utf8.hpp"
#include "text_steps.hpp"

DODIDOD_LOG_MODULE("base_utils::text_normalizer")

namespace dodidod::base_utils {

using namespace text_steps;

namespace {

// decode_all_escapes() runs at most this many passes; a pass that changes
// nothing changes nothing again, so the result is always that of ten.
constexpr std::size_t kPasses = 10;
// Room a pass's output may need past its input's length: what a piece
// before it held back, U+FFFD in place of shorter invalid bytes.
constexpr std::size_t kEscapeSlack = 64;

// The offset where the last character of valid UTF-8 `text` begins.
std::size_t last_char_start(std::string_view text, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

// The steps of the normal form, each on the output of the one before, each
// holding back what later text may still change.
struct TextNormalizerStream::Steps {
  // -- decode_all_escapes: ten passes, each a stream of its own (made when
  // text other than plain ASCII first comes) --
  struct Passes {
    std::array<EscapePass, kPasses> pass;
    std::array<std::string, kPasses> out;
  };
  std::unique_ptr<Passes> passes;
  std::uint64_t decoded = 0;

  // -- the encoding repair --
  enum class Repair { Watching, Holding, Off };
  Repair repair = Repair::Watching;
  std::uint64_t repair_seen = 0;  // decoded bytes, against kEncodingRepairLimit
  bool last_in_run = false;       // the last character seen is one the repair reads as a byte
  std::string repair_held;        // from the start of a run the repair may rewrite

  // -- typography, "/a_b" --
  std::string typography_out;
  std::string slash_held;  // a slash among the last three bytes and what follows it
  std::string slash_work;

  // -- NFC --
  std::string nfc_held;  // from the last character NFC never joins to what precedes it
  std::string nfc_work;

  // -- lines and the text's ends --
  bool started = false;        // a character other than whitespace has been given out
  std::uint64_t held_lfs = 0;  // whitespace since the last such character: its line feeds,
  std::vector<std::pair<char32_t, std::uint64_t>> held_blanks;  // and the runs of blanks after the last of them

  std::vector<std::uint8_t>* out = nullptr;

  bool decode_idle() const {
    if (!passes) return true;
    for (const EscapePass& pass : passes->pass)
      if (!pass.idle()) return false;
    return true;
  }

  void push(std::string_view piece) {
    // Plain ASCII goes through every step up to NFC as it is when none of
    // them holds anything back.
    if (repair != Repair::Holding && slash_held.empty() && is_plain_ascii(piece) && decode_idle()) {
      decoded += piece.size();
      count_for_repair(piece.size());
      if (piece.empty()) return;
      last_in_run = false;
      // ASCII is in NFC, and NFC joins nothing to an ASCII character: what
      // waited goes on its own, and all of the piece but its last character.
      emit_nfc(nfc_held);
      nfc_held.assign(piece.substr(piece.size() - 1));
      lines_push(piece.substr(0, piece.size() - 1));
      return;
    }
    decode_push(piece, false);
  }

  void finish() {
    decode_push({}, true);
    repair_finish();
    slash_finish();
    nfc_finish();
    // The whitespace the text ends with goes.
    held_lfs = 0;
    held_blanks.clear();
  }

  // With no pass holding anything, a character that is neither a backslash
  // nor one of U+0080..U+00FF goes through every pass as it is: the steps
  // after them see it next. A character NFC never joins to what precedes it
  // lets go of what waits for NFC; one that is no whitespace, of the
  // whitespace held (it then begins a line, or goes on one).
  bool settle_before(std::string_view next) {
    if (next.empty() || repair == Repair::Holding || !slash_held.empty() || !decode_idle()) return false;
    char32_t c = utf8_decode(next, 0).cp;
    if (c == '\\' || (c >= 0x80 && c <= 0xFF)) return false;
    if (auto replacement = typographic_replacement(c)) c = static_cast<unsigned char>((*replacement)[0]);
    if (!nfc_boundary_before(c)) return false;
    nfc_finish();
    // Before the text's first other character, whitespace still goes (a
    // stream after a free cut would keep it): the text's start waits.
    if (is_unicode_whitespace(c)) return started && held_lfs == 0 && held_blanks.empty();
    give_held_whitespace();
    return true;
  }

  void decode_push(std::string_view piece, bool last) {
    std::string_view text = piece;
    if (!passes) {
      // Passes that were never given anything hold nothing.
      if (find_escape_or_latin1(text, 0) == text.size()) {
        decoded += text.size();
        return repair_push(text);
      }
      passes = std::make_unique<Passes>();
    }
    // `text` is known to come out of an idle pass as it went in.
    bool unchanged = false;
    for (std::size_t k = 0; k < kPasses; ++k) {
      EscapePass& pass = passes->pass[k];
      const bool idle = pass.idle();
      if (idle && (unchanged || find_escape_or_latin1(text, 0) == text.size())) {
        unchanged = true;
        continue;
      }
      std::string& written = passes->out[k];
      written.clear();
      written.reserve(text.size() + kEscapeSlack);
      pass.push(text, last, written);
      if (idle && pass.idle() && written == text) {
        unchanged = true;
        continue;
      }
      unchanged = false;
      text = written;
    }
    decoded += text.size();
    repair_push(text);
  }

  void count_for_repair(std::size_t size) {
    repair_seen += size;
    if (repair == Repair::Watching && repair_seen > kEncodingRepairLimit) repair = Repair::Off;
  }

  // Only a run whose bytes form UTF-8 is rewritten, and such a run begins
  // with the lead byte of a character, U+00C2..U+00F4: text goes on as it is
  // up to where such a run begins, and from there waits until the repair is
  // known to apply (the text ends within the limit) or not (it passes it).
  void repair_push(std::string_view text) {
    if (repair == Repair::Off) return typography_push(text);
    repair_seen += text.size();
    if (repair_seen > kEncodingRepairLimit) {
      repair = Repair::Off;
      if (!repair_held.empty()) {
        const std::string held = std::exchange(repair_held, {});
        typography_push(held);
      }
      return typography_push(text);
    }
    if (repair == Repair::Holding) {
      repair_held.append(text);
      return;
    }
    // The end of the last character of a run seen, as an offset into `text`.
    std::size_t run_end = last_in_run ? 0 : std::string_view::npos;
    for (std::size_t i = find_cp1252(text, 0); i < text.size(); i = find_cp1252(text, i)) {
      const Utf8Char ch = utf8_decode(text, i);
      if (cp1252_byte(ch.cp)) {
        if (run_end != i && ch.cp >= 0xC2 && ch.cp <= 0xF4) {
          typography_push(text.substr(0, i));
          repair_held.assign(text.substr(i));
          repair = Repair::Holding;
          return;
        }
        run_end = i + ch.len;
      }
      i += ch.len;
    }
    if (!text.empty()) last_in_run = run_end == text.size();
    typography_push(text);
  }

  void repair_finish() {
    if (repair != Repair::Holding) return;
    std::string held = std::exchange(repair_held, {});
    try {
      held = repair_mis_decoded_utf8(held);
    } catch (const std::exception& e) {
      DLOG_WARN(kTarget, "Encoding fix skipped for text of {} bytes: {}", repair_seen, e.what());
    }
    typography_push(held);
  }

  void typography_push(std::string_view text) {
    if (find_typographic(text, 0) == text.size()) return slash_push(text);
    typography_out.clear();
    typography_out.reserve(text.size() + text.size() / 8);
    append_typography(text, typography_out);
    slash_push(typography_out);
  }

  // A match of "/a_b" that could end past the text given so far begins with
  // a slash among its last three bytes: from the first such slash on, the
  // text waits. Matches before it end before it (no slash is in a match but
  // its first byte), so they are settled.
  void slash_push(std::string_view text) {
    if (slash_held.empty() && text.find('/') == std::string_view::npos) return nfc_push(text);
    if (!slash_held.empty()) {
      slash_held.append(text);
      slash_work.swap(slash_held);
      slash_held.clear();
      text = slash_work;
    }
    std::size_t cut = text.size();
    for (std::size_t k = text.size() > 3 ? text.size() - 3 : 0; k < text.size(); ++k) {
      if (text[k] == '/') {
        cut = k;
        break;
      }
    }
    slash_held.assign(text.substr(cut));
    const std::string_view settled = text.substr(0, cut);
    if (settled.find('/') == std::string_view::npos) return nfc_push(settled);
    std::string rewritten(settled);
    remove_slash_underscore(rewritten);
    nfc_push(rewritten);
  }

  void slash_finish() {
    // Fewer than four bytes: no match.
    const std::string held = std::exchange(slash_held, {});
    nfc_push(held);
  }

  // NFC joins nothing across a character that has a boundary before it:
  // text up to the last such character is settled; from it on, it waits.
  void nfc_push(std::string_view text) {
    if (text.empty()) return;
    std::size_t cut = text.size();
    for (std::size_t end = text.size(); end > 0;) {
      const std::size_t start = last_char_start(text, end);
      if (nfc_boundary_before(utf8_decode(text, start).cp)) {
        cut = start;
        break;
      }
      end = start;
    }
    if (cut == text.size()) {  // no boundary: all of it may still join what follows
      nfc_held.append(text);
      return;
    }
    if (nfc_boundary_before(utf8_decode(text, 0).cp)) {
      // Nothing in `text` joins what waited: each is normalised apart.
      emit_nfc(nfc_held);
      emit_nfc(text.substr(0, cut));
    } else {
      nfc_work = nfc_held;
      nfc_work.append(text.substr(0, cut));
      emit_nfc(nfc_work);
    }
    nfc_held.assign(text.substr(cut));
  }

  void nfc_finish() {
    const std::string held = std::exchange(nfc_held, {});
    emit_nfc(held);
  }

  void emit_nfc(std::string_view text) {
    if (text.empty()) return;
    if (auto changed = nfc_if_changed(text)) return lines_push(*changed);
    lines_push(text);
  }

  // Whitespace waits until a character other than whitespace follows: then
  // it ends a line (and goes, but for its line feeds) or begins one (and
  // stays). Whitespace the text begins with goes, and so does whitespace it
  // ends with (finish()).
  void lines_push(std::string_view text) {
    const std::string_view kept = trim_unicode_whitespace(text);
    if (kept.empty()) return hold_whitespace(text);
    const auto first = static_cast<std::size_t>(kept.data() - text.data());
    hold_whitespace(text.substr(0, first));
    give_held_whitespace();
    for_each_trimmed_line(kept, [this](std::string_view line, bool first_line) {
      if (!first_line) out->push_back('\n');
      out->insert(out->end(), line.begin(), line.end());
    });
    started = true;
    hold_whitespace(text.substr(first + kept.size()));
  }

  void hold_whitespace(std::string_view text) {
    if (!started) return;  // the text's leading whitespace
    for (std::size_t i = 0; i < text.size();) {
      const Utf8Char ch = utf8_decode(text, i);
      i += ch.len;
      if (ch.cp == '\n') {
        ++held_lfs;
        held_blanks.clear();
      } else if (!held_blanks.empty() && held_blanks.back().first == ch.cp) {
        ++held_blanks.back().second;
      } else {
        held_blanks.emplace_back(ch.cp, 1);
      }
    }
  }

  void give_held_whitespace() {
    out->insert(out->end(), held_lfs, '\n');
    std::string blanks;
    for (const auto& [cp, count] : held_blanks) {
      blanks.clear();
      utf8_append(blanks, cp);
      for (std::uint64_t k = 0; k < count; ++k) out->insert(out->end(), blanks.begin(), blanks.end());
    }
    held_lfs = 0;
    held_blanks.clear();
  }
};

TextNormalizerStream::TextNormalizerStream() : steps_(std::make_unique<Steps>()) {}

TextNormalizerStream::TextNormalizerStream(std::unique_ptr<Steps> steps) : steps_(std::move(steps)) {}

TextNormalizerStream TextNormalizerStream::after_free_cut() {
  auto steps = std::make_unique<Steps>();
  steps->repair = Steps::Repair::Off;
  steps->started = true;
  return TextNormalizerStream(std::move(steps));
}

TextNormalizerStream TextNormalizerStream::without_repair() {
  auto steps = std::make_unique<Steps>();
  steps->repair = Steps::Repair::Off;
  return TextNormalizerStream(std::move(steps));
}

TextNormalizerStream::~TextNormalizerStream() = default;
TextNormalizerStream::TextNormalizerStream(TextNormalizerStream&&) noexcept = default;
TextNormalizerStream& TextNormalizerStream::operator=(TextNormalizerStream&&) noexcept = default;

void TextNormalizerStream::push(std::string_view piece, std::vector<std::uint8_t>& out) {
  steps_->out = &out;
  steps_->push(piece);
  steps_->out = nullptr;
}

void TextNormalizerStream::finish(std::vector<std::uint8_t>& out) {
  steps_->out = &out;
  steps_->finish();
  steps_->out = nullptr;
}

bool TextNormalizerStream::settle_before(std::string_view next, std::vector<std::uint8_t>& out) {
  steps_->out = &out;
  const bool settled = steps_->settle_before(next);
  steps_->out = nullptr;
  return settled;
}

std::uint64_t TextNormalizerStream::decoded_bytes() const { return steps_->decoded; }

bool TextNormalizerStream::repair_off() const { return steps_->repair == Steps::Repair::Off; }

namespace {

// Characters a free cut's window may hold: any that neither escapes, nor
// matches "/a_b", nor reads as a byte (U+0080..U+00FF) in a pass or the
// encoding repair; the passes copy them as they are. Told by their bytes:
// a continuation byte goes with the byte before it.
bool window_byte(const unsigned char* bytes, std::size_t i) {
  const unsigned char b = bytes[i];
  if (b < 0x80) return b != '\\' && b != '/';
  if (b == 0xC2 || b == 0xC3) return false;
  if ((b & 0xC0) != 0x80) return true;
  return i > 0 && bytes[i - 1] != 0xC2 && bytes[i - 1] != 0xC3;
}

bool char_start(unsigned char b) { return (b & 0xC0) != 0x80; }

// A character a cut may follow: no whitespace, so no line ends there.
bool may_end_before_cut(char32_t c) { return !is_unicode_whitespace(c); }

// A character a cut may come before: no whitespace, and one NFC never joins
// to what precedes it (as TYPOGRAPHIC_MAP writes it).
bool may_begin_after_cut(char32_t c) {
  if (is_unicode_whitespace(c)) return false;
  return typographic_replacement(c).has_value() || nfc_boundary_before(c);
}

// Characters before a cut: 50 that the ten passes' escapes may read (five a
// pass) and more, so the text the normal form keeps before the cut ends with
// characters of the text itself.
constexpr std::size_t kCutWindow = 64;
// Places looked at before a cut's window is looked for again further back:
// most fail only for a blank beside them.
constexpr std::size_t kPlaces = 16;

}  // namespace

template <bool kAscii>
std::optional<std::size_t> FreeCuts::last_cut(std::string_view piece, std::string_view next) {
  // ASCII: every byte is a character, and only a backslash and a slash
  // keep it out of a window.
  const auto in_window = [](const unsigned char* bytes, std::size_t i) {
    if constexpr (kAscii) {
      return bytes[i] != '\\' && bytes[i] != '/';
    } else {
      return window_byte(bytes, i);
    }
  };
  const auto starts = [](unsigned char b) { return kAscii || char_start(b); };
  const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  const std::size_t before_piece = plain_before_;
  bool end_open = false;  // a cut may come at the piece's end
  if (!next.empty()) {
    const auto* next_bytes = reinterpret_cast<const unsigned char*>(next.data());
    end_open = window_byte(next_bytes, 0) && may_begin_after_cut(utf8_decode(next, 0).cp);
  }
  std::optional<std::size_t> found;
  // From `end` back: the window characters before it, at most as many as
  // the places to look at and their windows need; then those places, `end`
  // itself too where `end_place` says it is one.
  bool end_place = end_open;
  bool first_walk = true;
  for (std::size_t end = n;;) {
    std::size_t from = end;
    std::size_t walked = 0;
    while (walked < kCutWindow + kPlaces && from > 0 && in_window(bytes, from - 1)) {
      --from;
      if (starts(bytes[from])) ++walked;
    }
    const bool stopped = from > 0 && walked < kCutWindow + kPlaces;  // at a character that is no window one
    const std::size_t before = from == 0 ? before_piece : 0;
    if (first_walk) {
      plain_before_ = stopped ? walked : std::min(before + walked, std::size_t{1} << 20);
      first_walk = false;
    }
    // `count`: the window characters in [from, p), the window p needs.
    std::size_t count = walked;
    std::size_t p = end;
    bool place = end_place;
    while (count + before >= kCutWindow) {
      if (place && p > 0) {
        std::size_t prev = p - 1;
        while (prev > 0 && !starts(bytes[prev])) --prev;
        if (may_end_before_cut(utf8_decode(piece, prev).cp)) {
          found = p;
          break;
        }
      }
      if (p == from) break;
      --p;
      while (p > from && !starts(bytes[p])) --p;
      --count;
      place = may_begin_after_cut(utf8_decode(piece, p).cp);
    }
    if (found || from == 0) break;
    if (stopped) {
      // Before the character that stopped the walk.
      end = from - 1;
      while (end > 0 && !starts(bytes[end])) --end;
      end_place = false;
    } else {
      // Before the places looked at, the last of them not yet.
      if (p == end) break;
      end = p;
      end_place = place;
    }
  }
  return found;
}

std::optional<std::size_t> FreeCuts::last_in(std::string_view piece, std::string_view next, bool ascii) {
  return ascii ? last_cut<true>(piece, next) : last_cut<false>(piece, next);
}

}  // namespace dodidod::base_utils
