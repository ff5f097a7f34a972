// YAML through libyaml's event parser, composed into the JSON value model by
// our own loop: plain scalars resolved by the YAML 1.2 core schema, aliases
// expanded under a node cap, nesting bounded. Anchored values and alias
// expansions are copies, so their bytes are drawn from the payload's
// flattening budget before they are made: a short text cannot ask for
// gigabytes by aliasing a large scalar many times.

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "content_typer/structured_parser.hpp"

namespace dodidod::content_typer {
namespace {

using nlohmann::json;

ContentTyperError yaml_error(std::string message) {
  return ContentTyperError::structured_parse_failed("yaml", std::move(message));
}

// Empty text never qualifies, so a bare sign, or "0x" with no digits, is not taken as a number.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// from_chars rejects a leading '+', so it is dropped first. Text that is not wholly a number gives
// nothing, and a magnitude beyond double, such as "1e400", gives null.
std::optional<json> to_double(std::string_view s) {
  std::string text(s);
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::invalid_argument || end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range || !std::isfinite(d)) return json(nullptr);
  return json(d);
}

// Optional sign, then digits with an optional '.' and fraction, with at least one digit on either
// side, then an optional exponent with digits. "5.", ".5" and "1e3" pass; ".", "1e" and "1.2.3" do
// not.
bool core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const std::size_t int_start = i;
  while (i < s.size() && is_dec(s[i])) ++i;
  const bool int_digits = i > int_start;
  bool frac_digits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t f = i;
    while (i < s.size() && is_dec(s[i])) ++i;
    frac_digits = i > f;
  } else if (!int_digits) {
    return false;
  }
  if (!int_digits && !frac_digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!all_of(s.substr(i), is_dec)) return false;
    i = s.size();
  }
  return i == s.size();
}

json resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view digits = s;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  // Non-negative integers are read as uint64 and negative ones as int64, so 18446744073709551615
  // stays exact, while 18446744073709551616 falls back to a double.
  if (all_of(digits, is_dec)) {
    if (negative) {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && end == s.data() + s.size()) return v;
    } else {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc() && end == digits.data() + digits.size()) return v;
    }
    if (auto d = to_double(s)) return *d;
  }
  // An octal or hex form too large for uint64 stays a string rather than becoming a double: "0x1F"
  // gives 31, but "0x" followed by seventeen hex digits gives its text.
  const bool octal = s.size() > 2 && s.starts_with("0o") && all_of(s.substr(2), is_oct);
  const bool hex = s.size() > 2 && s.starts_with("0x") && all_of(s.substr(2), is_hex);
  if (octal || hex) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, octal ? 8 : 16);
    if (ec == std::errc() && end == s.data() + s.size()) return v;
    return std::string(s);
  }
  std::string_view special = s;
  // s is not empty here, because the empty case returned null at the top.
  if (special[0] == '-' || special[0] == '+') special.remove_prefix(1);
  // JSON has no infinities or NaN, so these become null. NaN takes no sign, so "-.nan" falls
  // through core_float and stays a string.
  if (special == ".inf" || special == ".Inf" || special == ".INF") return nullptr;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return nullptr;
  if (core_float(s)) {
    if (auto d = to_double(s)) return *d;
  }
  return std::string(s);
}

// What one node of a copy costs beyond the bytes of its texts.
constexpr std::uint64_t kNodeBytes = sizeof(json);

// A remembered anchor: the value copied at each alias, the text an alias supplies when used as a
// key, and the node and byte cost that each alias charges again.
struct Anchor {
  json value;
  std::optional<std::string> key_text;  // a scalar's text, for use as a mapping key
  std::uint64_t nodes;
  std::uint64_t bytes;  // what a copy of `value` holds: texts, keys and nodes
};

// One open collection. nodes and bytes start with the collection's own node and grow with each
// child added, so an anchor on it knows what a copy costs when it closes.
struct Level {
  json value;
  std::optional<std::string> key;  // pending key of a mapping
  std::string anchor;
  std::uint64_t nodes = 1;
  std::uint64_t bytes = kNodeBytes;
};

class Composer {
 public:
  // libyaml reads the text in place, so the text must outlive the composer.
  Composer(std::string_view text, FlattenBudget& budget) : budget_(budget) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Composer() { yaml_parser_delete(&parser_); }
  // Copies are refused because each composer owns a parser that its destructor deletes.
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  // Pulls events and feeds them to step until the stream ends; the guard frees each event on every
  // path out of an iteration, failures included.
  std::expected<json, ContentTyperError> run() {
    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser_, &event)) {
        std::string message = parser_.problem != nullptr ? parser_.problem : "invalid YAML";
        // libyaml's marks count from zero, so one is added to report lines and columns from one.
        return std::unexpected(yaml_error(message + " at line " + std::to_string(parser_.problem_mark.line + 1) +
                                          " column " + std::to_string(parser_.problem_mark.column + 1)));
      }
      std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> guard(&event, yaml_event_delete);
      if (!step(event)) return std::unexpected(yaml_error(error_));
      if (event.type == YAML_STREAM_END_EVENT) break;
    }
    if (documents_ != 1) return std::unexpected(yaml_error(documents_ == 0 ? "no document" : "more than one document"));
    // The anchors' copies go with the composer; the expansions stay in the value.
    anchors_.clear();
    // Only the anchors' copies are given back; bytes spent on alias expansions stay spent, because
    // they live on in the returned value.
    budget_.refund(anchor_bytes_);
    return std::move(root_);
  }

 private:
  // A null pointer from libyaml, such as a missing anchor or tag, reads as an empty string.
  static std::string text_of(const yaml_char_t* p) { return p ? reinterpret_cast<const char*>(p) : ""; }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool step(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (++documents_ > 1) return fail("more than one document");
        anchors_.clear();
        return true;
      case YAML_SCALAR_EVENT: {
        const auto& s = event.data.scalar;
        std::string text(reinterpret_cast<const char*>(s.value), s.length);
        // Only a plain scalar without an explicit !!str tag is resolved; quoted and block scalars
        // stay strings.
        const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE && text_of(s.tag) != "tag:yaml.org,2002:str";
        const std::uint64_t bytes = kNodeBytes + text.size();
        // A key is kept as its raw text and never resolved, so the keys 10 and true stay the
        // strings "10" and "true".
        if (expecting_key()) {
          if (s.anchor && !remember(text_of(s.anchor), json(text), text, 1, bytes)) return false;
          set_key(std::move(text));
          return true;
        }
        json value = plain ? resolve_plain(text) : json(std::move(text));
        if (s.anchor) {
          std::optional<std::string> key_text;
          // An anchored scalar that resolved to a non-string still records its source text, so an
          // alias of "&n 10" used as a key gives "10".
          if (value.is_string()) key_text = value.get<std::string>();
          else key_text = std::string(reinterpret_cast<const char*>(s.value), s.length);
          if (!remember(text_of(s.anchor), value, std::move(key_text), 1, bytes)) return false;
        }
        return add(std::move(value), 1, bytes);
      }
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(text_of(event.data.alias.anchor));
        if (it == anchors_.end()) return fail("unknown anchor " + text_of(event.data.alias.anchor));
        // The count is summed over every alias in the document, so many small expansions reach the
        // cap just as one large one does.
        alias_nodes_ += it->second.nodes;
        if (alias_nodes_ > kMaxYamlAliasNodes) return fail("aliases expand to more than " + std::to_string(kMaxYamlAliasNodes) + " nodes");
        if (expecting_key()) {
          if (!it->second.key_text) return fail("a collection as mapping key");
          // As a key, an alias costs only its text; as a value, it costs the full copy recorded
          // for the anchor.
          if (!budget_.spend(it->second.key_text->size())) return over_budget("aliases");
          set_key(*it->second.key_text);
          return true;
        }
        if (!budget_.spend(it->second.bytes)) return over_budget("aliases");
        return add(json(it->second.value), it->second.nodes, it->second.bytes);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (expecting_key()) return fail("a collection as mapping key");
        if (stack_.size() >= kMaxStructuredDepth)
          return fail("nesting deeper than " + std::to_string(kMaxStructuredDepth) + " levels");
        const bool map = event.type == YAML_MAPPING_START_EVENT;
        const yaml_char_t* anchor = map ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
        // text_of gives an empty name when there is no anchor, and the end event remembers only a
        // non-empty one.
        stack_.push_back(Level{map ? json::object() : json::array(), std::nullopt, text_of(anchor), 1, kNodeBytes});
        return true;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Level level = std::move(stack_.back());
        stack_.pop_back();
        if (!level.anchor.empty() && !remember(level.anchor, level.value, std::nullopt, level.nodes, level.bytes))
          return false;
        return add(std::move(level.value), level.nodes, level.bytes);
      }
      default: return true;
    }
  }

  // True when the innermost open collection is a mapping with no pending key, so the next node is
  // its key.
  bool expecting_key() const { return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key; }

  bool over_budget(std::string_view what) {
    return fail(fmt::format("{} copy more than the {} bytes allowed", what, budget_.limit()));
  }

  // A mapping key; its bytes are part of any copy of the mapping.
  void set_key(std::string key) {
    stack_.back().bytes += key.size();
    stack_.back().key = std::move(key);
  }

  // Stores a copy of an anchored node and charges its bytes to the budget before the copy is made.
  // Anchored nodes are also bounded by count: their running total may not exceed twice nodes_seen_
  // plus kMaxYamlAliasNodes, because nested anchors each count their whole subtree again. A
  // repeated name replaces the earlier anchor.
  bool remember(std::string name, const json& value, std::optional<std::string> key_text, std::uint64_t nodes,
                std::uint64_t bytes) {
    // Anchored nodes are copied; bound the copies as the expansions are.
    anchor_nodes_ += nodes;
    if (anchor_nodes_ > 2 * nodes_seen_ + kMaxYamlAliasNodes) return fail("anchored nodes exceed the document's size");
    if (!budget_.spend(bytes)) return over_budget("anchors");
    // Kept separately so that run() refunds exactly what the anchors took.
    anchor_bytes_ += bytes;
    anchors_[std::move(name)] = Anchor{value, std::move(key_text), nodes, bytes};
    return true;
  }

  // Places a finished node in the open collection, or makes it the root when none is open, and
  // adds its cost to the parent so that enclosing anchors and aliases charge it. A mapping value
  // takes the pending key, and a repeated key replaces the earlier value.
  bool add(json value, std::uint64_t nodes, std::uint64_t bytes) {
    // One per call: an alias expansion counts as a single node here, however many nodes it copies.
    nodes_seen_ += 1;
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Level& parent = stack_.back();
    parent.nodes += nodes;
    parent.bytes += bytes;
    if (parent.value.is_array()) {
      parent.value.push_back(std::move(value));
    } else {
      parent.value[*parent.key] = std::move(value);
      parent.key.reset();
    }
    return true;
  }

  yaml_parser_t parser_;
  FlattenBudget& budget_;
  std::vector<Level> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  json root_;
  int documents_ = 0;
  // Nodes copied by all alias expansions so far, checked against kMaxYamlAliasNodes.
  std::uint64_t alias_nodes_ = 0;
  std::uint64_t anchor_nodes_ = 0;
  std::uint64_t nodes_seen_ = 0;
  std::uint64_t anchor_bytes_ = 0;
  std::string error_;
};

}  // namespace

std::expected<json, ContentTyperError> read_yaml_value(std::string_view text, FlattenBudget& budget) {
  return Composer(text, budget).run();
}

std::expected<json, ContentTyperError> read_yaml_value(std::string_view text) {
  // A budget built from the text's own length, for callers that have no budget of their own.
  FlattenBudget budget(text.size());
  return read_yaml_value(text, budget);
}

}  // namespace dodidod::content_typer
