// TOML through toml++, converted straight into the JSON value model as its JSON
// text would read back. toml++ recurses on header segments, dotted keys and
// inline nesting, so a lexical pre-scan refuses deep documents before it runs.

#include <toml++/toml.h>

#include <cmath>

#include <fmt/format.h>

#include "content_typer/structured_parser.hpp"

namespace dodidod::content_typer {
namespace {

using nlohmann::json;

// The name passed along marks the failing stage: "toml" for the pre-scan and toml++ parsing,
// "toml->json" for the conversion into the value model.
ContentTyperError toml_error(std::string_view name, std::string message) {
  return ContentTyperError::structured_parse_failed(std::string(name), std::move(message));
}

std::string too_deep() { return fmt::format("nesting deeper than {} levels", kMaxStructuredDepth); }

// Skips a string starting at s[i] (a quote); returns the index after it.
std::size_t skip_string(std::string_view s, std::size_t i) {
  const char q = s[i];
  // A multi-line string opens with three of the same quote character, so a basic string opens with
  // three double quotes and a literal string with three single quotes.
  const bool multi = s.substr(i, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''");
  if (multi) {
    const std::size_t end = s.find(q == '"' ? "\"\"\"" : "'''", i + 3);
    // An unterminated string swallows the rest of the text, which ends the caller's scan.
    if (end == std::string_view::npos) return s.size();
    std::size_t j = end + 3;
    while (j < s.size() && s[j] == q) ++j;  // up to two quotes may close the content
    // Literal strings have no escapes, so the first closing triple found above is their end; only
    // basic strings need the rescan below.
    if (q == '"') {
      // An escaped quote cannot end a basic string: rescan honouring escapes.
      std::size_t k = i + 3;
      while (k < s.size()) {
        if (s[k] == '\\') {
          // A backslash consumes the next character as well, so an escaped quote is never read as
          // part of a closing triple.
          k += 2;
        } else if (s.substr(k, 3) == "\"\"\"") {
          k += 3;
          while (k < s.size() && s[k] == '"') ++k;
          return k;
        } else {
          ++k;
        }
      }
      return s.size();
    }
    return j;
  }
  // Single-line strings end at their matching quote or at a newline, and the returned index is one
  // past the character that stopped the scan.
  std::size_t k = i + 1;
  while (k < s.size() && s[k] != q && s[k] != '\n') {
    // Only basic strings have escapes; a backslash in a literal string is an ordinary character.
    if (q == '"' && s[k] == '\\') ++k;
    ++k;
  }
  return k < s.size() ? k + 1 : s.size();
}

// Refuses nesting (header segments, dotted-key segments, inline arrays and
// tables) beyond the value model's limit; counts generously, never recursing.
bool toml_nesting_within_limit(std::string_view s) {
  // Depth contributed by the most recent table header; top-level keys nest below it.
  std::size_t header = 0;
  std::vector<std::pair<char, std::size_t>> open;  // inline containers and their depth
  // True while reading a key, that is, before its '=' or inside an inline table waiting for its
  // next key.
  bool in_key = true;
  bool line_start = true;
  std::size_t key_dots = 0;
  // Depth of the value now being read; a container opened here sits one level below it.
  std::size_t current = 0;
  // Keys count from the innermost open inline container, or from the current header when none is
  // open.
  auto base = [&] { return open.empty() ? header : open.back().second; };
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '#') {
      const std::size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl;
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_string(s, i);
      line_start = false;
      continue;
    }
    if (c == '\n') {
      // Newlines inside an inline array do not end the key/value pair, so only a newline at top
      // level resets to key reading.
      if (open.empty()) {
        in_key = true;
        line_start = true;
        key_dots = 0;
      }
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    // A '[' is a header only at the start of a line outside any inline container; anywhere else it
    // opens an array value.
    if (line_start && open.empty() && c == '[') {
      // Table header: its segments are its nesting.
      std::size_t dots = 0;
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != ']' && s[j] != '\n') {
        if (s[j] == '"' || s[j] == '\'') {
          j = skip_string(s, j);
          continue;
        }
        // Dots inside quoted segments are skipped with the string, so "a.b" counts as one segment.
        if (s[j] == '.' && ++dots >= kMaxStructuredDepth) return false;
        ++j;
      }
      // Depth is the segment count, plus one for an array of tables, whose entries are tables
      // inside an array. For example, [[a.b]] has one dot, giving 2 + 1 = 3.
      header = dots + 1 + (i + 1 < s.size() && s[i + 1] == '[' ? 1 : 0);
      i = j;
      line_start = false;
      in_key = false;
      continue;
    }
    line_start = false;
    if (in_key) {
      if (c == '.') {
        // For example, with base 0 and kMaxStructuredDepth 3, the key a.b.c = fails at its second
        // dot: 0 + 2 + 1 = 4 > 3.
        if (base() + ++key_dots + 1 > kMaxStructuredDepth) return false;
      } else if (c == '=') {
        // A dotted key places its value at one level per segment below the base.
        current = base() + key_dots + 1;
        in_key = false;
      } else if (c == '}' && !open.empty()) {
        open.pop_back();
        in_key = false;
      }
      ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      const std::size_t depth = current + 1;
      if (depth > kMaxStructuredDepth) return false;
      open.emplace_back(c, depth);
      current = depth;
      if (c == '{') {
        in_key = true;
        key_dots = 0;
      }
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
      // After a container closes, the value slot drops back to the enclosing container's depth, or
      // to the header depth.
      current = base();
    } else if (c == ',' && !open.empty()) {
      // A comma starts the next element at the container's own depth; in an inline table the next
      // token is a key again.
      current = open.back().second;
      if (open.back().first == '{') {
        in_key = true;
        key_dots = 0;
      }
    }
    ++i;
  }
  return true;
}

// Renders HH:MM:SS plus a fraction with trailing zeros stripped. For example, nanosecond 500000000
// gives "500000000", then "5", then "12:00:00.5".
std::string time_text(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

std::string date_text(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

// Dates and times become a single-key object rather than a plain string. That object is one more
// nesting level, which is why the date and time cases below check depth as well.
json date_time_value(std::string text) { return json::object({{"$__toml_private_datetime", std::move(text)}}); }

// Recursion is bounded: the pre-scan limits toml++'s tree, and every level
// checks the limit before descending.
bool convert(const toml::node& node, std::size_t depth, json& out) {
  switch (node.type()) {
    case toml::node_type::table: {
      // The check runs before any child is converted, so a too-deep table fails without building a
      // partial subtree.
      if (depth > kMaxStructuredDepth) return false;
      out = json::object();
      for (const auto& [key, child] : *node.as_table()) {
        json value;
        if (!convert(child, depth + 1, value)) return false;
        out[std::string(key.str())] = std::move(value);
      }
      return true;
    }
    case toml::node_type::array: {
      if (depth > kMaxStructuredDepth) return false;
      out = json::array();
      for (const toml::node& child : *node.as_array()) {
        json value;
        if (!convert(child, depth + 1, value)) return false;
        out.push_back(std::move(value));
      }
      return true;
    }
    case toml::node_type::string: out = node.as_string()->get(); return true;
    case toml::node_type::integer: out = node.as_integer()->get(); return true;
    case toml::node_type::floating_point: {
      const double d = node.as_floating_point()->get();
      // JSON has no infinities or NaN, so TOML inf and nan values become null.
      out = std::isfinite(d) ? json(d) : json(nullptr);
      return true;
    }
    case toml::node_type::boolean: out = node.as_boolean()->get(); return true;
    case toml::node_type::date:
      if (depth > kMaxStructuredDepth) return false;
      out = date_time_value(date_text(node.as_date()->get()));
      return true;
    case toml::node_type::time:
      if (depth > kMaxStructuredDepth) return false;
      out = date_time_value(time_text(node.as_time()->get()));
      return true;
    case toml::node_type::date_time: {
      if (depth > kMaxStructuredDepth) return false;
      const toml::date_time& dt = node.as_date_time()->get();
      std::string text = date_text(dt.date) + "T" + time_text(dt.time);
      if (dt.offset) {
        // The offset is held in minutes. For example, -330 gives magnitude 330 and the text
        // "-05:30".
        const int minutes = dt.offset->minutes;
        if (minutes == 0) {
          text += 'Z';
        } else {
          const int magnitude = minutes < 0 ? -minutes : minutes;
          text += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
        }
      }
      out = date_time_value(std::move(text));
      return true;
    }
    // Any node type not listed above converts to null.
    default: out = nullptr; return true;
  }
}

}  // namespace

std::expected<json, ContentTyperError> read_toml_value(std::string_view text) {
  // toml::parse recurses on nesting, so the lexical pre-scan must reject deep input before the
  // parser runs.
  if (!toml_nesting_within_limit(text)) return std::unexpected(toml_error("toml", too_deep()));
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(toml_error("toml", std::string(error.description())));
  }
  json value;
  // The root table counts as depth 1.
  if (!convert(table, 1, value)) return std::unexpected(toml_error("toml->json", too_deep()));
  return value;
}

}  // namespace dodidod::content_typer
