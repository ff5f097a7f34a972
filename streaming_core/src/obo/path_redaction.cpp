#include "streaming_core/obo/path_redaction.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/log.hpp"
#include "base_utils/text_normalizer.hpp"
#include "streaming_core/json_debug.hpp"
#include "streaming_core/pipeline/json_processor.hpp"

DODIDOD_LOG_MODULE("streaming_core::path_redaction")

namespace dodidod::streaming_core::obo {
namespace {

using json = nlohmann::json;
using config::KeyGroup;

constexpr std::string_view kTarget = "dodidod::path_redaction";
constexpr std::string_view kMarkerText = "!-REDACTED";
constexpr std::size_t kLoggedItems = 5;
// Longer runs of empty depth levels are not walked one by one: a caller may
// give any depth.
constexpr std::uint64_t kLevelGap = 64;

// The texts quoted with backslash escapes, separated by ", ", between
// `open` and `close`: ["a", "b"] for paths, {"a", "b"} for key sets.
template <typename Range>
std::string quoted(const Range& texts, char open = '[', char close = ']') {
  std::string out(1, open);
  bool first = true;
  for (const auto& s : texts) {
    if (!first) out += ", ";
    first = false;
    out += base_utils::debug_str(s);
  }
  return out + close;
}

std::string join_path(std::span<const std::string> segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '.';
    out += segments[i];
  }
  return out;
}

std::string dump_compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Containers are named by kind and size only: an error text must not copy a
// whole document.
std::string short_debug(const json& value) {
  if (value.is_array()) return fmt::format("Array [{} elements]", value.size());
  if (value.is_object()) return fmt::format("Object {{{} members}}", value.size());
  if (value.is_string() && value.get_ref<const std::string&>().size() > 64) {
    const std::string& s = value.get_ref<const std::string&>();
    std::size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return "String(" + base_utils::debug_str(s.substr(0, cut)) + "...)";
  }
  return debug_json(value);
}

// Whether `value` is the text an item was made for: the string itself, the
// string as the pipeline extracts it (unescaped and normalised), or the
// text of a scalar.
bool holds_text(const json& value, const std::string& original) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    return s == original || base_utils::normalize_owned_valid_text(base_utils::decode_all_escapes(s)) == original;
  }
  if (value.is_array() || value.is_object()) return false;
  return dump_compact(value) == original;
}

// One document and the JSON texts held in its strings that items lead
// through, each parsed once per call and written back, when changed, at
// the end. Entries are keyed by the string value that holds them; replacing
// a value drops the entries inside it.
class Rewriter {
 public:
  explicit Rewriter(json& root) : root_(root) {}

  struct Target {
    json* node;
    std::ptrdiff_t entry;  // nested text holding the node, -1 for the document
    std::string label;     // member name or index of the node in its parent
    bool in_array;
    std::size_t trail;  // step that reached the node
  };

  // Every value `path` names.
  std::vector<Target> resolve(std::span<const std::string> path) {
    trail_.clear();
    std::vector<Target> targets;
    std::unordered_set<const json*> seen;
    std::vector<std::size_t> stack{push_step({&root_, 0, -1, {}, false, false, npos})};
    const std::size_t n = path.size();
    // A document that is one string has the empty path where the pipeline
    // names its values: "" for the string, ".k" for member k of the JSON
    // it holds.
    if (root_.is_string() && n > 0 && path[0].empty())
      stack.push_back(push_step({&root_, 1, -1, {}, false, false, npos}));
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      const Step step = trail_[at];
      json& value = *step.node;
      if (step.seg == n) {
        if (seen.insert(step.node).second)
          targets.push_back({step.node, step.entry, step.label, step.in_array, at});
        continue;
      }
      if (value.is_array()) {
        auto& elements = *value.get_ptr<json::array_t*>();
        if (auto i = index_segment(path[step.seg]); i && *i < elements.size())
          stack.push_back(push_step({&elements[*i], step.seg + 1, step.entry, std::to_string(*i), true, true, at}));
      } else if (value.is_object()) {
        auto& members = *value.get_ptr<json::object_t*>();
        std::string name = path[step.seg];
        for (std::size_t j = step.seg;;) {
          if (auto found = members.find(name); found != members.end()) {
            const json& member = found->second;
            if (j + 1 < n && (member.is_array() || member.is_object()))
              DLOG_DEBUG(kTarget, "Key '{}' contains native JSON {}, recursing directly...", name,
                         member.is_array() ? "array" : "object");
            stack.push_back(push_step({&found->second, j + 1, step.entry, name, false, true, at}));
          }
          if (++j == n) break;
          name += '.';
          // Only go on joining while some member begins with the name so far.
          auto next = members.lower_bound(name);
          if (next == members.end() || !next->first.starts_with(name)) break;
          name += path[j];
        }
      } else if (value.is_string()) {
        if (auto entry = nested(step.node, step.label, step.in_array, step.entry))
          stack.push_back(push_step({&entries_[*entry].parsed, step.seg, *entry, {}, false, false, at}));
      }
    }
    return targets;
  }

  // Members holding a native array or object that the target was reached
  // through, innermost first.
  std::vector<std::string> native_keys(const Target& target) const {
    if (target.trail == npos) return {walk_native_.rbegin(), walk_native_.rend()};
    std::vector<std::string> keys;
    for (std::size_t at = trail_[target.trail].from; at != npos; at = trail_[at].from) {
      const Step& step = trail_[at];
      if (step.named && !step.in_array && (step.node->is_array() || step.node->is_object()))
        keys.push_back(step.label);
    }
    return keys;
  }

  // The segments from the document root to a target, member names and
  // indices, strings holding JSON passed through.
  std::vector<std::string> real_path(const Target& target) const {
    std::vector<std::string> out;
    for (std::size_t at = target.trail; at != npos; at = trail_[at].from)
      if (trail_[at].named) out.push_back(trail_[at].label);
    std::reverse(out.begin(), out.end());
    return out;
  }

  // The plain walk, one segment a step, for a path that names nothing:
  // the member its last segment names, added when `may_add`, or why the
  // path cannot be followed.
  std::expected<Target, std::string> walk(std::span<const std::string> path, bool may_add) {
    json* cur = &root_;
    std::ptrdiff_t entry = -1;
    walk_native_.clear();
    for (std::size_t i = 0; i < path.size(); ++i) {
      const std::string& seg = path[i];
      const bool last = i + 1 == path.size();
      if (auto index = index_segment(seg)) {
        if (!cur->is_array()) return std::unexpected(fmt::format("Expected array for index '{}', found non-array", seg));
        auto& elements = *cur->get_ptr<json::array_t*>();
        if (*index >= elements.size())
          return std::unexpected(fmt::format("Array index {} out of bounds (length {})", *index, elements.size()));
        json& element = elements[*index];
        if (last) return Target{&element, entry, std::to_string(*index), true, npos};
        if (element.is_string()) {
          if (auto e = nested(&element, std::to_string(*index), true, entry)) {
            cur = &entries_[*e].parsed;
            entry = *e;
            continue;
          }
        }
        cur = &element;
        continue;
      }
      if (!cur->is_object())
        return std::unexpected(fmt::format("Expected object or array at '{}', found {}", seg, short_debug(*cur)));
      auto& members = *cur->get_ptr<json::object_t*>();
      auto found = members.find(seg);
      if (last) {
        if (found != members.end()) return Target{&found->second, entry, seg, false, npos};
        if (!may_add) return std::unexpected(fmt::format("Key '{}' not found", seg));
        return Target{&members[seg], entry, seg, false, npos};
      }
      if (found == members.end()) return std::unexpected(fmt::format("Key '{}' not found", seg));
      json& member = found->second;
      if (member.is_string()) {
        auto e = nested(&member, seg, false, entry);
        if (!e) return std::unexpected(fmt::format("Failed to parse nested JSON at '{}': {}", seg, failure_of(&member)));
        cur = &entries_[*e].parsed;
        entry = *e;
      } else if (member.is_array() || member.is_object()) {
        DLOG_DEBUG(kTarget, "Key '{}' contains native JSON {}, recursing directly...", seg,
                   member.is_array() ? "array" : "object");
        walk_native_.push_back(seg);
        cur = &member;
      } else {
        return std::unexpected(fmt::format("Key '{}' is neither a JSON string nor an object/array (found: {})", seg,
                                           short_debug(member)));
      }
    }
    return std::unexpected(std::string("Empty path"));
  }

  void write(const Target& target, std::string_view replacement) {
    drop_within(*target.node);
    if (target.in_array) {
      DLOG_DEBUG(kTarget, "Replacing array element [{}] with redacted value ({} bytes)", target.label,
                 replacement.size());
    } else {
      const std::size_t old = target.node->is_string() ? target.node->get_ref<const std::string&>().size() : 0;
      DLOG_DEBUG(kTarget, "Replacing key '{}' (old: {} bytes) with redacted value ({} bytes)", target.label, old,
                 replacement.size());
    }
    *target.node = std::string(replacement);
    for (std::ptrdiff_t e = target.entry; e >= 0 && !entries_[e].dirty; e = entries_[e].parent)
      entries_[e].dirty = true;
    if (target.in_array) {
      DLOG_DEBUG(kTarget, "Successfully replaced array element [{}]", target.label);
    } else {
      DLOG_DEBUG(kTarget, "Successfully inserted redacted value for key '{}'", target.label);
    }
  }

  // Writes the changed nested texts back into their strings, innermost
  // first (an inner text was always parsed after the one holding it).
  std::expected<void, std::string> flush() {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      Nested& e = *it;
      if (!e.live || !e.ok || !e.dirty) continue;
      std::string text;
      try {
        text = dump_compact(e.parsed);
      } catch (const std::exception& ex) {
        return std::unexpected(e.in_array ? fmt::format("Failed to serialize at index {}: {}", e.label, ex.what())
                                          : fmt::format("Failed to serialize at '{}': {}", e.label, ex.what()));
      }
      const std::size_t old = e.node->get_ref<const std::string&>().size();
      if (e.in_array) {
        DLOG_DEBUG(kTarget, "Re-serialized nested JSON at array[{}]: {} -> {} bytes", e.label, old, text.size());
        *e.node = std::move(text);
        DLOG_DEBUG(kTarget, "Updated array[{}] with re-serialized value", e.label);
      } else {
        DLOG_DEBUG(kTarget, "Re-serialized nested JSON at key '{}': {} -> {} bytes", e.label, old, text.size());
        *e.node = std::move(text);
        DLOG_DEBUG(kTarget, "Updated parent with re-serialized value for key '{}'", e.label);
      }
    }
    entries_.clear();
    by_node_.clear();
    return {};
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  struct Step {
    json* node;
    std::size_t seg;  // segments used so far
    std::ptrdiff_t entry;
    std::string label;
    bool in_array;
    bool named;  // false for the document root and a parsed nested text
    std::size_t from;
  };

  struct Nested {
    json* node;
    json parsed;
    bool ok;            // parsed; else `error` tells why not
    std::string error;
    std::string label;
    bool in_array;
    std::ptrdiff_t parent;
    bool dirty = false;
    bool live = true;
  };

  std::size_t push_step(Step step) {
    trail_.push_back(std::move(step));
    return trail_.size() - 1;
  }

  // The parsed text of the string at `node`, parsed on first use.
  std::optional<std::ptrdiff_t> nested(json* node, const std::string& label, bool in_array, std::ptrdiff_t parent) {
    auto found = by_node_.find(node);
    std::ptrdiff_t index;
    if (found != by_node_.end()) {
      index = found->second;
    } else {
      if (!in_array) DLOG_DEBUG(kTarget, "Key '{}' contains nested JSON string, parsing...", label);
      auto parsed = parse_bounded_json(node->get_ref<const std::string&>());
      index = static_cast<std::ptrdiff_t>(entries_.size());
      if (parsed) {
        entries_.push_back({node, std::move(*parsed), true, {}, label, in_array, parent});
      } else {
        entries_.push_back({node, json(), false, std::move(parsed.error()), label, in_array, parent});
      }
      by_node_.emplace(node, index);
    }
    if (!entries_[index].ok) return std::nullopt;
    return index;
  }

  std::string failure_of(const json* node) const {
    auto found = by_node_.find(node);
    return found == by_node_.end() ? std::string() : entries_[found->second].error;
  }

  // Forgets the nested texts of strings inside `value`, which is about to
  // be replaced.
  void drop_within(const json& value) {
    if (by_node_.empty()) return;
    std::vector<const json*> stack{&value};
    while (!stack.empty()) {
      const json* v = stack.back();
      stack.pop_back();
      if (v->is_string()) {
        auto found = by_node_.find(v);
        if (found == by_node_.end()) continue;
        Nested& e = entries_[found->second];
        e.live = false;
        by_node_.erase(found);
        if (e.ok) stack.push_back(&e.parsed);
      } else if (v->is_array() || v->is_object()) {
        for (const json& child : *v) stack.push_back(&child);
      }
    }
  }

  json& root_;
  std::vector<Step> trail_;
  std::vector<std::string> walk_native_;  // native containers the last walk passed
  std::deque<Nested> entries_;
  std::unordered_map<const json*, std::ptrdiff_t> by_node_;
};

void log_native_passes(const Rewriter& rewriter, const Rewriter::Target& target) {
  for (const std::string& key : rewriter.native_keys(target))
    DLOG_DEBUG(kTarget, "Successfully applied redaction through native JSON at key '{}'", key);
}

// Applies one item: every value its path names, else the plain walk.
std::expected<void, std::string> apply_item(Rewriter& rewriter, std::span<const std::string> path,
                                            std::string_view replacement, const std::optional<std::string>& original) {
  if (path.empty()) return std::unexpected(std::string("Empty path"));
  auto targets = rewriter.resolve(path);
  if (!targets.empty()) {
    // A path can name several values (a key holding "." and the nested
    // keys it spells); only those holding the text to redact are written.
    bool written = false;
    for (const auto& t : targets) {
      if (original && !holds_text(*t.node, *original)) continue;
      rewriter.write(t, replacement);
      log_native_passes(rewriter, t);
      written = true;
    }
    if (!written) return std::unexpected(std::string("value at path is not the value to redact"));
    return {};
  }
  auto target = rewriter.walk(path, !original);
  if (!target) return std::unexpected(std::move(target.error()));
  rewriter.write(*target, replacement);
  log_native_passes(rewriter, *target);
  return {};
}

std::set<std::string_view> group_keys(const std::vector<KeyGroup>& groups) {
  std::set<std::string_view> keys;
  for (const auto& g : groups)
    for (const auto& k : g.keys) keys.insert(k);
  return keys;
}

// Position of the key of a path: its last segment that is not an index.
std::optional<std::size_t> key_position(std::span<const std::string> path) {
  for (std::size_t i = path.size(); i-- > 0;)
    if (!index_segment(path[i])) return i;
  return std::nullopt;
}

void find_markers(const json& value, const std::set<std::string_view>& keys, std::vector<std::string>& path,
                  RedactedKeysByPrefix& found) {
  if (value.is_string()) {
    if (path.empty() || value.get_ref<const std::string&>().find(kMarkerText) == std::string::npos) return;
    auto at = key_position(path);
    if (!at || !keys.contains(path[*at])) return;
    std::vector<std::string> prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(*at));
    DLOG_DEBUG(kTarget, "Found existing redaction marker in key '{}' at prefix '{}' (full path: {})", path[*at],
               join_path(prefix), join_path(path));
    found[std::move(prefix)].insert(path[*at]);
  } else if (value.is_array()) {
    std::size_t i = 0;
    for (const json& element : value) {
      path.push_back(std::to_string(i++));
      find_markers(element, keys, path, found);
      path.pop_back();
    }
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      path.push_back(name);
      find_markers(member, keys, path, found);
      path.pop_back();
    }
  }
}

RedactionItem expansion_item(std::vector<std::string> path, const json& replaced) {
  const std::uint64_t depth = path.size();
  return {std::move(path), redaction_marker_text(dump_compact(replaced).size()), depth, std::nullopt};
}

std::expected<std::vector<RedactionItem>, std::string> expand(Rewriter& rewriter, const json& document,
                                                              std::vector<RedactionItem> items,
                                                              const std::vector<KeyGroup>& groups) {
  DLOG_DEBUG(kTarget, "Scanning JSON for existing redaction markers...");
  RedactedKeysByPrefix redacted;
  std::vector<std::string> scratch;
  const auto keys = group_keys(groups);
  find_markers(document, keys, scratch, redacted);
  DLOG_DEBUG(kTarget, "Found {} path prefixes with existing redaction markers", redacted.size());
  for (const auto& item : items) {
    auto at = key_position(item.path);
    if (!at || !keys.contains(item.path[*at])) continue;
    redacted[std::vector<std::string>(item.path.begin(), item.path.begin() + static_cast<std::ptrdiff_t>(*at))]
        .insert(item.path[*at]);
  }
  DLOG_DEBUG(kTarget, "by_keys analysis: {} affected path prefixes", redacted.size());
  for (const auto& [prefix, found] : redacted)
    DLOG_DEBUG(kTarget, "  Prefix '{}' has redactions in keys: {}", join_path(prefix), quoted(found, '{', '}'));

  const std::size_t given = items.size();
  std::vector<RedactionItem> result = std::move(items);
  for (const auto& [prefix, found] : redacted) {
    const std::string text = join_path(prefix);
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      const auto& group = groups[gi].keys;
      const bool triggered = std::any_of(found.begin(), found.end(), [&](const std::string& k) {
        const std::string dotted = text + "." + k;
        return std::any_of(group.begin(), group.end(), [&](const std::string& g) { return dotted.ends_with(g); });
      });
      if (!triggered) continue;
      DLOG_DEBUG(kTarget, "  Group {} triggered for prefix '{}'", quoted(group), text);
      auto holders = rewriter.resolve(prefix);
      if (holders.empty()) {
        auto why = rewriter.walk(prefix, false);
        DLOG_WARN(kTarget, "by_keys prefix '{}' skipped: {}", text,
                  why ? std::string("no value at this prefix") : why.error());
        continue;
      }
      for (const auto& holder : holders) {
        if (!holder.node->is_object()) continue;
        const std::vector<std::string> base = rewriter.real_path(holder);
        const auto& members = *holder.node->get_ptr<const json::object_t*>();
        for (const std::string& g : group) {
          auto member = members.find(g);
          if (member == members.end()) continue;
          const json& m = member->second;
          std::vector<std::string> path = base;
          path.push_back(g);
          if (m.is_array()) {
            for (std::size_t i = 0; i < m.size(); ++i) {
              auto p = path;
              p.push_back(std::to_string(i));
              result.push_back(expansion_item(std::move(p), m[i]));
            }
          } else if (m.is_object()) {
            for (const auto& [name, v] : m.items()) {
              auto p = path;
              p.push_back(name);
              result.push_back(expansion_item(std::move(p), v));
            }
          } else {
            result.push_back(expansion_item(std::move(path), m));
          }
        }
      }
    }
  }
  DLOG_DEBUG(kTarget, "Expanded {} redactions to {} with by_keys strategy", given, result.size());
  return result;
}

}  // namespace

std::optional<std::uint64_t> index_segment(std::string_view segment) {
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text) {
  if (text.size() > kMaxRedactionDocumentBytes)
    return std::unexpected(
        fmt::format("document of {} bytes exceeds {} bytes", text.size(), kMaxRedactionDocumentBytes));
  if (pipeline::container_nesting(text) > kMaxRedactionNesting)
    return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxRedactionNesting));
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void find_existing_redaction_markers(const nlohmann::json& value, const std::vector<KeyGroup>& groups,
                                     std::vector<std::string>& path, RedactedKeysByPrefix& found) {
  find_markers(value, group_keys(groups), path, found);
}

std::expected<std::vector<RedactionItem>, std::string> expand_by_keys(const nlohmann::json& document,
                                                                      std::vector<RedactionItem> items,
                                                                      const std::vector<KeyGroup>& groups) {
  // The rewriter only reads here: nested texts are parsed into its own
  // entries and nothing is written back.
  Rewriter reader(const_cast<json&>(document));
  return expand(reader, document, std::move(items), groups);
}

std::expected<void, std::string> apply_redaction_at_path(nlohmann::json& value, std::span<const std::string> path,
                                                         std::string_view replacement) {
  Rewriter rewriter(value);
  if (auto applied = apply_item(rewriter, path, replacement, std::nullopt); !applied) return applied;
  return rewriter.flush();
}

std::expected<std::string, std::string> apply_path_redactions(std::string_view json_text,
                                                              std::vector<RedactionItem> items,
                                                              const config::RedactionStrategy& strategy) {
  const bool by_keys = strategy.kind() == config::RedactionStrategy::Kind::ByKeys;
  if (!by_keys && items.empty()) return std::string(json_text);
  auto parsed = parse_bounded_json(json_text);
  if (!parsed) return std::unexpected("Failed to parse JSON: " + parsed.error());
  json document = std::move(*parsed);
  Rewriter rewriter(document);

  const std::size_t given = items.size();
  if (by_keys && !strategy.groups().empty()) {
    auto expanded = expand(rewriter, document, std::move(items), strategy.groups());
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    items = std::move(*expanded);
  }

  // Larger depths first, the given order kept among equal ones; the
  // caller's items are the first `given` of the list.
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return items[a].depth != items[b].depth ? items[a].depth > items[b].depth : a < b;
  });

  const std::uint64_t max_depth = order.empty() ? 0 : items[order.front()].depth;
  DLOG_DEBUG(kTarget, "Processing {} redactions, max_depth: {}", items.size(), max_depth);
  for (std::size_t i = 0; i < order.size() && i < kLoggedItems; ++i)
    DLOG_DEBUG(kTarget, "Redaction {}: path={}, depth={}", i, quoted(items[order[i]].path),
               items[order[i]].depth);

  std::size_t next = 0;
  for (std::uint64_t level = max_depth;; --level) {
    DLOG_DEBUG(kTarget, "Processing depth level: {}", level);
    std::size_t count = 0;
    for (; next < order.size() && items[order[next]].depth == level; ++next) {
      const RedactionItem& item = items[order[next]];
      ++count;
      DLOG_DEBUG(kTarget, "Applying redaction at path: {}", quoted(item.path));
      auto applied = apply_item(rewriter, item.path, item.replacement, item.original);
      if (applied) continue;
      std::string failure =
          fmt::format("Failed to apply redaction at path {}: {}", quoted(item.path), applied.error());
      // A caller's item stands for a value that must not stay in clear.
      if (order[next] < given) return std::unexpected(std::move(failure));
      DLOG_WARN(kTarget, "{}", failure);
    }
    DLOG_DEBUG(kTarget, "Completed depth {}: applied {} redactions", level, count);
    if (level == 0) break;
    if (next < order.size() && level - items[order[next]].depth > kLevelGap) level = items[order[next]].depth + 1;
    if (next == order.size() && level > kLevelGap) level = 1;
  }

  if (auto flushed = rewriter.flush(); !flushed) return std::unexpected(std::move(flushed.error()));
  try {
    return dump_compact(document);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize redacted JSON: {}", e.what()));
  }
}

}  // namespace dodidod::streaming_core::obo
