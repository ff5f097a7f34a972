#include "streaming_core/pipeline/json_processor.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "base_utils/credential_names.hpp"
#include "base_utils/debug_fmt.hpp"
#include "base_utils/digit_sort.hpp"
#include "base_utils/log.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "base_utils/utf8.hpp"
#include "streaming_core/events/json_text.hpp"
#include "streaming_core/json_debug.hpp"
#include "streaming_core/obo/json_spans.hpp"
#include "parallel_driver.hpp"

DODIDOD_LOG_MODULE("streaming_core::json_processor")

namespace dodidod::streaming_core::pipeline {
namespace {

using base_utils::utf8_decode;
using nlohmann::json;

constexpr std::string_view kTarget = "dodidod::json_processor";
constexpr std::size_t kLogValueChars = 80;

// Debug lines of the scanner, behind a flag tested once per block.
#define JSON_DEBUG(...)                              \
  do {                                               \
    if (debug) DLOG_DEBUG(kTarget, __VA_ARGS__);     \
  } while (0)

// The frame list as shorten_for_log() shows it. Only the frames that reach
// the shown head and tail are written: a deep stack written whole on every
// bracket would cost time and memory quadratic in its depth.
std::string frames_debug(const std::vector<JsonFrame>& frames) {
  constexpr std::size_t kShown = 40;  // frame texts are ASCII: bytes are characters
  std::string head = "[";
  std::size_t first = 0;
  for (; first < frames.size() && head.size() <= kShown; ++first) {
    if (first) head += ", ";
    head += frames[first].debug();
  }
  if (first == frames.size()) return shorten_for_log(head + "]");
  std::string tail = "]";
  std::size_t last = frames.size();
  while (last > first && tail.size() <= kShown) tail.insert(0, ", " + frames[--last].debug());
  if (last == first) return shorten_for_log(head + tail);
  // Frames are left out between the two, so the whole text is at least
  // 78 bytes long and is shown cut.
  return fmt::format("{}...{}", std::string_view(head).substr(0, kShown),
                     std::string_view(tail).substr(tail.size() - kShown));
}

inline bool ieq(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal floating-point text: optional sign, then inf, infinity or nan in any
// letter case, or digits with an optional fraction and exponent.
bool is_float_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (ieq(s, "inf") || ieq(s, "infinity") || ieq(s, "nan")) return true;
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// An optional sign and decimal digits within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || (s[0] == '-' && s.size() == 1)) return std::nullopt;
  for (std::size_t i = s[0] == '-' ? 1 : 0; i < s.size(); ++i)
    if (!is_digit(s[i])) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of text accepted by is_float_text.
double parse_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  if (ieq(s, "nan")) {
    v = std::nan("");
  } else if (ieq(s, "inf") || ieq(s, "infinity")) {
    v = HUGE_VAL;
  } else {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(s).c_str(), nullptr);
  }
  return negative ? -v : v;
}

bool is_literal_text(std::string_view s) {
  return s == "true" || s == "false" || s == "null" || is_float_text(s);
}

using Value = JsonPairStore::Value;
using Kind = JsonPairStore::Kind;

// The value stored for a kept pair's text (null, boolean, number), or nothing
// when it is to be kept as text. A number out of the float range stays text.
std::optional<Value> scalar_value(std::string_view text) {
  if (text == "true") return Value::of_bool(true);
  if (text == "false") return Value::of_bool(false);
  if (text == "null") return Value::null();
  if (!is_float_text(text)) return std::nullopt;
  if (auto i = parse_i64(text)) return Value::of_int(*i);
  const double d = parse_float(text);
  if (std::isfinite(d)) return Value::of_float(d);
  return Value::of_text(text);
}

std::string value_debug(const Value& v) {
  return std::string(base_utils::utf8_first_chars(debug_json(JsonPairStore::to_json(v)), kLogValueChars));
}

constexpr std::string_view kMaskedValue = "****";

// A value as the debug lines show it (`masked`: JsonProcessor::shows_masked):
// a text may carry credentials itself (JSON held in it, header lines, form
// encoding).
std::string shown_value_debug(const Value& v, bool masked) {
  if (!masked) {
    if (v.kind != Kind::Text || !events::may_carry_credentials(v.text)) return value_debug(v);
    const std::string shown = events::mask_credential_text(v.text);
    return value_debug(Value::of_text(shown));
  }
  return v.kind == Kind::Text ? value_debug(Value::of_text(kMaskedValue)) : std::string(kMaskedValue);
}

// A nested document starts, after JSON whitespace, with one of these.
inline bool may_be_document(std::string_view value) {
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' || c == '[' || c == '"' || c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n';
  }
  return false;
}

// Whether a kept string may hold a nested document worth parsing: what
// may_be_document() lets through, except that a value opening with t, f or n
// can only be a document when it is one of the three literals alone.
bool worth_parsing(std::string_view value) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < value.size() && ws(value[i])) ++i;
  if (i == value.size()) return false;
  const char c = value[i];
  if (c == 't' || c == 'f' || c == 'n') {
    std::size_t end = value.size();
    while (end > i && ws(value[end - 1])) --end;
    const std::string_view word = value.substr(i, end - i);
    return word == "true" || word == "false" || word == "null";
  }
  return may_be_document(value);
}

// First offset from `from` holding a double quote or a backslash, or the end.
std::size_t find_quote_or_backslash(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (from + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    const unsigned bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (bits != 0) return from + static_cast<std::size_t>(__builtin_ctz(bits));
    from += 16;
  }
#endif
  while (from < n && text[from] != '"' && text[from] != '\\') ++from;
  return from;
}

constexpr std::size_t kEscapeUnfinished = std::string_view::npos;

// Decodes the escape whose letter is at `pos` of `text` (just after its
// backslash) into `out`. Returns where the text goes on, or
// kEscapeUnfinished when a \u escape's four characters are not all in `text`.
std::size_t decode_escape(std::string_view text, std::size_t pos, std::string& out, bool debug) {
  const std::size_t n = text.size();
  const base_utils::Utf8Char letter = utf8_decode(text, pos);
  if (letter.cp < 0x80) {
    if (const std::optional<char> plain = obo::json_escaped_char(static_cast<char>(letter.cp))) {
      out += *plain;
      return pos + 1;
    }
  }
  switch (letter.cp) {
    case 'u': {
      std::size_t p = pos + 1;
      std::size_t chars = 0;
      bool ascii = true;
      while (chars < 4 && p < n) {
        const base_utils::Utf8Char c = utf8_decode(text, p);
        if (c.cp >= 0x80) ascii = false;
        p += c.len;
        ++chars;
      }
      if (chars < 4) return kEscapeUnfinished;
      const std::string_view hex = text.substr(pos + 1, p - pos - 1);
      if (!ascii) {
        out += 'u';
        return p;
      }
      std::uint32_t v = 0;
      std::string_view digits = hex[0] == '+' ? hex.substr(1) : hex;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits[0] == '+' ||
          digits[0] == '-') {
        JSON_DEBUG("Invalid hex in unicode escape: \\u{}", hex);
        out += 'u';
      } else if (v >= 0xD800 && v <= 0xDFFF) {
        JSON_DEBUG("Invalid unicode code point: \\u{}", hex);
        out += 'u';
      } else {
        std::string ch;
        base_utils::utf8_append(ch, v);
        JSON_DEBUG("Decoded unicode escape \\u{} to '{}'", hex, ch);
        out += ch;
      }
      return p;
    }
    default: out.append(text.substr(pos, letter.len)); break;
  }
  return pos + letter.len;
}

}  // namespace

std::size_t container_nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool strings_inside(std::string_view text, std::uint64_t min_length,
                    const std::function<bool(std::string_view)>& each) {
  using obo::JsonSpans;
  // Only a text that opens with a container or a string can hold strings.
  const auto holds_strings = [](std::string_view t) {
    const std::size_t first = t.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && (t[first] == '{' || t[first] == '[' || t[first] == '"');
  };
  // Strings holding JSON are read one after another, not by recursion: each
  // is shorter than the text holding it.
  std::vector<std::string> pending;
  std::string held;
  std::string_view current = text;
  for (;;) {
    if (holds_strings(current)) {
      // The reader keeps its containers on a stack of its own: any depth.
      const auto tree = JsonSpans::parse(current, std::numeric_limits<JsonSpans::Index>::max(),
                                         std::numeric_limits<std::size_t>::max(), true);
      const JsonSpans::Index total = tree ? tree->node(JsonSpans::root()).next : 0;
      for (JsonSpans::Index n = 0; n < total; ++n) {
        if (tree->node(n).kind() != JsonSpans::Kind::String) continue;
        std::string value = tree->string_value(n);
        if (value.size() >= min_length && !each(value)) return false;
        if (holds_strings(value)) pending.push_back(std::move(value));
      }
    }
    if (pending.empty()) return true;
    held = std::move(pending.back());
    pending.pop_back();
    current = held;
  }
}

std::string JsonFrame::debug() const {
  if (kind == Kind::Object) return fmt::format("Object {{ expecting_key: {} }}", expecting_key);
  return fmt::format("Array {{ index: {}, had_key: {} }}", index, had_key);
}

namespace {

// How far a "name" member after a value is looked for; an object that goes
// on further (or past the block) counts as named like a credential.
constexpr std::size_t kPairLookahead = 4096;

// The closing quote of a string whose text starts at `from`, or npos.
std::size_t find_string_end(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool later_name_is_credential(std::string_view rest) {
  rest = rest.substr(0, kPairLookahead);
  std::size_t depth = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return false;  // the object ended without a name
      --depth;
    } else if (c == '"') {
      const std::size_t end = find_string_end(rest, i + 1);
      if (end == std::string_view::npos) return true;
      const std::string_view literal = rest.substr(i + 1, end - i - 1);
      i = end;
      if (depth != 0 || literal != "name") continue;
      std::size_t at = i + 1;
      while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t' || rest[at] == '\n' || rest[at] == '\r')) ++at;
      if (at >= rest.size()) return true;
      if (rest[at] != ':') continue;  // a value, not a member's name
      for (++at; at < rest.size() && (rest[at] == ' ' || rest[at] == '\t' || rest[at] == '\n' || rest[at] == '\r');)
        ++at;
      if (at >= rest.size()) return true;
      if (rest[at] != '"') return false;
      const std::size_t value_end = find_string_end(rest, at + 1);
      if (value_end == std::string_view::npos) return true;
      const std::string_view name = rest.substr(at + 1, value_end - at - 1);
      if (name.find('\\') == std::string_view::npos) return base_utils::is_credential_name(name);
      const auto read = base_utils::read_escapes(name, base_utils::Escapes::Json);
      return base_utils::is_credential_name(read ? std::string_view(read->text) : name);
    }
  }
  return true;
}

bool JsonProcessor::shows_masked(std::string_view path) const {
  return is_credential_path(path) || (!masked_pair_paths_.empty() && masked_pair_paths_.contains(std::string(path)));
}

bool is_credential_path(std::string_view path) {
  // Everything under a credential's member is the credential's
  // ("password.value", "auth.0").
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t dot = std::min(path.find('.', start), path.size());
    if (base_utils::is_credential_name(path.substr(start, dot - start))) return true;
    start = dot + 1;
  }
  return false;
}

std::string shorten_for_log(std::string_view value) {
  if (value.size() < 78) return std::string(value);
  return fmt::format("{}...{}", base_utils::utf8_first_chars(value, 40), base_utils::utf8_last_chars(value, 40));
}

namespace {

// Adds to `unread` the values of the JSON document `text` (held in the
// string at `path`) that the scanner does not keep: with `all`, every one
// (the JSON reader refused the text, which Python's json reads: it holds a
// lone surrogate escape); otherwise those its reader drops for a later
// member of the same name, and all that lies inside them. Each is added as
// flatten_json_value() adds a kept value; `depth` is how many more levels of
// JSON held in strings may be opened inside the document.
void collect_unread(std::string_view text, std::string_view path, std::uint64_t min_length, int depth, bool all,
                    JsonPairs& unread) {
  using obo::JsonSpans;
  auto tree = JsonSpans::parse(text, std::numeric_limits<JsonSpans::Index>::max(), JsonProcessor::kMaxContainerNesting,
                               true);
  if (!tree || (!all && tree->shadowed_count() == 0)) return;
  const JsonSpans::Index total = tree->node(JsonSpans::root()).next;
  // Paths as flatten_json_value() builds them: "path.key", "path.index".
  struct Open {
    JsonSpans::Index end;
    std::string path;
    bool array;
    std::size_t next = 0;
  };
  std::vector<Open> open;
  JsonSpans::Index unread_until = all ? total : 0;
  for (JsonSpans::Index n = 0; n < total; ++n) {
    while (!open.empty() && open.back().end <= n) open.pop_back();
    const JsonSpans::Node& x = tree->node(n);
    std::string here(path);
    if (!open.empty()) {
      Open& parent = open.back();
      if (parent.array) {
        here = fmt::format("{}.{}", parent.path, parent.next++);
      } else {
        const std::string key = tree->key(n);
        here = parent.path.empty() ? key : fmt::format("{}.{}", parent.path, key);
      }
    }
    if (tree->shadowed(n) && n >= unread_until) unread_until = x.next;
    const bool container = x.kind() == JsonSpans::Kind::Array || x.kind() == JsonSpans::Kind::Object;
    if (n < unread_until && !container) {
      if (x.kind() == JsonSpans::Kind::String) {
        const std::string value = tree->string_value(n);
        if (value.size() >= min_length) unread.emplace_back(here, value);
        if (depth > 0 && may_be_document(value) && container_nesting(value) <= JsonProcessor::kMaxContainerNesting) {
          collect_unread(value, here, min_length, depth - 1, true, unread);
        } else {
          // Not opened: the strings it holds, if it holds JSON.
          strings_inside(value, min_length, [&](std::string_view inner) {
            unread.emplace_back(here, inner);
            return true;
          });
        }
      } else if (here.size() >= min_length) {
        const json value = json::parse(tree->raw(n), nullptr, /*allow_exceptions=*/false);
        if (!value.is_discarded()) unread.emplace_back(here, value.dump(-1, ' ', false, json::error_handler_t::replace));
      }
    }
    if (container) open.push_back({x.next, std::move(here), x.kind() == JsonSpans::Kind::Array});
  }
}

// Receives the pairs of a flattening in the order listed; false stops it.
using PairSink = std::function<bool(std::string_view path, std::string_view value)>;

bool flatten_json_into(const json& value, std::string path, std::uint64_t min_length, int depth, JsonPairs* dropped,
                       const PairSink& sink);

bool flatten_string_into(std::string_view path, std::string_view value, std::uint64_t min_length, int depth,
                         JsonPairs* dropped, const PairSink& sink) {
  if (value.size() >= min_length && !sink(path, value)) return false;
  if (!may_be_document(value)) return true;
  // A JSON text not opened is kept as the text it is; the strings it holds
  // are set aside, so that each is judged all the same.
  const auto set_aside_inside = [&] {
    if (dropped) strings_inside(value, min_length, [&](std::string_view inner) {
      dropped->emplace_back(path, inner);
      return true;
    });
  };
  if (depth <= 0) {
    set_aside_inside();
    return true;
  }
  if (container_nesting(value) > JsonProcessor::kMaxContainerNesting) {
    DLOG_WARN(kTarget, "Nested JSON at path {} has more than {} nested containers; not opened", path,
              JsonProcessor::kMaxContainerNesting);
    set_aside_inside();
    return true;
  }
  const json doc = json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded()) {
    DLOG_DEBUG(kTarget, "Detected nested JSON at path: {}", path);
    if (!flatten_json_into(doc, std::string(path), min_length, depth - 1, dropped, sink)) return false;
  }
  if (dropped) collect_unread(value, path, min_length, depth - 1, doc.is_discarded(), *dropped);
  return true;
}

// Containers are walked with a stack of their own: a document may be nested
// as deep as the rewrite reads one. Only strings holding JSON recurse, at
// most `depth` levels.
bool flatten_json_into(const json& value, std::string path, std::uint64_t min_length, int depth, JsonPairs* dropped,
                       const PairSink& sink) {
  struct Open {
    const json* container;
    json::const_iterator next;
    std::size_t path_size;  // the container's own path
    std::uint64_t index = 0;
  };
  std::vector<Open> open;
  const auto visit = [&](const json& v) {
    switch (v.type()) {
      case json::value_t::string:
        return flatten_string_into(path, v.get_ref<const std::string&>(), min_length, depth, dropped, sink);
      case json::value_t::array:
      case json::value_t::object:
        open.push_back({&v, v.cbegin(), path.size()});
        return true;
      default:
        // Scalars are judged by the length of their path, as the back end does.
        if (path.size() < min_length) return true;
        return sink(path, v.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  };
  if (!visit(value)) return false;
  while (!open.empty()) {
    Open& at = open.back();
    path.resize(at.path_size);
    if (at.next == at.container->cend()) {
      open.pop_back();
      continue;
    }
    const auto member = at.next++;
    if (at.container->is_array()) {
      path += '.';
      path += std::to_string(at.index++);
    } else {
      if (!path.empty()) path += '.';
      path += member.key();
    }
    if (!visit(*member)) return false;
  }
  return true;
}

}  // namespace

JsonPairs flatten_string_value(std::string_view path, std::string_view value, std::uint64_t min_length, int depth,
                               JsonPairs* dropped) {
  JsonPairs pairs;
  flatten_string_into(path, value, min_length, depth, dropped, [&](std::string_view p, std::string_view v) {
    pairs.emplace_back(p, v);
    return true;
  });
  return pairs;
}

JsonPairs flatten_json_value(const json& value, std::string_view path, std::uint64_t min_length, int depth,
                             JsonPairs* dropped) {
  JsonPairs pairs;
  flatten_json_into(value, std::string(path), min_length, depth, dropped, [&](std::string_view p, std::string_view v) {
    pairs.emplace_back(p, v);
    return true;
  });
  return pairs;
}

std::string scanned_string_text(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (std::size_t pos = 0; pos < content.size();) {
    const std::size_t slash = content.find('\\', pos);
    out.append(content.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos || slash + 1 == content.size()) break;
    pos = decode_escape(content, slash + 1, out, false);
    if (pos == kEscapeUnfinished) break;
  }
  return out;
}

bool kept_as_text(std::string_view text) {
  const std::optional<Value> scalar = scalar_value(text);
  return !scalar || scalar->kind == Kind::Text;
}

bool opens_as_document(std::string_view text, bool top_level) {
  // At the top level a text read as a scalar is kept as one, never opened.
  if (top_level && scalar_value(text)) return false;
  const bool document = top_level ? worth_parsing(text) : may_be_document(text);
  return document && container_nesting(text) <= JsonProcessor::kMaxContainerNesting;
}

JsonProcessor::JsonProcessor(std::optional<std::uint64_t> max_buffer_size,
                             std::optional<std::uint64_t> min_object_length)
    : max_buffer_size_(max_buffer_size.value_or(kDefaultMaxBufferSize)),
      min_object_length_(min_object_length.value_or(kDefaultMinObjectLength)) {}

std::vector<json> JsonProcessor::values(const JsonBlockResult& result) const {
  if (!result.completed) return {};
  return {pairs_.to_json()};
}

std::string JsonProcessor::current_path() const {
  std::string out;
  append_current_path(out);
  return out;
}

void JsonProcessor::append_current_path(std::string& out) const {
  bool first = true;
  for (const auto& component : path_) {
    if (!first) out += '.';
    out += component;
    first = false;
  }
  if (pending_key_) {
    if (!first) out += '.';
    out += *pending_key_;
  }
}

void JsonProcessor::record(std::string_view scanned, std::string owned, bool in_scanned, bool debug,
                           const char* what, std::string_view rest) {
  const std::size_t size = in_scanned ? scanned.size() : owned.size();
  completed_ = true;
  if (size < min_object_length_ && !debug) {
    // Too short to keep, and nothing to log: the pair ends here.
    pending_key_.reset();
    return;
  }
  const std::size_t path_at = recorded_paths_.size();
  append_current_path(recorded_paths_);
  const std::size_t path_size = recorded_paths_.size() - path_at;
  if (size >= min_object_length_) {
    block_path_bytes_ += path_size;
    if (kept_before_block_ + block_path_bytes_ > path_budget()) over_path_budget_ = true;
  }
  recorded_.push_back({path_at, path_size, std::move(owned), scanned, in_scanned});
  if (hand_over_recorded_ && recorded_.size() >= kKeptBatch) hand_over_recorded_();
  if (debug) {
    const Recorded& pair = recorded_.back();
    const std::string_view path = path_of(pair);
    bool credential = is_credential_path(path);
    // A header written as {"name": "Authorization", "value": "Bearer x"} (as
    // HAR files write them, the name first): the value is shown by its name.
    // Its name may also come after the value: then it is looked for in what
    // follows.
    if (!frames_.empty() && frames_.back().kind == JsonFrame::Kind::Object && pending_key_) {
      JsonFrame& frame = frames_.back();
      if (*pending_key_ == "name") {
        frame.names_credential = base_utils::is_credential_name(pair.text());
        frame.named = true;
        if (frame.names_credential)
          masked_pair_paths_.insert(std::string(path.substr(0, path.size() - pending_key_->size())) + "value");
      }
      if (*pending_key_ == "value" &&
          (frame.named ? frame.names_credential : later_name_is_credential(rest)) && !credential) {
        credential = true;
        masked_pair_paths_.insert(std::string(path));
      }
    }
    const std::string_view text = pair.text();
    JSON_DEBUG("{} value parsed at path {}: {}", what, path,
               credential                              ? std::string(kMaskedValue)
               : events::may_carry_credentials(text) ? shorten_for_log(events::mask_credential_text(text))
                                                       : shorten_for_log(text));
  }
  pending_key_.reset();
}

std::expected<JsonBlockEntries, JsonIoError> JsonProcessor::process_chunk_entries(
    std::span<const std::uint8_t> block, const std::shared_ptr<const void>& holder) {
  if (block.size() > max_buffer_size_) {
    return std::unexpected(
        JsonIoError(fmt::format("Buffer size limit exceeded: {} + {} > {}", 0, block.size(), max_buffer_size_)));
  }
  const bool debug = base_utils::log::enabled(base_utils::log::Level::Debug, kTarget);
  input_bytes_ += block.size();
  block_path_bytes_ = 0;
  const std::string_view raw(reinterpret_cast<const char*>(block.data()), block.size());
  JSON_DEBUG("JSON Processor buffer state: {} bytes, block {}", raw.size(), block_count_ + 1);

  // A character the block's end cuts waits for the next block, so a text
  // reads the same wherever its blocks are cut.
  std::string joined;
  std::string_view bytes = raw;
  if (!cut_character_.empty()) {
    joined = std::move(cut_character_);
    joined.append(raw);
    bytes = joined;
  }
  const std::size_t tail = base_utils::utf8_incomplete_tail(bytes);
  cut_character_.assign(bytes.substr(bytes.size() - tail));
  bytes.remove_suffix(tail);
  std::string lossy;
  std::string_view decoded = bytes;
  if (auto err = base_utils::utf8_error(bytes)) {
    DLOG_WARN(kTarget, "Invalid UTF-8 sequence in buffer: {}", err->describe());
    lossy = base_utils::utf8_lossy(bytes);
    decoded = lossy;
  }
  // Nothing carried over (the usual case): the block is scanned where it lies.
  // What was carried lives on until the pairs are kept: they may lie in it.
  std::string_view text = decoded;
  std::string carried;
  if (!text_.empty()) {
    carried = std::move(text_);
    text_.clear();
    carried.append(decoded);
    text = carried;
  }
  // The buffer counts the unfinished token from its start, also the part of
  // a string that is kept decoded rather than as text.
  JSON_DEBUG("Processing chunk ({} bytes); buffer size now: {}", decoded.size(), carried_token_bytes_ + text.size());

  recorded_.clear();
  recorded_paths_.clear();
  touched_.clear();
  set_aside_.clear();
  completed_ = false;
  kept_before_block_ = kept_path_bytes_;
  hand_over_recorded_ = nullptr;
  // Texts are left in place only when the text scanned is the caller's block.
  const bool scanned_block = holder && text.data() == raw.data();
  const std::shared_ptr<const void>* held = scanned_block ? &holder : nullptr;
  // The pairs kept beside the scan have their records set aside to come
  // after the scan's, as they would once the block was scanned.
  std::vector<base_utils::log::OwnedRecord> keep_records;
  std::optional<OrderedStage<RecordedBatch>> keeper;
  if (keep_beside_scan_ && !debug && !report_set_aside_) {
    keeper.emplace(
        [this, held, &keep_records](std::span<const RecordedBatch> batches) {
          KeptRecords kept(keep_records);
          const base_utils::log::RouteScope route(&kept);
          for (const RecordedBatch& batch : batches) keep_all(batch.pairs, batch.paths, false, held);
        },
        1, 0, true);
    hand_over_recorded_ = [this, &keeper] {
      keeper->add(RecordedBatch{std::exchange(recorded_, {}), std::exchange(recorded_paths_, {})}, 1);
      recorded_.reserve(kKeptBatch);
    };
  }
  scan(text, debug);
  hand_over_recorded_ = nullptr;
  if (over_path_budget_) return path_budget_error();

  JsonBlockEntries result;
  result.completed = completed_;
  result.pairs = &pairs_;
  if (keeper) {
    keeper->add(RecordedBatch{std::exchange(recorded_, {}), std::exchange(recorded_paths_, {})}, 1);
    keeper->finish();
    for (base_utils::log::OwnedRecord& record : keep_records) base_utils::log::emit_owned(std::move(record));
  } else {
    keep_all(recorded_, recorded_paths_, debug, held);
  }
  recorded_.clear();
  recorded_paths_.clear();
  over_path_budget_ = over_path_budget_ || std::exchange(keep_over_budget_, false);
  if (over_path_budget_) return path_budget_error();
  if (!result.completed) {
    JSON_DEBUG("No key-value pairs found in block. Buffer size: {}", raw.size());
    // A block that holds a credential name, or goes on with a value under
    // one, may hold a credential's value: it is not shown.
    const bool credential = debug && (base_utils::mentions_credential_word(raw) ||
                                      (current_string_ && !string_is_key_ && is_credential_path(current_path())));
    JSON_DEBUG("Buffer contents: {}",
               credential ? std::string(kMaskedValue) : shorten_for_log(base_utils::utf8_lossy(raw)));
  }
  ++block_count_;
  result.changed = touched_in_key_order();
  result.set_aside = std::move(set_aside_);
  set_aside_.clear();
  touched_.clear();
  return result;
}

std::expected<JsonBlockResult, JsonIoError> JsonProcessor::process_chunk(std::span<const std::uint8_t> block) {
  auto entries = process_chunk_entries(block);
  if (!entries) return std::unexpected(std::move(entries.error()));
  JsonBlockResult result;
  result.completed = entries->completed;
  auto& changed = result.changed.get_ref<json::object_t&>();
  for (const std::size_t i : entries->changed)
    changed.emplace_hint(changed.end(), std::string(pairs_.path(i)), JsonPairStore::to_json(pairs_.value(i)));
  return result;
}

namespace {

// The first eight bytes of a path as one number, the missing ones as zero:
// a path whose number is smaller sorts first by bytes too.
std::uint64_t path_head(std::string_view path) {
  unsigned char bytes[8] = {};
  if (!path.empty()) std::memcpy(bytes, path.data(), std::min<std::size_t>(path.size(), 8));
  std::uint64_t head = 0;
  for (const unsigned char b : bytes) head = (head << 8) | b;
  return head;
}

struct Keyed {
  std::uint64_t head;
  std::size_t entry;
};

}  // namespace

std::vector<std::size_t> JsonProcessor::touched_in_key_order() {
  // Paths are unique in the store, so an entry touched twice sorts next to
  // itself. A body given whole touches every entry in one block: most
  // paths differ in their first eight bytes, compared as one number before
  // the texts are (many at once by their digits).
  constexpr std::size_t kDigitsFrom = 1024;
  std::vector<Keyed> keyed;
  keyed.reserve(touched_.size());
  for (const std::size_t i : touched_) keyed.push_back({path_head(pairs_.path(i)), i});
  const auto by_path = [&](const Keyed& a, const Keyed& b) {
    return a.entry != b.entry && pairs_.path(a.entry) < pairs_.path(b.entry);
  };
  if (keyed.size() < kDigitsFrom) {
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
      if (a.head != b.head) return a.head < b.head;
      return by_path(a, b);
    });
  } else {
    base_utils::sort_by_key_digits(keyed, [](const Keyed& k) { return k.head; }, std::vector<Keyed>(keyed.size()));
    for (auto first = keyed.begin(); first != keyed.end();) {
      auto last = std::find_if(first + 1, keyed.end(), [&](const Keyed& k) { return k.head != first->head; });
      if (last - first > 1) std::sort(first, last, by_path);
      first = last;
    }
  }
  std::vector<std::size_t> out;
  out.reserve(keyed.size());
  for (const Keyed& k : keyed)
    if (out.empty() || out.back() != k.entry) out.push_back(k.entry);
  return out;
}

std::unexpected<JsonIoError> JsonProcessor::path_budget_error() {
  std::string message = fmt::format("JSON paths too long: the kept paths would total more than {} bytes for {} bytes of input",
                                    path_budget(), input_bytes_);
  DLOG_WARN(kTarget, "{}", message);
  recorded_.clear();
  return std::unexpected(JsonIoError(std::move(message), JsonIoError::Kind::PathLimit));
}

void JsonProcessor::count_path(std::size_t size_before, std::string_view path) {
  if (pairs_.size() == size_before) return;  // an existing entry changed its value
  kept_path_bytes_ += path.size();
  if (kept_path_bytes_ > path_budget()) keep_over_budget_ = true;
}

void JsonProcessor::note_replaced(std::string_view path, const Value& incoming) {
  const std::size_t at = pairs_.find(path);
  if (at == pairs_.size() || at >= stored_by_block_.size() || stored_by_block_[at] != block_count_ + 1) return;
  // Stored by an earlier block, the value was handed out with that block.
  const Value old = pairs_.value(at);
  if (old.kind != Kind::Text || (incoming.kind == Kind::Text && incoming.text == old.text)) return;
  set_aside_.emplace_back(std::string(path), std::string(old.text));
}

void JsonProcessor::stamp(std::size_t i) {
  if (!report_set_aside_) return;
  if (stored_by_block_.size() <= i) stored_by_block_.resize(i + 1, 0);
  stored_by_block_[i] = block_count_ + 1;
}

void JsonProcessor::store(std::string_view path, const Value& value) {
  if (report_set_aside_) note_replaced(path, value);
  const std::size_t before = pairs_.size();
  touched_.push_back(pairs_.put(path, value));
  stamp(touched_.back());
  count_path(before, path);
}

void JsonProcessor::store_text(std::string_view path, std::string_view text,
                               const std::shared_ptr<const void>* holder) {
  if (report_set_aside_) note_replaced(path, Value::of_text(text));
  const std::size_t before = pairs_.size();
  touched_.push_back(holder ? pairs_.put_held(path, text, *holder) : pairs_.put(path, Value::of_text(text)));
  stamp(touched_.back());
  count_path(before, path);
}

void JsonProcessor::keep_all(std::span<const Recorded> pairs, std::string_view paths, bool debug,
                             const std::shared_ptr<const void>* holder) {
  const auto path_of = [paths](const Recorded& pair) { return paths.substr(pair.path_at, pair.path_size); };
  // The store's index is far larger than the caches: the slots of the
  // pairs are fetched before they are stored.
  for (const auto& pair : pairs)
    if (pair.text().size() >= min_object_length_) pairs_.prefetch(path_of(pair));
  for (const auto& pair : pairs) keep(pair, path_of(pair), debug, holder);
}

void JsonProcessor::keep(const Recorded& pair, std::string_view path, bool debug,
                         const std::shared_ptr<const void>* holder) {
  if (keep_over_budget_) return;  // the block fails
  const std::string_view text = pair.text();
  // Only a value that lies in the caller's block can be left there.
  if (!pair.in_scanned) holder = nullptr;
  if (text.size() < min_object_length_) {
    JSON_DEBUG("Value of length {} < min_object_length {} for path {}", text.size(), min_object_length_, path);
    return;
  }
  if (auto scalar = scalar_value(text)) {
    JSON_DEBUG("Adding non-string value: {} = {}", path, shown_value_debug(*scalar, shows_masked(path)));
    if (scalar->kind == Kind::Text) return store_text(path, text, holder);
    return store(path, *scalar);
  }
  if (!worth_parsing(text)) {
    // No nested document: the value is the one pair.
    JSON_DEBUG("Adding recursive value: {} = {}", path, shown_value_debug(Value::of_text(text), shows_masked(path)));
    return store_text(path, text, holder);
  }
  // The paths of a deep document held in a string count against the budget
  // as they are made, not once all of them are.
  JsonPairs pairs;
  std::uint64_t path_bytes = kept_path_bytes_;
  const bool whole = flatten_string_into(path, text, min_object_length_, kNestedDocumentDepth,
                                         report_set_aside_ ? &set_aside_ : nullptr,
                                         [&](std::string_view flat_path, std::string_view value) {
                                           path_bytes += flat_path.size();
                                           if (path_bytes > path_budget()) return false;
                                           pairs.emplace_back(flat_path, value);
                                           return true;
                                         });
  if (!whole) {
    keep_over_budget_ = true;
    return;
  }
  // The pairs of a document held in a string are read without their
  // objects' other members: a {"name", "value"} pair's value there is
  // shown as "****" when the document mentions a credential at all.
  const bool may_name_credentials = debug && base_utils::mentions_credential_word(text);
  for (auto& [flat_path, value] : pairs) {
    if (may_name_credentials && flat_path.ends_with(".value")) masked_pair_paths_.insert(flat_path);
    JSON_DEBUG("Adding recursive value: {} = {}", flat_path,
               shown_value_debug(Value::of_text(value), shows_masked(flat_path)));
    store(flat_path, Value::of_text(value));
  }
}

void JsonProcessor::scan(std::string_view text, bool debug) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  // Start of the current string in `text` while it holds no escape: such a
  // string is taken as a view once it ends, never copied piece by piece.
  constexpr std::size_t kNoView = std::string_view::npos;
  std::size_t view_start = kNoView;
  // Where the open string's quote lies in `text`, or kNoView when it opened
  // in an earlier block.
  std::size_t string_start = kNoView;
  const auto carry_token_to = [&](std::size_t end) {
    carried_token_bytes_ = string_start == kNoView ? carried_token_bytes_ + end : end - string_start;
  };
  while (pos < n && !over_path_budget_) {
    if (current_string_) {
      if (!escape_pending_) {
        // Take the run up to the next quote or backslash at once.
        const std::size_t end = find_quote_or_backslash(text, pos);
        if (view_start == kNoView) current_string_->append(text.substr(pos, end - pos));
        pos = end;
        if (pos == n) break;
        if (text[pos] == '\\') {
          if (view_start != kNoView) current_string_->assign(text.substr(view_start, pos - view_start));
          view_start = kNoView;
          escape_pending_ = true;
          ++pos;
          continue;
        }
        ++pos;  // closing quote
        const bool viewed = view_start != kNoView;
        const std::string_view scanned = viewed ? text.substr(view_start, pos - 1 - view_start) : std::string_view();
        view_start = kNoView;
        std::string value = viewed ? std::string() : std::move(*current_string_);
        current_string_.reset();
        if (string_is_key_) {
          pending_key_ = viewed ? std::string(scanned) : std::move(value);
          JSON_DEBUG("Object key parsed: {}", base_utils::debug_value(pending_key_));
        } else {
          record(scanned, std::move(value), viewed, debug, "String", text.substr(pos));
        }
        continue;
      }
      const std::size_t after = decode_escape(text, pos, *current_string_, debug);
      escape_pending_ = false;
      if (after == kEscapeUnfinished) {
        // The escape is read again, from its backslash, with the next block.
        carry_token_to(pos - 1);
        text_ = "\\" + std::string(text.substr(pos));
        return;
      }
      pos = after;
      continue;
    }

    const unsigned char b = static_cast<unsigned char>(text[pos]);
    switch (b) {
      case '"': {
        const bool is_key = !frames_.empty() && frames_.back().kind == JsonFrame::Kind::Object &&
                            frames_.back().expecting_key;
        JSON_DEBUG("Starting string literal. is_key: {}", is_key);
        current_string_.emplace();
        escape_pending_ = false;
        string_is_key_ = is_key;
        string_start = pos;
        ++pos;
        view_start = pos;
        continue;
      }
      case '{':
        if (pending_key_) {
          path_.push_back(std::move(*pending_key_));
          pending_key_.reset();
        }
        frames_.push_back({JsonFrame::Kind::Object, 0, false, true});
        JSON_DEBUG("StartObject encountered. Stack: {}", frames_debug(frames_));
        ++pos;
        continue;
      case '[': {
        const bool had_key = pending_key_.has_value();
        if (had_key) {
          path_.push_back(std::move(*pending_key_));
          pending_key_.reset();
        }
        frames_.push_back({JsonFrame::Kind::Array, 0, had_key, false});
        path_.emplace_back("0");
        JSON_DEBUG("StartArray encountered. Stack: {}", frames_debug(frames_));
        ++pos;
        continue;
      }
      case ',':
        if (!frames_.empty() && frames_.back().kind == JsonFrame::Kind::Array) {
          const std::string index = std::to_string(++frames_.back().index);
          if (path_.empty()) {
            path_.push_back(index);
          } else {
            path_.back() = index;
          }
        } else if (!frames_.empty()) {
          frames_.back().expecting_key = true;
          pending_key_.reset();
        }
        JSON_DEBUG("Comma encountered.");
        ++pos;
        continue;
      case ':':
        if (!frames_.empty() && frames_.back().kind == JsonFrame::Kind::Object) frames_.back().expecting_key = false;
        JSON_DEBUG("Colon encountered.");
        ++pos;
        continue;
      case ']':
        if (!frames_.empty() && frames_.back().kind == JsonFrame::Kind::Array) {
          if (!path_.empty()) path_.pop_back();
          if (frames_.back().had_key && !path_.empty()) path_.pop_back();
        }
        if (!frames_.empty()) frames_.pop_back();
        JSON_DEBUG("EndArray encountered. Stack: {}", frames_debug(frames_));
        ++pos;
        continue;
      case '}':
        if (!frames_.empty()) frames_.pop_back();
        if (!(!frames_.empty() && frames_.back().kind == JsonFrame::Kind::Array) && !path_.empty()) path_.pop_back();
        JSON_DEBUG("EndObject encountered. Stack: {}", frames_debug(frames_));
        ++pos;
        continue;
      default:
        break;
    }
    if (b == '-' || b == 'f' || b == 'n' || b == 't' || is_digit(static_cast<char>(b))) {
      std::size_t end = pos;
      while (end < n) {
        const char c = text[end];
        if (c == ',' || c == ':' || c == ']' || c == '}') break;
        if (static_cast<unsigned char>(c) < 0x80) {
          if (base_utils::is_unicode_whitespace(static_cast<unsigned char>(c))) break;
          ++end;
          continue;
        }
        const base_utils::Utf8Char ch = utf8_decode(text, end);
        if (base_utils::is_unicode_whitespace(ch.cp)) break;
        end += ch.len;
      }
      if (end == n && !cut_character_.empty()) {
        // The character after it is still to come, and may go on with the
        // literal: it is read again, whole, with the next block.
        carried_token_bytes_ = 0;
        text_.assign(text.substr(pos));
        return;
      }
      const std::string_view literal = text.substr(pos, end - pos);
      pos = end;
      if (is_literal_text(literal)) {
        record(literal, std::string(), true, debug, "Literal", text.substr(pos));
      } else {
        // A warning never quotes the body: the literal shows as its length.
        DLOG_WARN(kTarget, "Invalid literal encountered: [{} bytes]", literal.size());
      }
      continue;
    }
    // Whitespace and every other character are skipped.
    pos += b < 0x80 ? 1 : utf8_decode(text, pos).len;
  }
  // A string going on into the next block keeps what this one holds of it.
  if (view_start != kNoView) current_string_->assign(text.substr(view_start));
  if (current_string_) {
    carry_token_to(n);
  } else {
    carried_token_bytes_ = 0;
  }
  text_.clear();
}

std::vector<json> JsonProcessor::finalize() && {
  const bool debug = base_utils::log::enabled(base_utils::log::Level::Debug, kTarget);
  const std::size_t unfinished =
      text_.size() + cut_character_.size() + (current_string_ ? current_string_->size() + 1 : 0);
  if (unfinished != 0)
    JSON_DEBUG("Finalizing with {} bytes remaining in buffer (likely incomplete JSON)", unfinished);
  std::vector<json> out;
  if (!pairs_.empty()) {
    JSON_DEBUG("Final result: Adding flattened object with {} key-value pairs", pairs_.size());
    out.push_back(pairs_.to_json());
  }
  JSON_DEBUG("Finalization complete, returning {} objects", out.size());
  text_.clear();
  cut_character_.clear();
  frames_.clear();
  path_.clear();
  pairs_ = JsonPairStore();
  return out;
}

}  // namespace dodidod::streaming_core::pipeline
