#include "base_utils/secret_scrubber.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DODIDOD_SIFT_WIDE 1
#endif

#include <libpq-fe.h>

#include "base_utils/ascii.hpp"
#include "base_utils/credential_names.hpp"
#include "base_utils/fork_watch.hpp"
#include "base_utils/keyword_dsn.hpp"
#include "base_utils/made_once.hpp"
#include "html_entities.hpp"
#include "base_utils/thread_owned.hpp"
#include "base_utils/url_secrets.hpp"
#include "base_utils/utf8.hpp"

namespace dodidod::base_utils {
namespace {

// ---- The canonical reading -------------------------------------------------

// A peer may quote a secret through any writer's escapes, once or more than
// once: JSON's (\" \\ \/ \n, \u in either case, of any character), Python's
// repr (\' \xNN \uXXXX \UXXXXXXXX), percent-encoding in either case and
// XML/HTML entities (&amp; &#38; &#x26;). Instead of listing every form of
// every secret, a text is read again with its escapes undone, as often as
// it holds more, and each reading is matched against the secrets as written
// and as read the same way. A blank and a "+" (form encoding) match each
// other everywhere.

constexpr char fold(char c) { return c == '+' ? ' ' : c; }

std::string folded(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '+', ' ');
  return out;
}

bool may_start_escape(char c) { return c == '%' || c == '\\' || c == '&'; }

// The first byte from `from` on that may start an escape, or the text's size.
std::size_t next_escape_start(std::string_view text, std::size_t from) {
#ifdef __SSE2__
  const __m128i percent = _mm_set1_epi8('%');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i ampersand = _mm_set1_epi8('&');
  for (; from + 16 <= text.size(); from += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(block, percent),
                                      _mm_or_si128(_mm_cmpeq_epi8(block, backslash), _mm_cmpeq_epi8(block, ampersand)));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0)
      return from + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (from < text.size() && !may_start_escape(text[from])) ++from;
  return from;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `digits` hex digits at `at` as a number, or nothing.
std::optional<char32_t> hex_at(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int d = hex_value(text[at + k]);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<char32_t>(d);
  }
  return v;
}

std::span<const HtmlEntity> html_entities() { return {kHtmlEntities, kHtmlEntityCount}; }

// What the named entity stands for, or nothing.
const std::string_view* html_entity(std::string_view name) {
  const auto table = html_entities();
  const auto found = std::lower_bound(table.begin(), table.end(), name,
                                      [](const HtmlEntity& entity, std::string_view n) { return entity.name < n; });
  return found != table.end() && found->name == name ? &found->text : nullptr;
}

// Whether some named entity begins with `prefix`.
bool begins_html_entity(std::string_view prefix) {
  const auto table = html_entities();
  const auto found = std::lower_bound(table.begin(), table.end(), prefix,
                                      [](const HtmlEntity& entity, std::string_view n) { return entity.name < n; });
  return found != table.end() && found->name.starts_with(prefix);
}

// One reading of a text (read_escapes); without `maps`, its text alone.
class Reader {
 public:
  Reader(std::string_view text, Escapes escapes, bool maps = true) : text_(text), escapes_(escapes), maps_(maps) {}

  // The text read once; nothing when it holds no escape this reads.
  std::optional<TextReading> read() {
    std::size_t at = next_escape(0);
    if (at == std::string_view::npos) return std::nullopt;
    out_.text.reserve(text_.size());
    if (maps_) {
      out_.from.reserve(text_.size());
      out_.to.reserve(text_.size());
    }
    std::size_t copied = 0;
    do {
      put_run(copied, at);
      // scratch_ holds what the escape at `at` reads as.
      for (const char c : scratch_) put(c, at, at + escape_length_);
      copied = at + escape_length_;
      at = next_escape(copied);
    } while (at != std::string_view::npos);
    put_run(copied, text_.size());
    return std::move(out_);
  }

 private:
  // Where the next escape from `from` starts (scratch_ and escape_length_
  // then hold what it reads as and its length), or npos.
  std::size_t next_escape(std::size_t from) {
    for (std::size_t at = next_escape_start(text_, from); at < text_.size();
         at = next_escape_start(text_, at + 1)) {
      // Raw bytes before it end a character begun by "\x" escapes.
      if (at > from) pending_ = 0;
      scratch_.clear();
      escape_length_ = escape_at(at, scratch_);
      if (escape_length_ > 0) return at;
      from = at;
      pending_ = 0;
    }
    return std::string_view::npos;
  }

  void put(char c, std::size_t from, std::size_t to) {
    out_.text += c;
    if (!maps_) return;
    out_.from.push_back(static_cast<std::uint32_t>(from));
    out_.to.push_back(static_cast<std::uint32_t>(to));
  }

  // The bytes [begin, end) as they stand.
  void put_run(std::size_t begin, std::size_t end) {
    out_.text.append(text_.substr(begin, end - begin));
    if (!maps_) return;
    for (std::size_t k = begin; k < end; ++k) {
      out_.from.push_back(static_cast<std::uint32_t>(k));
      out_.to.push_back(static_cast<std::uint32_t>(k + 1));
    }
  }

  // The length of the escape at `at` (its bytes appended to `out`), or 0.
  std::size_t escape_at(std::size_t at, std::string& out) {
    const char c = text_[at];
    if (escapes_ == Escapes::Json && c != '\\') return 0;
    if (c == '%') {
      const auto byte = hex_at(text_, at + 1, 2);
      if (!byte) return 0;
      pending_ = 0;
      out += static_cast<char>(*byte);
      return 3;
    }
    if (c == '&') return entity_at(at, out);
    return backslash_at(at, out);
  }

  std::size_t backslash_at(std::size_t at, std::string& out) {
    if (at + 1 >= text_.size()) return 0;
    const char e = text_[at + 1];
    const char* simple = nullptr;
    switch (e) {
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case '\'': simple = escapes_ == Escapes::Json ? nullptr : "'"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      default: break;
    }
    if (simple != nullptr) {
      pending_ = 0;
      out += simple;
      return 2;
    }
    if (escapes_ == Escapes::Json && e != 'u') return 0;
    if (e == 'x') {
      const auto byte = hex_at(text_, at + 2, 2);
      if (!byte) return 0;
      put_x_byte(static_cast<unsigned char>(*byte), out);
      return 4;
    }
    if (e == 'U') {
      const auto cp = hex_at(text_, at + 2, 8);
      if (!cp || *cp > 0x10FFFF) return 0;
      pending_ = 0;
      utf8_append(out, *cp);
      return 10;
    }
    if (e != 'u') return 0;
    const auto unit = hex_at(text_, at + 2, 4);
    if (!unit) return 0;
    std::size_t length = 6;
    char32_t cp = *unit;
    if (cp >= 0xD800 && cp < 0xDC00 && at + 7 < text_.size() && text_[at + 6] == '\\' && text_[at + 7] == 'u') {
      if (const auto low = hex_at(text_, at + 8, 4); low && *low >= 0xDC00 && *low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        length = 12;
      }
    }
    pending_ = 0;
    utf8_append(out, cp);
    return length;
  }

  // "\xNN" is a byte in the repr of bytes, and U+00NN in the repr of a str
  // (which escapes only controls, U+0080 to U+00A0 and U+00AD, never a lead
  // byte): a byte that continues a character begun by "\x" escapes is the
  // one, any other continuation byte the other.
  void put_x_byte(unsigned char byte, std::string& out) {
    if (byte >= 0x80 && byte < 0xC0 && pending_ == 0) {
      utf8_append(out, byte);
      return;
    }
    out += static_cast<char>(byte);
    if (byte >= 0xC0) {
      pending_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
    } else if (pending_ > 0) {
      --pending_;
    }
  }

  // HTML5's named entities (XML's five among them) and numeric ones,
  // decimal or hex.
  std::size_t entity_at(std::size_t at, std::string& out) {
    // A ";" further than the longest entity ends none: looked for no further.
    const std::size_t end = text_.substr(0, std::min(text_.size(), at + kLongestHtmlEntity + 2)).find(';', at + 1);
    if (end == std::string_view::npos) return 0;
    const std::string_view name = text_.substr(at + 1, end - at - 1);
    if (name.empty()) return 0;
    if (name[0] != '#') {
      const std::string_view* text = html_entity(name);
      if (text == nullptr) return 0;
      pending_ = 0;
      out += *text;
      return end - at + 1;
    }
    char32_t cp = 0;
    if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty() || digits.size() > 7) return 0;
      for (const char d : digits) {
        const int v = hex ? hex_value(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
        if (v < 0) return 0;
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
      }
      if (cp > 0x10FFFF) return 0;
    } else {
      return 0;
    }
    pending_ = 0;
    utf8_append(out, cp);
    return end - at + 1;
  }

  std::string_view text_;
  Escapes escapes_;
  bool maps_;
  TextReading out_;
  std::string scratch_;
  std::size_t escape_length_ = 0;
  // Continuation bytes still owed to a character begun by "\x" escapes.
  int pending_ = 0;
};

std::optional<TextReading> read_once(std::string_view text) { return Reader(text, Escapes::All).read(); }

// `inner` read from `outer.text`, mapped to the text `outer` was read from.
void map_through(const TextReading& outer, TextReading& inner) {
  for (std::size_t i = 0; i < inner.text.size(); ++i) {
    inner.from[i] = outer.from[inner.from[i]];
    inner.to[i] = outer.to[inner.to[i] - 1];
  }
}

// How many readings a text gets at most: JSON escaped twice inside a
// percent-encoded value is three; a fourth is for entities around them.
constexpr int kReadings = 4;

// Calls `visit` with each reading of the text after the first (the text as
// it stands), each mapped to the text.
template <typename Visit>
void for_each_reading(std::string_view text, Visit&& visit) {
  std::optional<TextReading> reading = read_once(text);
  for (int k = 0; reading && k < kReadings; ++k) {
    visit(*reading);
    std::optional<TextReading> next = read_once(reading->text);
    if (next) map_through(*reading, *next);
    reading = std::move(next);
  }
}

// Whether any reading of the text after the first holds what `holds` finds:
// the readings' texts alone, which cost far less than their maps.
template <typename Holds>
bool any_reading_holds(std::string_view text, Holds&& holds) {
  std::optional<TextReading> reading = Reader(text, Escapes::All, false).read();
  for (int k = 0; reading && k < kReadings; ++k) {
    if (holds(reading->text)) return true;
    reading = Reader(reading->text, Escapes::All, false).read();
  }
  return false;
}

// Whether `tail` (from an escape's first byte on) could be the start of an
// escape this reads, without finishing one: "%", "%4", "\\", "\\u00", "&",
// "&#3", "&am".
bool begins_escape(std::string_view tail) {
  const auto all = [](std::string_view text, auto&& is) { return std::all_of(text.begin(), text.end(), is); };
  const auto is_hex = [](char c) { return hex_value(c) >= 0; };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::string_view rest = tail.substr(1);
  switch (tail[0]) {
    case '%':
      return rest.size() < 2 && all(rest, is_hex);
    case '\\': {
      if (rest.empty()) return true;
      const std::size_t digits = rest[0] == 'u' ? 4 : rest[0] == 'U' ? 8 : rest[0] == 'x' ? 2 : 0;
      return digits > 0 && rest.size() - 1 < digits && all(rest.substr(1), is_hex);
    }
    case '&': {
      if (rest.empty()) return true;
      if (rest[0] == '#') {
        const std::string_view number = rest.substr(1);
        if (!number.empty() && (number[0] == 'x' || number[0] == 'X'))
          return number.size() <= 7 && all(number.substr(1), is_hex);
        return number.size() <= 7 && all(number, is_digit);
      }
      return begins_html_entity(rest);
    }
    default:
      return false;
  }
}

// The length of the longest end of a text that begins an escape without
// finishing one, or 0.
std::size_t escape_tail(std::string_view text) {
  constexpr std::size_t kLongestUnfinished = kLongestHtmlEntity + 1;  // "&" and a name cut before its ";"
  for (std::size_t at = text.size() > kLongestUnfinished ? text.size() - kLongestUnfinished : 0; at < text.size();
       ++at)
    if (may_start_escape(text[at]) && begins_escape(text.substr(at))) return text.size() - at;
  return 0;
}

// A form as matched. A reading may read the last bytes of a secret into an
// escape with what follows it ("50%" before "ef" reads as "50\xef"): such a
// secret is matched also without them (`cut`), and a match of that form
// hides the escape after it too.
struct Form {
  std::string bytes;
  bool cut = false;
};

// A secret as it is matched: as written and as read with its own escapes
// undone, blanks and "+" alike.
void add_forms(std::vector<Form>& forms, std::string_view secret) {
  const auto add = [&](std::string_view form) {
    forms.push_back({folded(form), false});
    const std::size_t tail = escape_tail(form);
    if (tail > 0 && form.size() - tail >= kMinKnownSecret)
      forms.push_back({folded(form.substr(0, form.size() - tail)), true});
  };
  add(secret);
  std::string read(secret);
  for (int k = 0; k < kReadings; ++k) {
    std::optional<TextReading> next = read_once(read);
    if (!next) break;
    read = std::move(next->text);
  }
  // A secret that reads as a byte or two ("&amp;") would hide every such
  // byte; as written it is still matched.
  if (read.size() >= kMinKnownSecret && read != secret) add(read);
}

// ---- One matcher for every form of every known secret ----------------------

// Aho-Corasick over bytes: one pass over a text finds, at each position, the
// longest known form that ends there, and the longest cut form.
class Matcher {
 public:
  explicit Matcher(std::vector<Form> forms) {
    std::sort(forms.begin(), forms.end(), [](const Form& a, const Form& b) { return a.bytes < b.bytes; });
    std::vector<std::string> patterns;
    for (const Form& form : forms)
      if (patterns.empty() || patterns.back() != form.bytes) patterns.push_back(form.bytes);
    std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> children(1);
    std::vector<std::uint32_t> depth(1, 0);
    out_.assign(1, 0);
    cut_out_.assign(1, 0);
    std::vector<std::array<char, 3>> triples;
    std::vector<std::uint32_t> terminals;  // each pattern's last node
    for (const std::string& pattern : patterns) {
      if (pattern.empty()) {
        terminals.push_back(0);
        continue;
      }
      // The sifts read a text as it stands: a blank of a form's first bytes
      // may stand there as a "+".
      const std::size_t head = std::min<std::size_t>(pattern.size(), 3);
      for (unsigned spelling = 0; spelling < (1u << head); ++spelling) {
        std::array<char, 3> bytes{};
        bool valid = true;
        for (std::size_t k = 0; k < head; ++k) {
          const bool plus = (spelling >> k & 1u) != 0;
          valid = valid && (!plus || pattern[k] == ' ');
          bytes[k] = plus ? '+' : pattern[k];
        }
        if (!valid) continue;
        if (head >= 2 && !starts_[pair_index(bytes[0], bytes[1])]) {
          starts_[pair_index(bytes[0], bytes[1])] = true;
          pairs_.emplace_back(bytes[0], bytes[1]);
        }
        if (head >= 3 && std::find(triples.begin(), triples.end(), bytes) == triples.end()) triples.push_back(bytes);
        first_bytes_[static_cast<unsigned char>(bytes[0])] = true;
      }
      std::uint32_t node = 0;
      for (const char ch : pattern) {
        const auto c = static_cast<unsigned char>(ch);
        auto& edges = children[node];
        auto found = std::find_if(edges.begin(), edges.end(), [&](const auto& e) { return e.first == c; });
        if (found != edges.end()) {
          node = found->second;
          continue;
        }
        const auto next = static_cast<std::uint32_t>(children.size());
        edges.emplace_back(c, next);
        children.emplace_back();
        depth.push_back(depth[node] + 1);
        out_.push_back(0);
        cut_out_.push_back(0);
        node = next;
      }
      terminals.push_back(node);
    }
    // A text that is a form and a cut form is both.
    for (const Form& form : forms) {
      const std::uint32_t node =
          terminals[std::lower_bound(patterns.begin(), patterns.end(), form.bytes) - patterns.begin()];
      (form.cut ? cut_out_ : out_)[node] = depth[node];
    }
    // Flat, sorted edges; the root's as a full table.
    const std::size_t count = children.size();
    edge_begin_.assign(count + 1, 0);
    for (std::size_t n = 0; n < count; ++n) {
      auto& edges = children[n];
      std::sort(edges.begin(), edges.end());
      edge_begin_[n + 1] = edge_begin_[n] + static_cast<std::uint32_t>(edges.size());
      for (const auto& [c, to] : edges) {
        edge_byte_.push_back(c);
        edge_to_.push_back(to);
      }
    }
    root_.fill(0);
    for (const auto& [c, to] : children[0]) root_[c] = to;
    for (std::size_t c = 0; c < 256; ++c)
      if (first_bytes_[c]) firsts_.push_back(static_cast<char>(c));
#ifdef __SSE2__
    for (std::size_t k = 0; k < std::min(firsts_.size(), kVectorFirsts); ++k) firsts_v_[k] = _mm_set1_epi8(firsts_[k]);
    for (std::size_t k = 0; k < std::min(pairs_.size(), kVectorFirsts); ++k) {
      pair_firsts_[k] = _mm_set1_epi8(pairs_[k].first);
      pair_seconds_[k] = _mm_set1_epi8(pairs_[k].second);
    }
    // Every form is three bytes or more, so its first three bytes sift
    // texts finer than two ("Number" holds "be" but not "ben"); with too many
    // of them, the first two bytes with any third.
    const bool short_form = std::any_of(patterns.begin(), patterns.end(), [](const std::string& p) {
      return !p.empty() && p.size() < 3;
    });
    by_triples_ = !short_form && triples.size() <= kVectorFirsts;
    if (by_triples_) {
      sift_count_ = triples.size();
      for (std::size_t k = 0; k < sift_count_; ++k) {
        std::copy(triples[k].begin(), triples[k].end(), sift_bytes_[k]);
        sift_[k][0] = _mm_set1_epi8(triples[k][0]);
        sift_[k][1] = _mm_set1_epi8(triples[k][1]);
        sift_[k][2] = _mm_set1_epi8(triples[k][2]);
        sift_any_third_[k] = _mm_setzero_si128();
      }
    } else if (pairs_.size() <= kVectorFirsts && !std::any_of(patterns.begin(), patterns.end(), [](const std::string& p) {
                 return p.size() == 1;
               })) {
      sift_count_ = pairs_.size();
      for (std::size_t k = 0; k < sift_count_; ++k) {
        sift_bytes_[k][0] = pairs_[k].first;
        sift_bytes_[k][1] = pairs_[k].second;
        sift_[k][0] = pair_firsts_[k];
        sift_[k][1] = pair_seconds_[k];
        sift_[k][2] = _mm_setzero_si128();
        sift_any_third_[k] = _mm_set1_epi8(-1);
      }
    } else {
      sift_count_ = kNoSift;
    }
#ifdef DODIDOD_SIFT_WIDE
    __builtin_cpu_init();
    wide_ = __builtin_cpu_supports("avx2") != 0;
#endif
    if (sift_count_ != kNoSift) sifter_ = pick_sift(std::make_index_sequence<kVectorFirsts + 1>());
#ifdef DODIDOD_SIFT_WIDE
    if (wide_ && !short_form) {
      build_nibble_tables(triples);
      sifter_ = sift_by_nibbles;
    }
#endif
#endif
    // Failure links breadth first, each node's longest output folded in.
    fail_.assign(count, 0);
    std::vector<std::uint32_t> queue;
    for (const auto& [c, to] : children[0]) queue.push_back(to);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t node = queue[head];
      for (const auto& [c, to] : children[node]) {
        std::uint32_t f = fail_[node];
        std::optional<std::uint32_t> step;
        while (!(step = child(f, c)) && f != 0) f = fail_[f];
        fail_[to] = step && *step != to ? *step : 0;
        if (out_[to] == 0) out_[to] = out_[fail_[to]];
        if (cut_out_[to] == 0) cut_out_[to] = cut_out_[fail_[to]];
        queue.push_back(to);
      }
    }
  }

  // Each hit as [begin, end) of the text and whether its form is cut, in
  // order of its end (a cut form's after the other's at one end).
  template <typename Hit>
  void scan(std::string_view text, Hit&& hit) const {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (node == 0) {
        // Most of a text starts no form: skip it by its first two bytes.
        i = next_start(text, i);
        if (i + 1 >= text.size()) return;
      }
      const auto c = static_cast<unsigned char>(fold(text[i]));
      if (node == 0) {
        node = root_[c];
      } else {
        std::optional<std::uint32_t> step;
        while (!(step = child(node, c)) && node != 0) node = fail_[node];
        node = step ? *step : 0;
      }
      if (out_[node] != 0) hit(i + 1 - out_[node], i + 1, false);
      if (cut_out_[node] != 0) hit(i + 1 - cut_out_[node], i + 1, true);
    }
  }

  // False only when the text holds none of what the door acts on: the start
  // of a form, the start of an escape ("%", "\\", "&": another reading) or
  // a "://" (the URL masker). One pass, so a record that holds none pays for
  // one read.
  bool may_act_on(std::string_view text) const { return sifter_(*this, text); }

 private:
  using Sift = bool (*)(const Matcher&, std::string_view);
  // Without a sift every text may hold a form.
  static bool sift_nothing(const Matcher&, std::string_view) { return true; }

#ifdef __SSE2__
  // Where the bytes start an escape: "%", "\\" or "&".
  [[gnu::always_inline]] static __m128i escape_bytes(__m128i bytes) {
    return _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('%')),
                        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')),
                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('&'))));
  }

  // A text of 8 to 16 bytes in one register, zeros after it: two loads that
  // overlap, joined in a register (a copy to the stack would stall the loads
  // that read it).
  [[gnu::always_inline]] static __m128i short_text_bytes(const char* data, std::size_t size) {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, data, 8);
    std::memcpy(&high, data + size - 8, 8);
    high = size > 8 ? high >> (8 * (16 - size)) : 0;
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
  }

  // May_act_on sixteen positions at a time.
  template <std::size_t N>
  [[gnu::always_inline]] bool may_act_on_narrow(std::string_view text) const {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
    for (; i + 18 <= size; i += 16)
      if (block_acts<N>(data + i) != 0) return true;
    if (size >= 18) {
      // The last positions from a load that overlaps the checked ones; its
      // final two bytes, which start no "://" nor a form by three, by hand.
      const std::size_t last = size - 18;
      if (i + 2 < size && (block_acts<N>(data + last) >> (i - last)) != 0) return true;
      return may_start_escape(text[size - 2]) || may_start_escape(text[size - 1]) ||
             (!by_triples_ && starts_[pair_index(text[size - 2], text[size - 1])]);
    }
    if (size >= 8 && size <= 16) {
      const __m128i here = short_text_bytes(data, size);
      return block_acts<N>(here, _mm_srli_si128(here, 1), _mm_srli_si128(here, 2), size) != 0;
    }
    char padded[32] = {};
    std::memcpy(padded, data, size);
    return block_acts<N>(padded, size) != 0;
  }

#ifdef DODIDOD_SIFT_WIDE
  // Thirty-two positions at a time where the processor allows, the forms'
  // bytes held in registers for the whole text.
  template <std::size_t N>
  [[gnu::target("avx2")]] bool may_act_on_wide(std::string_view text) const {
    const char* data = text.data();
    const std::size_t size = text.size();
    if (size < 34) return may_act_on_narrow<N>(text);
    __m256i firsts[N > 0 ? N : 1];
    __m256i seconds[N > 0 ? N : 1];
    for (std::size_t k = 0; k < N; ++k) {
      firsts[k] = _mm256_set1_epi8(sift_bytes_[k][0]);
      seconds[k] = _mm256_set1_epi8(sift_bytes_[k][1]);
    }
    const __m256i slash = _mm256_set1_epi8('/');
    const __m256i colon = _mm256_set1_epi8(':');
    const __m256i percent = _mm256_set1_epi8('%');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i ampersand = _mm256_set1_epi8('&');
    for (std::size_t i = 0;; i += 32) {
      // The last positions from a load that overlaps the checked ones, as
      // in may_act_on_narrow.
      const bool last = i + 34 > size;
      if (last && i + 2 >= size) break;
      const std::size_t at = last ? size - 34 : i;
      const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
      const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + 1));
      const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + 2));
      __m256i acts = _mm256_or_si256(
          _mm256_or_si256(_mm256_cmpeq_epi8(here, percent),
                          _mm256_or_si256(_mm256_cmpeq_epi8(here, backslash), _mm256_cmpeq_epi8(here, ampersand))),
          _mm256_and_si256(_mm256_cmpeq_epi8(here, colon),
                           _mm256_and_si256(_mm256_cmpeq_epi8(next, slash), _mm256_cmpeq_epi8(after, slash))));
      __m256i pairs = _mm256_setzero_si256();
      for (std::size_t k = 0; k < N; ++k)
        pairs = _mm256_or_si256(
            pairs, _mm256_and_si256(_mm256_cmpeq_epi8(here, firsts[k]), _mm256_cmpeq_epi8(next, seconds[k])));
      if (_mm256_movemask_epi8(pairs) != 0) {
        for (std::size_t k = 0; k < N; ++k) {
          const __m256i third = by_triples_ ? _mm256_cmpeq_epi8(after, _mm256_set1_epi8(sift_bytes_[k][2]))
                                            : _mm256_set1_epi8(-1);
          acts = _mm256_or_si256(acts, _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(here, firsts[k]),
                                                                         _mm256_cmpeq_epi8(next, seconds[k])),
                                                        third));
        }
      }
      if ((static_cast<unsigned>(_mm256_movemask_epi8(acts)) >> (i - at)) != 0) return true;
      if (last) break;
    }
    return may_start_escape(text[size - 2]) || may_start_escape(text[size - 1]) ||
           (!by_triples_ && starts_[pair_index(text[size - 2], text[size - 1])]);
  }

#endif

  // The sift for the count of what is sifted by, made a constant, and for
  // the processor: chosen once, so a record pays for one indirect call.
  template <std::size_t N>
  static bool sift_narrow(const Matcher& matcher, std::string_view text) {
    return matcher.may_act_on_narrow<N>(text);
  }

#ifdef DODIDOD_SIFT_WIDE
  template <std::size_t N>
  static bool sift_wide(const Matcher& matcher, std::string_view text) {
    return matcher.may_act_on_wide<N>(text);
  }
#endif

#ifdef DODIDOD_SIFT_WIDE
  // The sift by nibbles: a table for each of the first three bytes of a form
  // and each half of the byte, whose entries have a bit for each group of
  // forms one of whose bytes there has that half. A position may start a form
  // of a group when its three bytes find the group's bit in all six tables:
  // the same few instructions however many forms there are (forms beyond
  // the groups share them, sifting coarser). Three groups are kept: for a
  // "://", and for the bytes that start an escape, "%" and "&" in one (0x25,
  // 0x26: their halves let no other byte through) and "\" in another.
  static constexpr unsigned char kSchemeGroup = 0x80;
  static constexpr unsigned char kPercentGroup = 0x40;
  static constexpr unsigned char kBackslashGroup = 0x20;
  static constexpr std::size_t kFormGroups = 5;

  void build_nibble_tables(const std::vector<std::array<char, 3>>& triples) {
    for (auto& table : nibbles_) table.fill(0);
    const auto add = [&](std::size_t at, unsigned char byte, unsigned char group) {
      for (const std::size_t lane : {0, 16}) {
        nibbles_[2 * at][lane + (byte & 0xF)] |= group;
        nibbles_[2 * at + 1][lane + (byte >> 4)] |= group;
      }
    };
    for (std::size_t k = 0; k < triples.size(); ++k)
      for (std::size_t at = 0; at < 3; ++at)
        add(at, static_cast<unsigned char>(triples[k][at]), static_cast<unsigned char>(1u << (k % kFormGroups)));
    for (std::size_t at = 0; at < 3; ++at) add(at, static_cast<unsigned char>("://"[at]), kSchemeGroup);
    add(0, '%', kPercentGroup);
    add(0, '&', kPercentGroup);
    add(0, '\\', kBackslashGroup);
    for (std::size_t half = 2; half < 6; ++half)
      for (auto& entry : nibbles_[half]) entry |= kPercentGroup | kBackslashGroup;  // any second and third byte
  }

  // A bit for each of the 32 positions from `at` that may start a form, or
  // an escape, or a "://"; reads 34 bytes.
  [[gnu::target("avx2")]] unsigned nibble_block(const char* at) const {
    const __m256i low_half = _mm256_set1_epi8(0x0F);
    __m256i groups = _mm256_set1_epi8(-1);
    for (std::size_t k = 0; k < 3; ++k) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k));
      const __m256i low = _mm256_and_si256(bytes, low_half);
      const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low_half);
      const __m256i low_table = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(nibbles_[2 * k].data()));
      const __m256i high_table = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(nibbles_[2 * k + 1].data()));
      groups = _mm256_and_si256(groups, _mm256_and_si256(_mm256_shuffle_epi8(low_table, low),
                                                         _mm256_shuffle_epi8(high_table, high)));
    }
    return ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(groups, _mm256_setzero_si256())));
  }

  // The same of 16 positions, from the bytes at them, one further and two
  // further.
  [[gnu::target("avx2")]] unsigned nibble_block(__m128i here, __m128i next, __m128i after) const {
    const __m128i low_half = _mm_set1_epi8(0x0F);
    __m128i groups = _mm_set1_epi8(-1);
    const __m128i bytes[3] = {here, next, after};
    for (std::size_t k = 0; k < 3; ++k) {
      const __m128i low = _mm_and_si128(bytes[k], low_half);
      const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes[k], 4), low_half);
      const __m128i low_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibbles_[2 * k].data()));
      const __m128i high_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibbles_[2 * k + 1].data()));
      groups = _mm_and_si128(groups, _mm_and_si128(_mm_shuffle_epi8(low_table, low), _mm_shuffle_epi8(high_table, high)));
    }
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(groups, _mm_setzero_si128()))) & 0xFFFFu;
  }

  [[gnu::target("avx2")]] unsigned nibble_block16(const char* at) const {
    return nibble_block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2)));
  }

  [[gnu::target("avx2")]] static bool sift_by_nibbles(const Matcher& matcher, std::string_view text) {
    const char* data = text.data();
    const std::size_t size = text.size();
    // Every form is three bytes or more: a shorter text may hold an escape only.
    if (size < 3) return std::any_of(text.begin(), text.end(), may_start_escape);
    // Positions from 0 to size - 3 may start a form or "://".
    if (size >= 18 && size < 34) {
      // Two blocks of 16 that overlap, read in place.
      if ((matcher.nibble_block16(data) | matcher.nibble_block16(data + size - 18)) != 0) return true;
    } else if (size >= 8 && size <= 16) {
      const __m128i here = short_text_bytes(data, size);
      if ((matcher.nibble_block(here, _mm_srli_si128(here, 1), _mm_srli_si128(here, 2)) & ((1u << (size - 2)) - 1)) != 0)
        return true;
    } else if (size < 34) {
      char padded[32] = {};
      std::memcpy(padded, data, size);
      if ((matcher.nibble_block16(padded) & ((1u << (size - 2)) - 1)) != 0) return true;
    } else {
      for (std::size_t i = 0;; i += 32) {
        // The last positions from a block that overlaps the checked ones.
        const bool last = i + 34 > size;
        if (last && i + 2 >= size) break;
        const std::size_t at = last ? size - 34 : i;
        if ((matcher.nibble_block(data + at) >> (i - at)) != 0) return true;
        if (last) break;
      }
    }
    // The last two positions start no form nor "://".
    return may_start_escape(text[size - 2]) || may_start_escape(text[size - 1]);
  }
#endif

  template <std::size_t... N>
  Sift pick_sift(std::index_sequence<N...>) const {
    Sift chosen = sift_nothing;
    const auto pick = [&](std::size_t n, Sift narrow, [[maybe_unused]] Sift wide) {
      if (sift_count_ != n) return;
      chosen = narrow;
#ifdef DODIDOD_SIFT_WIDE
      if (wide_) chosen = wide;
#endif
    };
#ifdef DODIDOD_SIFT_WIDE
    (pick(N, &sift_narrow<N>, &sift_wide<N>), ...);
#else
    (pick(N, &sift_narrow<N>, nullptr), ...);
#endif
    return chosen;
  }

  // A bit for each of the sixteen positions from `at` that may start a form,
  // an escape or a "://"; with `size`, only those that lie
  // inside its first `size` bytes (a form's start by its first two).
  template <std::size_t N>
  [[gnu::always_inline]] unsigned block_acts(const char* at, std::size_t size = 18) const {
    return block_acts<N>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2)), size);
  }

  // The same of the bytes from `at`, from `at + 1` and from `at + 2`.
  template <std::size_t N>
  [[gnu::always_inline]] unsigned block_acts(__m128i here, __m128i next, __m128i after, std::size_t size) const {
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i marker = _mm_and_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8(':')),
                                         _mm_and_si128(_mm_cmpeq_epi8(next, slash), _mm_cmpeq_epi8(after, slash)));
    __m128i starts = escape_bytes(here);
    // Two bytes first; the third only where two match, which is rare.
    __m128i pairs = _mm_setzero_si128();
    for (std::size_t k = 0; k < N; ++k)
      pairs = _mm_or_si128(pairs, _mm_and_si128(_mm_cmpeq_epi8(here, sift_[k][0]), _mm_cmpeq_epi8(next, sift_[k][1])));
    const auto bits = [](__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); };
    if (bits(pairs) != 0) {
      for (std::size_t k = 0; k < N; ++k) {
        const __m128i third = _mm_or_si128(_mm_cmpeq_epi8(after, sift_[k][2]), sift_any_third_[k]);
        starts = _mm_or_si128(starts, _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(here, sift_[k][0]),
                                                                  _mm_cmpeq_epi8(next, sift_[k][1])),
                                                    third));
      }
    }
    const auto below = [&](std::size_t tail) { return size > tail ? (1u << (size - tail)) - 1 : 0u; };
    if (size >= 18) return bits(starts) | bits(marker);
    // An escape's start at any position (the padding holds none); a form's
    // start by its first two bytes.
    return (bits(starts) & below(1)) | bits(escape_bytes(here)) | (bits(marker) & below(2));
  }
#endif

  std::optional<std::uint32_t> child(std::uint32_t node, unsigned char c) const {
    if (node == 0) return root_[c] != 0 ? std::optional<std::uint32_t>(root_[c]) : std::nullopt;
    for (std::uint32_t e = edge_begin_[node]; e < edge_begin_[node + 1]; ++e) {
      if (edge_byte_[e] == c) return edge_to_[e];
      if (edge_byte_[e] > c) break;
    }
    return std::nullopt;
  }

  // The first position from `i` on whose two bytes may start a form.
  std::size_t next_start(std::string_view text, std::size_t i) const {
#ifdef __SSE2__
    // Sixteen positions at a time while the forms start with few distinct
    // pairs of bytes, or else few distinct bytes.
    if (pairs_.size() <= kVectorFirsts) {
      while (i + 17 <= text.size()) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 1));
        __m128i hits = _mm_setzero_si128();
        for (std::size_t k = 0; k < pairs_.size(); ++k)
          hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(here, pair_firsts_[k]), _mm_cmpeq_epi8(next, pair_seconds_[k])));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
        i += 16;
      }
      // The last few bytes the same way, from a copy padded with zeros:
      // records are short, and a byte at a time would cost more than the rest.
      if (i + 1 >= text.size()) return text.size();
      const std::size_t rest = text.size() - i;
      char padded[33] = {};
      std::memcpy(padded, text.data() + i, rest);
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded + 1));
      __m128i hits = _mm_setzero_si128();
      for (std::size_t k = 0; k < pairs_.size(); ++k)
        hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(here, pair_firsts_[k]), _mm_cmpeq_epi8(next, pair_seconds_[k])));
      // Only pairs wholly inside the text.
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)) & ((1u << (rest - 1)) - 1);
      return mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : text.size();
    } else if (firsts_.size() <= kVectorFirsts) {
      while (i + 16 <= text.size()) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        __m128i hits = _mm_setzero_si128();
        for (std::size_t k = 0; k < firsts_.size(); ++k) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, firsts_v_[k]));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask == 0) {
          i += 16;
          continue;
        }
        i += static_cast<std::size_t>(__builtin_ctz(mask));
        if (i + 1 < text.size() && starts_[pair_index(text[i], text[i + 1])]) return i;
        ++i;
      }
    }
#endif
    while (i + 1 < text.size() && !starts_[pair_index(text[i], text[i + 1])]) ++i;
    return i;
  }

  static std::size_t pair_index(char first, char second) {
    return static_cast<std::size_t>(static_cast<unsigned char>(first)) << 8 | static_cast<unsigned char>(second);
  }

  Sift sifter_ = sift_nothing;

  static constexpr std::size_t kVectorFirsts = 8;
  std::vector<bool> starts_ = std::vector<bool>(1 << 16);  // the first two bytes of some form
  std::array<bool, 256> first_bytes_{};
  std::vector<char> firsts_;  // the bytes forms start with
  std::vector<std::pair<char, char>> pairs_;  // and their first two bytes
#ifdef __SSE2__
  // The same, each byte in every lane, while there are few enough of them.
  __m128i firsts_v_[kVectorFirsts]{};
  __m128i pair_firsts_[kVectorFirsts]{};
  __m128i pair_seconds_[kVectorFirsts]{};
  // What may_act_on sifts by: the first three bytes of the forms, or their
  // first two with any third; kNoSift when there are too many to sift by.
  static constexpr std::size_t kNoSift = ~std::size_t{0};
  std::size_t sift_count_ = kNoSift;
  bool by_triples_ = false;
  __m128i sift_[kVectorFirsts][3]{};
  __m128i sift_any_third_[kVectorFirsts]{};
  char sift_bytes_[kVectorFirsts][3]{};  // the same, as bytes
#ifdef DODIDOD_SIFT_WIDE
  bool wide_ = false;
  // Low and high halves of the first, second and third byte, each table
  // twice (a lane each).
  std::array<std::array<unsigned char, 32>, 6> nibbles_{};
#endif
#endif
  std::array<std::uint32_t, 256> root_{};
  std::vector<std::uint32_t> edge_begin_;
  std::vector<unsigned char> edge_byte_;
  std::vector<std::uint32_t> edge_to_;
  std::vector<std::uint32_t> fail_;
  std::vector<std::uint32_t> out_;      // length of the longest form ending here, 0 for none
  std::vector<std::uint32_t> cut_out_;  // the same of cut forms
};

struct Span {
  std::size_t begin;
  std::size_t end;
};

// The text with each run of the spans (any order, overlapping) as one "****".
void mask_spans(std::string& text, std::vector<Span>& spans) {
  if (spans.empty()) return;
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t k = 0; k < spans.size();) {
    const std::size_t begin = spans[k].begin;
    std::size_t end = spans[k].end;
    for (++k; k < spans.size() && spans[k].begin <= end; ++k) end = std::max(end, spans[k].end);
    out.append(text, copied, begin - copied);
    out += kMaskedUrlPart;
    copied = end;
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

// ---- The registry ----------------------------------------------------------

// Every matcher of the known secrets at one moment: the settings' and one for
// each group of calls in flight. Texts are read once by each; there are few.
struct MatcherSet {
  std::vector<std::shared_ptr<const Matcher>> matchers;
};

std::atomic<bool> g_bypassed{false};
// The version of the set of known secrets: a thread keeps the matchers it
// last used until this moves.
std::atomic<std::uint64_t> g_version{0};
// Known pieces, counted: the door's cheap test when there are none.
std::atomic<std::size_t> g_known{0};

std::shared_ptr<const Matcher> matcher_of(const std::vector<const std::vector<std::string>*>& groups) {
  std::vector<Form> forms;
  for (const std::vector<std::string>* pieces : groups)
    for (const std::string& piece : *pieces) add_forms(forms, piece);
  return std::make_shared<const Matcher>(std::move(forms));
}

}  // namespace

// Calls in flight, in groups that each have a matcher of their own. A new
// call starts a group, merged with the last groups while they are no larger,
// so a piece is built into a matcher a logarithmic number of times however
// many calls come and go at once, and there are logarithmically many groups.
// A large group keeps the pieces of its ended calls until half of it has
// ended: until then they are hidden still, which costs a text nothing; a
// small one is rebuilt at once, so with few calls in flight an ended call's
// pieces are shown again.
constexpr std::size_t kExactGroup = 64;

struct SecretGroup {
  std::vector<KnownSecrets*> calls;
  std::size_t live = 0;   // pieces of the calls
  std::size_t built = 0;  // pieces the matcher was built from
  std::shared_ptr<const Matcher> matcher;

  void rebuild() {
    std::vector<const std::vector<std::string>*> pieces;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      calls[k]->group_ = this;
      calls[k]->slot_ = k;
      pieces.push_back(&calls[k]->pieces_);
    }
    matcher = matcher_of(pieces);
    built = live;
  }
};

// Its lock is held only while the set or its matchers change, never across
// a wait, so a fork may take it: the child gets a whole registry.
struct SecretRegistry final : ForkWatcher {
  SecretRegistry() { watch_forks(this); }
  void before_fork() override { mutex.lock(); }
  void after_fork_in_parent() override { mutex.unlock(); }
  void after_fork_in_child() override { renew_after_fork(mutex); }

  std::mutex mutex;
  std::map<std::string, std::vector<std::string>, std::less<>> settings;
  std::shared_ptr<const Matcher> settings_matcher;
  std::vector<std::unique_ptr<SecretGroup>> groups;  // oldest (largest) first
  std::uint64_t version = 0;
  std::shared_ptr<const MatcherSet> current = std::make_shared<const MatcherSet>();

  static SecretRegistry& get() {
    // Never destroyed: worker threads may still log while statics go.
    static constinit MadeOnce<SecretRegistry> registry;
    return registry.get([] { return new SecretRegistry(); });
  }

  // Under the lock, after every change.
  void publish() {
    auto set = std::make_shared<MatcherSet>();
    std::size_t known = 0;
    if (settings_matcher) set->matchers.push_back(settings_matcher);
    for (const auto& [kind, pieces] : settings) known += pieces.size();
    for (const auto& group : groups) {
      set->matchers.push_back(group->matcher);
      known += group->built;
    }
    current = std::move(set);
    ++version;
    g_version.store(version, std::memory_order_release);
    g_known.store(known, std::memory_order_release);
  }

  void settings_changed() {
    std::vector<const std::vector<std::string>*> pieces;
    for (const auto& [kind, of_kind] : settings) pieces.push_back(&of_kind);
    settings_matcher = pieces.empty() ? nullptr : matcher_of(pieces);
    publish();
  }

  void add(KnownSecrets* call) {
    auto group = std::make_unique<SecretGroup>();
    group->calls.push_back(call);
    group->live = call->pieces_.size();
    while (!groups.empty() && groups.back()->built <= group->live) {
      SecretGroup& last = *groups.back();
      group->calls.insert(group->calls.end(), last.calls.begin(), last.calls.end());
      group->live += last.live;
      groups.pop_back();
    }
    group->rebuild();
    groups.push_back(std::move(group));
    publish();
  }

  void remove(KnownSecrets* call) {
    SecretGroup& group = *call->group_;
    group.calls[call->slot_] = group.calls.back();
    group.calls[call->slot_]->slot_ = call->slot_;
    group.calls.pop_back();
    group.live -= call->pieces_.size();
    if (group.calls.empty()) {
      std::erase_if(groups, [&](const auto& g) { return g.get() == &group; });
    } else if (group.built <= kExactGroup || group.live * 2 < group.built) {
      group.rebuild();
    } else {
      return;  // its pieces stay hidden until the group is rebuilt
    }
    publish();
  }
};

namespace {

// Made at load, so every fork settles it.
[[maybe_unused]] SecretRegistry& g_registry_at_load = SecretRegistry::get();

std::vector<std::string> long_enough(std::vector<std::string> pieces) {
  std::erase_if(pieces, [](const std::string& piece) { return piece.size() < kMinKnownSecret; });
  return pieces;
}

}  // namespace

void set_setting_secrets(std::string_view kind, std::vector<std::string> pieces) {
  pieces = long_enough(std::move(pieces));
  SecretRegistry& registry = SecretRegistry::get();
  std::lock_guard lock(registry.mutex);
  auto found = registry.settings.find(kind);
  if (found == registry.settings.end()) {
    if (pieces.empty()) return;
    registry.settings.emplace(std::string(kind), std::move(pieces));
  } else if (found->second == pieces) {
    return;
  } else {
    found->second = std::move(pieces);
  }
  registry.settings_changed();
}

KnownSecrets::KnownSecrets(std::vector<std::string> pieces) : pieces_(long_enough(std::move(pieces))) {
  if (pieces_.empty()) return;
  SecretRegistry& registry = SecretRegistry::get();
  std::lock_guard lock(registry.mutex);
  registry.add(this);
}

KnownSecrets::~KnownSecrets() {
  if (pieces_.empty()) return;
  SecretRegistry& registry = SecretRegistry::get();
  std::lock_guard lock(registry.mutex);
  registry.remove(this);
}

bool has_known_secrets() { return g_known.load(std::memory_order_acquire) != 0; }

std::optional<TextReading> read_escapes(std::string_view text, Escapes escapes) {
  return Reader(text, escapes).read();
}

namespace {

// The matchers of the set of known secrets, kept by the thread until the set
// changes: a record costs a version test, no count of owners.
// Plain values, so a record reaches them without a test of their
// construction; the set is held by held_matchers().
struct ThreadMatchers {
  const MatcherSet* set = nullptr;
  std::uint64_t version = ~std::uint64_t{0};
  // The one matcher, while there is one (no call in flight): the common case.
  const Matcher* only = nullptr;
};
thread_local ThreadMatchers t_matchers;

struct HeldMatchers {
  std::shared_ptr<const MatcherSet> set;
  ~HeldMatchers() { t_matchers = {}; }
};
ThreadOwned<HeldMatchers>& held_matchers() {
  static ThreadOwned<HeldMatchers> owned;
  return owned;
}

[[gnu::noinline]] void renew(ThreadMatchers& kept) {
  HeldMatchers& held = held_matchers().get();
  SecretRegistry& registry = SecretRegistry::get();
  std::lock_guard lock(registry.mutex);
  held.set = registry.current;
  kept.set = held.set.get();
  kept.version = registry.version;
  kept.only = kept.set->matchers.size() == 1 ? kept.set->matchers.front().get() : nullptr;
}

const ThreadMatchers& thread_matchers() {
  ThreadMatchers& kept = t_matchers;
  if (kept.version != g_version.load(std::memory_order_acquire)) renew(kept);
  return kept;
}

void hide_with(const MatcherSet& set, std::string& text) {
  std::vector<Span> spans;
  // A cut form counts only where a reading read an escape right after it
  // (its last bytes went into that escape); elsewhere it would hide every
  // word that begins like the secret.
  for (const auto& matcher : set.matchers)
    matcher->scan(text, [&](std::size_t begin, std::size_t end, bool cut) {
      if (!cut) spans.push_back({begin, end});
    });
  // Most texts read again hold no secret: their readings are mapped back to
  // the text only when one does.
  const bool held = any_reading_holds(text, [&](std::string_view reading) {
    bool found = false;
    for (const auto& matcher : set.matchers)
      if (!found) matcher->scan(reading, [&](std::size_t, std::size_t, bool) { found = true; });
    return found;
  });
  if (held) {
    for_each_reading(text, [&](const TextReading& reading) {
      for (const auto& matcher : set.matchers)
        matcher->scan(reading.text, [&](std::size_t begin, std::size_t end, bool cut) {
          if (!cut) {
            spans.push_back({reading.from[begin], reading.to[end - 1]});
          } else if (end < reading.text.size() && reading.to[end] - reading.from[end] > 1) {
            spans.push_back({reading.from[begin], reading.to[end]});
          }
        });
    });
  }
  mask_spans(text, spans);
}

bool may_act_on(const ThreadMatchers& kept, std::string_view text) {
  if (kept.only != nullptr) return kept.only->may_act_on(text);
  for (const auto& matcher : kept.set->matchers)
    if (matcher->may_act_on(text)) return true;
  // No matcher: only the URL masker may act.
  return kept.set->matchers.empty();
}

}  // namespace

void hide_known_secrets(std::string& text) {
  if (!has_known_secrets() || text.size() < kMinKnownSecret) return;
  hide_with(*thread_matchers().set, text);
}

namespace {

bool is_keyword_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// Each value of a credential keyword ("password=x", "sig='a b'") as libpq
// reads a DSN (blanks around "=", a value in quotes with "\'" and "\\"
// escapes, or up to a blank with a backslash escaping any byte), and as
// forms and settings files write them (form encoding ends a value at "&",
// "password = \"x\""): the bytes [begin, end) of the text that write it
// (without its quotes) and the value as read. A quote that is never closed
// hides the rest of its line.
template <typename Visit>
void for_each_credential_keyword(std::string_view text, Visit&& visit) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    std::size_t name_end = eq;
    while (name_end > 0 && blank(text[name_end - 1])) --name_end;
    std::size_t name = name_end;
    while (name > 0 && is_keyword_char(text[name - 1])) --name;
    if (name == name_end || !is_credential_name(text.substr(name, name_end - name))) continue;
    std::size_t begin = eq + 1;
    while (begin < text.size() && blank(text[begin])) ++begin;
    std::size_t end = begin;
    std::string read;
    if (begin < text.size() && (text[begin] == '\'' || text[begin] == '"')) {
      const char quote = text[begin++];
      for (end = begin; end < text.size() && text[end] != quote; ++end) {
        if (text[end] == '\n' || text[end] == '\r') break;
        if (text[end] == '\\' && end + 1 < text.size()) ++end;
        read += text[end];
      }
    } else {
      while (end < text.size() && std::string_view(" \t\r\n\"'&;,)}]<>").find(text[end]) == std::string_view::npos) {
        if (text[end] == '\\' && end + 1 < text.size()) ++end;
        read += text[end++];
      }
    }
    end = std::min(end, text.size());
    if (end > begin) visit(begin, end, read);
    eq = std::max(eq, end > 0 ? end - 1 : 0);
  }
}

// The values a DSN holds as libpq itself reads it, keyword form or URI:
// its passwords, and a URI's user information as read.
void add_dsn_secrets(std::string_view text, std::vector<std::string>& pieces) {
  const bool uri = text.starts_with("postgresql://") || text.starts_with("postgres://");
  if (!uri && text.find('=') == std::string_view::npos) return;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(text).c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) return;
  const char* user = nullptr;
  const char* password = nullptr;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr || *option->val == '\0') continue;
    const std::string_view keyword = option->keyword;
    if (keyword.find("password") != std::string_view::npos) pieces.emplace_back(option->val);
    if (keyword == "password") password = option->val;
    if (keyword == "user") user = option->val;
  }
  // A bare user name is no secret; in a URI it is user information.
  if (uri && user != nullptr) pieces.push_back(password != nullptr ? std::string(user) + ":" + password : user);
  PQconninfoFree(options);
}

// The values of a text's credential keywords, as written and as read, and
// what libpq reads of it as a DSN.
void add_keyword_secrets(std::string_view text, std::vector<std::string>& pieces) {
  for_each_credential_keyword(text, [&](std::size_t begin, std::size_t end, const std::string& read) {
    pieces.emplace_back(text.substr(begin, end - begin));
    if (read != pieces.back()) pieces.push_back(read);
  });
  add_dsn_secrets(text, pieces);
}

}  // namespace

std::vector<std::string> locator_secrets(std::string_view text) {
  std::vector<std::string> pieces = hidden_pieces(text, mask_host_secrets(text));
  for (auto& piece : hidden_pieces(text, mask_path_secrets(text))) pieces.push_back(std::move(piece));
  add_keyword_secrets(text, pieces);
  for (auto& piece : dsn_secrets(text)) pieces.push_back(std::move(piece));
  // The password of user information alone, as an error may quote it.
  for (std::size_t i = 0, n = pieces.size(); i < n; ++i) {
    const std::size_t colon = pieces[i].find(':');
    if (colon != std::string::npos && pieces[i].find('@') == std::string::npos)
      pieces.push_back(pieces[i].substr(colon + 1));
  }
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  return pieces;
}

std::vector<std::string> host_secrets(std::string_view host) {
  std::vector<std::string> pieces = locator_secrets(host);
  for (std::size_t i = 0, n = pieces.size(); i < n; ++i) {
    const std::size_t colon = pieces[i].find(':');
    if (colon != std::string::npos && pieces[i].find('@') == std::string::npos)
      pieces.push_back(pieces[i].substr(0, colon));
  }
  return pieces;
}

namespace {

// A setting that names a place: its user information and query are
// secrets. Elsewhere an "@" is likely an address ("ops@corp.example").
bool names_locator(std::string_view name) {
  std::string folded;
  for (const char c : name) folded += ascii_lower(c);
  for (const std::string_view word : {"host", "url", "uri", "endpoint", "dsn", "file", "path", "addr", "server",
                                      "conn", "dir", "target"})
    if (folded.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

std::vector<std::string> setting_secrets(std::string_view name, std::string_view value) {
  if (is_credential_name(name)) return {std::string(value)};
  if (names_locator(name) || value.find("://") != std::string_view::npos) return locator_secrets(value);
  std::vector<std::string> pieces;
  add_keyword_secrets(value, pieces);
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  return pieces;
}

void mask_credential_keywords(std::string& text) {
  if (text.find('=') == std::string::npos) return;
  std::vector<Span> spans;
  for_each_credential_keyword(text,
                              [&](std::size_t begin, std::size_t end, const std::string&) { spans.push_back({begin, end}); });
  mask_spans(text, spans);
}

void scrub_text(std::string& text) {
  if (g_bypassed.load(std::memory_order_relaxed)) return;
  if (has_known_secrets() && text.size() >= kMinKnownSecret) {
    const ThreadMatchers& kept = thread_matchers();
    // Most records hold nothing either step acts on.
    if (!may_act_on(kept, text)) return;
    // Known secrets first: the URL masker may cut one of them apart.
    hide_with(*kept.set, text);
  }
  mask_url_secrets_in_place(text);
}

void scrub_constant_text(std::string& text, std::atomic<std::uint64_t>& clean_under) {
  if (g_bypassed.load(std::memory_order_relaxed)) return;
  // Read before the text: a set changed meanwhile leaves a stale version.
  const std::uint64_t version = g_version.load(std::memory_order_acquire);
  if (clean_under.load(std::memory_order_relaxed) == version) return;
  const std::string before = text;
  scrub_text(text);
  if (text == before) clean_under.store(version, std::memory_order_relaxed);
}

std::string scrubbed(std::string_view text) {
  std::string out(text);
  scrub_text(out);
  return out;
}

void set_scrubber_bypassed(bool bypassed) { g_bypassed.store(bypassed, std::memory_order_relaxed); }

// ---- Echo ------------------------------------------------------------------

namespace {

constexpr std::size_t kRun = 8;

std::uint64_t window(std::string_view text, std::size_t at) {
  std::uint64_t key = 0;
  std::memcpy(&key, text.data() + at, kRun);
  return key;
}

// The reply's 8-byte windows, each once, with a flag for "seen in the request".
class WindowSet {
 public:
  explicit WindowSet(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    keys_.assign(capacity, 0);
    state_.assign(capacity, 0);
    mask_ = capacity - 1;
  }

  void insert(std::uint64_t key) {
    const std::size_t slot = find(key);
    if (state_[slot] == 0) {
      keys_[slot] = key;
      state_[slot] = 1;
    }
  }

  void mark(std::uint64_t key) {
    const std::size_t slot = find(key);
    if (state_[slot] != 0) state_[slot] = 2;
  }

  bool marked(std::uint64_t key) const { return state_[find(key)] == 2; }

 private:
  std::size_t find(std::uint64_t key) const {
    std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 20) & mask_;
    while (state_[slot] != 0 && keys_[slot] != key) slot = (slot + 1) & mask_;
    return slot;
  }

  std::vector<std::uint64_t> keys_;
  std::vector<unsigned char> state_;  // 0 empty, 1 in the reply, 2 also in the request
  std::size_t mask_ = 0;
};

}  // namespace

std::string without_echo(std::string_view reply, std::span<const std::string_view> request) {
  std::string out(reply);
  if (reply.size() < kRun) return out;
  const TextReading decoded = read_once(reply).value_or(TextReading{});
  const std::size_t windows = reply.size() - kRun + 1 + (decoded.text.size() >= kRun ? decoded.text.size() - kRun + 1 : 0);
  WindowSet set(windows);
  const auto each_window = [](std::string_view text, auto&& visit) {
    for (std::size_t i = 0; i + kRun <= text.size(); ++i) visit(i, window(text, i));
  };
  each_window(reply, [&](std::size_t, std::uint64_t key) { set.insert(key); });
  each_window(decoded.text, [&](std::size_t, std::uint64_t key) { set.insert(key); });
  for (const std::string_view text : request) {
    each_window(text, [&](std::size_t, std::uint64_t key) { set.mark(key); });
    if (const auto read = read_once(text))
      each_window(read->text, [&](std::size_t, std::uint64_t key) { set.mark(key); });
  }
  std::vector<Span> spans;
  each_window(reply, [&](std::size_t i, std::uint64_t key) {
    if (set.marked(key)) spans.push_back({i, i + kRun});
  });
  each_window(decoded.text, [&](std::size_t i, std::uint64_t key) {
    if (set.marked(key)) spans.push_back({decoded.from[i], decoded.to[i + kRun - 1]});
  });
  mask_spans(out, spans);
  return out;
}

}  // namespace dodidod::base_utils
