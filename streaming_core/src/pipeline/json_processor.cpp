#include "streaming_core/pipeline/json_processor.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/log.hpp"
#include "base_utils/utf8.hpp"
#include "streaming_core/json_debug.hpp"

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

std::string frames_debug(const std::vector<JsonFrame>& frames) {
  std::string out = "[";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i) out += ", ";
    out += frames[i].debug();
  }
  return out + "]";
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

// The value stored for a kept pair's text (null, boolean, number), or nothing
// when it is to be kept as text.
std::optional<json> scalar_value(std::string_view text) {
  if (text == "true") return json(true);
  if (text == "false") return json(false);
  if (text == "null") return json(nullptr);
  if (!is_float_text(text)) return std::nullopt;
  if (auto i = parse_i64(text)) return json(*i);
  const double d = parse_float(text);
  if (std::isfinite(d)) return json(d);
  return json(std::string(text));
}

std::string value_debug(const json& v) {
  return std::string(base_utils::utf8_first_chars(debug_json(v), kLogValueChars));
}

// Deepest container nesting of a JSON text, brackets inside strings excluded.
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

// Membership of entry addresses, for picking a block's entries out of one
// walk over the whole map.
class AddressSet {
 public:
  explicit AddressSet(std::span<const void* const> addresses)
      : slots_(std::bit_ceil(addresses.size() * 2 + 2), nullptr) {
    for (const void* a : addresses) slots_[slot_of(a)] = a;
  }
  bool contains(const void* a) const { return slots_[slot_of(a)] == a; }

 private:
  std::size_t slot_of(const void* a) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = (reinterpret_cast<std::uintptr_t>(a) * 0x9E3779B97F4A7C15ULL >> 20) & mask;
    while (slots_[i] != nullptr && slots_[i] != a) i = (i + 1) & mask;
    return i;
  }
  std::vector<const void*> slots_;
};

}  // namespace

std::string JsonFrame::debug() const {
  if (kind == Kind::Object) return fmt::format("Object {{ expecting_key: {} }}", expecting_key);
  return fmt::format("Array {{ index: {}, had_key: {} }}", index, had_key);
}

std::string shorten_for_log(std::string_view value) {
  if (value.size() < 78) return std::string(value);
  return fmt::format("{}...{}", base_utils::utf8_first_chars(value, 40), base_utils::utf8_last_chars(value, 40));
}

JsonPairs flatten_string_value(std::string_view path, std::string_view value, std::uint64_t min_length,
                               int depth) {
  JsonPairs pairs;
  if (value.size() >= min_length) pairs.emplace_back(path, value);
  if (depth > 0 && may_be_document(value)) {
    if (container_nesting(value) > JsonProcessor::kMaxContainerNesting) {
      DLOG_WARN(kTarget, "Nested JSON at path {} has more than {} nested containers; not opened", path,
                JsonProcessor::kMaxContainerNesting);
      return pairs;
    }
    json doc = json::parse(value, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_discarded()) {
      DLOG_DEBUG(kTarget, "Detected nested JSON at path: {}", path);
      JsonPairs inner = flatten_json_value(doc, path, min_length, depth - 1);
      pairs.insert(pairs.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    }
  }
  return pairs;
}

JsonPairs flatten_json_value(const json& value, std::string_view path, std::uint64_t min_length, int depth) {
  JsonPairs pairs;
  auto append = [&](JsonPairs&& more) {
    pairs.insert(pairs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  switch (value.type()) {
    case json::value_t::string:
      return flatten_string_value(path, value.get_ref<const std::string&>(), min_length, depth);
    case json::value_t::array: {
      std::size_t i = 0;
      for (const auto& element : value) append(flatten_json_value(element, fmt::format("{}.{}", path, i++), min_length, depth));
      return pairs;
    }
    case json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        const std::string member_path = path.empty() ? key : fmt::format("{}.{}", path, key);
        append(flatten_json_value(member, member_path, min_length, depth));
      }
      return pairs;
    default:
      // Scalars are judged by the length of their path, as the back end does.
      if (path.size() >= min_length) pairs.emplace_back(path, value.dump(-1, ' ', false, json::error_handler_t::replace));
      return pairs;
  }
}

JsonProcessor::JsonProcessor(std::optional<std::uint64_t> max_buffer_size,
                             std::optional<std::uint64_t> min_object_length)
    : max_buffer_size_(max_buffer_size.value_or(kDefaultMaxBufferSize)),
      min_object_length_(min_object_length.value_or(kDefaultMinObjectLength)) {}

std::vector<json> JsonProcessor::values(const JsonBlockResult& result) const {
  if (!result.completed) return {};
  return {collected_};
}

std::string JsonProcessor::current_path() const {
  std::string out;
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
  return out;
}

void JsonProcessor::record(std::string value, bool debug, const char* what) {
  // Pairs too short to keep need their path only for the debug line.
  std::string path = (value.size() >= min_object_length_ || debug) ? current_path() : std::string();
  JSON_DEBUG("{} value parsed at path {}: {}", what, path, shorten_for_log(value));
  recorded_.push_back({std::move(path), std::move(value)});
  pending_key_.reset();
}

std::expected<JsonBlockEntries, JsonIoError> JsonProcessor::process_chunk_entries(
    std::span<const std::uint8_t> block) {
  if (block.size() > max_buffer_size_) {
    return std::unexpected(
        JsonIoError(fmt::format("Buffer size limit exceeded: {} + {} > {}", 0, block.size(), max_buffer_size_)));
  }
  const bool debug = base_utils::log::enabled(base_utils::log::Level::Debug, kTarget);
  const std::string_view raw(reinterpret_cast<const char*>(block.data()), block.size());
  JSON_DEBUG("JSON Processor buffer state: {} bytes, block {}", raw.size(), block_count_ + 1);

  std::string lossy;
  std::string_view decoded = raw;
  if (auto err = base_utils::utf8_error(raw)) {
    DLOG_WARN(kTarget, "Invalid UTF-8 sequence in buffer: {}", err->describe());
    lossy = base_utils::utf8_lossy(raw);
    decoded = lossy;
  }
  // Nothing carried over (the usual case): the block is scanned where it lies.
  std::string_view text = decoded;
  if (!text_.empty()) {
    text_.append(decoded);
    text = text_;
  }
  JSON_DEBUG("Processing chunk ({} bytes); buffer size now: {}", decoded.size(), text.size());

  recorded_.clear();
  touched_.clear();
  scan(text, debug);

  JsonBlockEntries result;
  result.completed = !recorded_.empty();
  for (auto& pair : recorded_) keep(pair, debug);
  recorded_.clear();
  if (!result.completed) {
    JSON_DEBUG("No key-value pairs found in block. Buffer size: {}", raw.size());
    JSON_DEBUG("Buffer contents: {}", shorten_for_log(base_utils::utf8_lossy(raw)));
  }
  ++block_count_;
  result.changed = touched_in_key_order();
  touched_.clear();
  return result;
}

std::expected<JsonBlockResult, JsonIoError> JsonProcessor::process_chunk(std::span<const std::uint8_t> block) {
  auto entries = process_chunk_entries(block);
  if (!entries) return std::unexpected(std::move(entries.error()));
  JsonBlockResult result;
  result.completed = entries->completed;
  auto& changed = result.changed.get_ref<json::object_t&>();
  for (const auto* entry : entries->changed) changed.emplace_hint(changed.end(), entry->first, entry->second);
  return result;
}

std::vector<const json::object_t::value_type*> JsonProcessor::touched_in_key_order() {
  std::vector<const json::object_t::value_type*> out;
  if (touched_.empty()) return out;
  const auto& members = collected_.get_ref<const json::object_t&>();
  if (touched_.size() * 8 >= members.size()) {
    // Much of the map changed: one walk over it in key order.
    const AddressSet touched(std::span(reinterpret_cast<const void* const*>(touched_.data()), touched_.size()));
    out.reserve(std::min(touched_.size(), members.size()));
    for (const auto& entry : members)
      if (touched.contains(&entry)) out.push_back(&entry);
    return out;
  }
  out = touched_;
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void JsonProcessor::store(std::string path, json value) {
  auto& members = collected_.get_ref<json::object_t&>();
  const auto it = members.insert_or_assign(std::move(path), std::move(value)).first;
  touched_.push_back(&*it);
}

void JsonProcessor::keep(Recorded& pair, bool debug) {
  if (pair.value.size() < min_object_length_) {
    JSON_DEBUG("Value of length {} < min_object_length {} for path {}", pair.value.size(), min_object_length_,
               pair.path);
    return;
  }
  if (auto scalar = scalar_value(pair.value)) {
    JSON_DEBUG("Adding non-string value: {} = {}", pair.path, value_debug(*scalar));
    store(std::move(pair.path), std::move(*scalar));
    return;
  }
  if (!worth_parsing(pair.value)) {
    // No nested document: the value is the one pair.
    json value(std::move(pair.value));
    JSON_DEBUG("Adding recursive value: {} = {}", pair.path, value_debug(value));
    store(std::move(pair.path), std::move(value));
    return;
  }
  for (auto& [path, text] : flatten_string_value(pair.path, pair.value, min_object_length_, kNestedDocumentDepth)) {
    json value(std::move(text));
    JSON_DEBUG("Adding recursive value: {} = {}", path, value_debug(value));
    store(std::move(path), std::move(value));
  }
}

void JsonProcessor::scan(std::string_view text, bool debug) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (current_string_) {
      if (!escape_pending_) {
        // Copy the run up to the next quote or backslash at once.
        const std::size_t end = find_quote_or_backslash(text, pos);
        current_string_->append(text.substr(pos, end - pos));
        pos = end;
        if (pos == n) break;
        if (text[pos] == '\\') {
          escape_pending_ = true;
          ++pos;
          continue;
        }
        ++pos;  // closing quote
        std::string value = std::move(*current_string_);
        current_string_.reset();
        if (string_is_key_) {
          pending_key_ = std::move(value);
          JSON_DEBUG("Object key parsed: {}", base_utils::debug_value(pending_key_));
        } else {
          record(std::move(value), debug, "String");
        }
        continue;
      }
      const base_utils::Utf8Char letter = utf8_decode(text, pos);
      switch (letter.cp) {
        case '"': case '/': case '\\': *current_string_ += static_cast<char>(letter.cp); break;
        case 'b': *current_string_ += '\b'; break;
        case 'f': *current_string_ += '\f'; break;
        case 'n': *current_string_ += '\n'; break;
        case 'r': *current_string_ += '\r'; break;
        case 't': *current_string_ += '\t'; break;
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
          if (chars < 4) {
            // The escape is read again, from its backslash, with the next block.
            escape_pending_ = false;
            std::string rest = "\\" + std::string(text.substr(pos));
            text_ = std::move(rest);
            return;
          }
          const std::string_view hex = text.substr(pos + 1, p - pos - 1);
          escape_pending_ = false;
          pos = p;
          if (!ascii) {
            *current_string_ += 'u';
            continue;
          }
          std::uint32_t v = 0;
          std::string_view digits = hex[0] == '+' ? hex.substr(1) : hex;
          auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
          if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits[0] == '+' ||
              digits[0] == '-') {
            JSON_DEBUG("Invalid hex in unicode escape: \\u{}", hex);
            *current_string_ += 'u';
          } else if (v >= 0xD800 && v <= 0xDFFF) {
            JSON_DEBUG("Invalid unicode code point: \\u{}", hex);
            *current_string_ += 'u';
          } else {
            std::string ch;
            base_utils::utf8_append(ch, v);
            JSON_DEBUG("Decoded unicode escape \\u{} to '{}'", hex, ch);
            *current_string_ += ch;
          }
          continue;
        }
        default: current_string_->append(text.substr(pos, letter.len)); break;
      }
      escape_pending_ = false;
      pos += letter.len;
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
        ++pos;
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
        const base_utils::Utf8Char ch = utf8_decode(text, end);
        if (base_utils::is_unicode_whitespace(ch.cp)) break;
        end += ch.len;
      }
      std::string literal(text.substr(pos, end - pos));
      pos = end;
      if (is_literal_text(literal)) {
        record(std::move(literal), debug, "Literal");
      } else {
        DLOG_WARN(kTarget, "Invalid literal encountered: {}", literal);
      }
      continue;
    }
    // Whitespace and every other character are skipped.
    pos += b < 0x80 ? 1 : utf8_decode(text, pos).len;
  }
  text_.clear();
}

std::vector<json> JsonProcessor::finalize() && {
  const bool debug = base_utils::log::enabled(base_utils::log::Level::Debug, kTarget);
  const std::size_t unfinished = text_.size() + (current_string_ ? current_string_->size() + 1 : 0);
  if (unfinished != 0)
    JSON_DEBUG("Finalizing with {} bytes remaining in buffer (likely incomplete JSON)", unfinished);
  std::vector<json> out;
  if (!collected_.empty()) {
    JSON_DEBUG("Final result: Adding flattened object with {} key-value pairs", collected_.size());
    out.push_back(std::move(collected_));
  }
  JSON_DEBUG("Finalization complete, returning {} objects", out.size());
  text_.clear();
  frames_.clear();
  path_.clear();
  collected_ = json::object();
  return out;
}

}  // namespace dodidod::streaming_core::pipeline
