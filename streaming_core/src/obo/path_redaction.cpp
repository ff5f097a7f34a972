#include "streaming_core/obo/path_redaction.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/log.hpp"
#include "streaming_core/obo/json_spans.hpp"

DODIDOD_LOG_MODULE("streaming_core::path_redaction")

namespace dodidod::streaming_core::obo {
namespace {

using config::KeyGroup;
using Index = JsonSpans::Index;
using Kind = JsonSpans::Kind;

constexpr std::string_view kTarget = "dodidod::path_redaction";
constexpr std::string_view kMarkerText = "!-REDACTED";
constexpr std::size_t kLoggedItems = 5;
// Longer runs of empty depth levels are not walked one by one: a caller may
// give any depth.
constexpr std::uint64_t kLevelGap = 64;
// JSON texts held in strings are opened at most this many levels deep,
// whatever the judge asks.
constexpr std::size_t kMaxJudgedLevels = 16;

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

// Whether `text` is one path marker and nothing else: a count written as
// the marker writes it (no leading zero, within 64 bits), then the rest of
// the marker. Met once per value written, so nothing is formatted.
bool is_bare_marker(std::string_view text) {
  static const std::string tail = redaction_marker_text(0).substr(kMarkerText.size() + 2);
  if (!text.starts_with(kMarkerText) || text.size() <= kMarkerText.size() + 1 || text[kMarkerText.size()] != ' ')
    return false;
  const std::string_view rest = text.substr(kMarkerText.size() + 1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || (digits > 1 && rest[0] == '0') || rest.substr(digits) != tail) return false;
  constexpr std::string_view kLargest = "18446744073709551615";
  return digits < kLargest.size() || (digits == kLargest.size() && rest.substr(0, digits) <= kLargest);
}

// The documents of one call: the caller's text and the JSON texts held in
// its strings that are read, each read once. Values are never changed in
// place: each document keeps the changes to put into its text, keyed by
// where they begin, and `render` splices them in, innermost document first,
// so every byte outside a redacted value stays as written.
class Rewriter {
 public:
  explicit Rewriter(JsonSpans root) {
    docs_.emplace_back().tree.emplace(std::move(root));
    entries_.push_back({kNoEntry, {0, JsonSpans::root()}, {}, 0, false, false, 0, true, 0});
  }

  struct Ref {
    std::size_t doc;
    Index node;
  };

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr Index kNoNode = UINT32_MAX;

  struct Target {
    Ref ref;
    std::string label;  // member name or index of the node in its parent
    bool in_array;
    std::size_t trail;  // step that reached the node, npos when found otherwise
  };

  // Where a walk met a value: its parent's entry and its label there. A
  // path is read off up the chain only where one is needed, so a walk
  // builds no path for the values it passes. The root of a JSON text held
  // in a string shares the string's entry: they have one path.
  struct Entry {
    std::uint32_t parent;
    Ref ref;
    std::string_view name;  // a member's name, escapes decoded
    std::uint64_t index;    // an element's index
    bool named;             // false for the caller's root only
    bool in_array;
    std::uint32_t depth;  // segments from the caller's root
    bool alone;           // each member on the way is the only one of its name in its object
    std::uint64_t hash;   // of the segments' texts
  };
  static constexpr std::uint32_t kNoEntry = UINT32_MAX;

  const Entry& entry(std::uint32_t e) const { return entries_[e]; }
  std::string label(std::uint32_t e) const {
    const Entry& x = entries_[e];
    return x.in_array ? std::to_string(x.index) : std::string(x.name);
  }
  // A member's name, escapes decoded.
  std::string_view member_name(Ref r) { return name_of(tree(r.doc), r.node); }

  // The path marker for `size` bytes, kept for the rewriter's life.
  const std::string& marker_of_size(std::size_t size) const {
    auto [at, fresh] = markers_.try_emplace(size);
    if (fresh) at->second = redaction_marker_text(size);
    return at->second;
  }

  // The segments from the caller's root to the entry.
  std::vector<std::string> path_of(std::uint32_t e) const {
    std::vector<std::string> out;
    for (; e != kNoEntry && entries_[e].named; e = entries_[e].parent) out.push_back(label(e));
    std::reverse(out.begin(), out.end());
    return out;
  }
  // The entry of the key of the entry's path (its last segment that is not
  // an index), or none.
  std::optional<std::uint32_t> key_entry(std::uint32_t e) const {
    for (; e != kNoEntry && entries_[e].named; e = entries_[e].parent)
      if (!entries_[e].in_array && !index_segment(entries_[e].name)) return e;
    return std::nullopt;
  }

  // A value written by the judging walk: its entry, and what was written.
  struct Written {
    std::uint32_t entry;
    std::string_view replacement;
  };

  // A string of the caller's text holding a marker, under a group key.
  struct FoundMarker {
    std::uint32_t string;
    std::uint32_t key;  // the entry of its path's key
  };

  // The strings of the caller's text (not those held in strings) that hold
  // "!-REDACTED" under a key in `keys`, in the order of a walk over members
  // by ascending name.
  std::vector<FoundMarker> scan_markers(const std::set<std::string_view>& keys) {
    std::vector<FoundMarker> found;
    const JsonSpans& t = tree(0);
    const Index total = t.node(JsonSpans::root()).next;
    // Only an escape can hide a marker from a search of the whole text; a
    // text whose strings hold no "!" needs no search.
    if (!t.escaped_strings() && (!t.exclaims() || t.text().find(kMarkerText) == std::string_view::npos)) return found;
    std::vector<Frame> frames;
    for (Index n = 0; n < total; ++n) {
      const std::uint64_t element = enter(t, n, frames);
      const JsonSpans::Node& x = t.node(n);
      if (x.kind() == Kind::Array || x.kind() == Kind::Object) {
        frames.push_back({n, x.next, element});
        if (n == JsonSpans::root()) frames.back().entry = 0;
        continue;
      }
      if (x.kind() != Kind::String || n == JsonSpans::root()) continue;
      const bool marked = x.escaped() ? t.string_value(n).find(kMarkerText) != std::string::npos
                                      : t.raw(n).find(kMarkerText) != std::string_view::npos;
      if (!marked) continue;
      const std::uint32_t e = entry_for(0, frames, n, element, 0);
      const auto key = key_entry(e);
      if (key && keys.contains(entries_[*key].name)) found.push_back({e, *key});
    }
    // Positions as found break ties (a stable sort, which clang's libstdc++
    // build rejects).
    if (found.size() > 1) {
      std::vector<std::uint32_t> at(found.size());
      std::iota(at.begin(), at.end(), std::uint32_t{0});
      std::sort(at.begin(), at.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (visited_before(found[a].string, found[b].string)) return true;
        if (visited_before(found[b].string, found[a].string)) return false;
        return a < b;
      });
      std::vector<FoundMarker> sorted;
      sorted.reserve(found.size());
      for (const std::uint32_t a : at) sorted.push_back(found[a]);
      found = std::move(sorted);
    }
    return found;
  }

  const JsonSpans& tree(std::size_t doc) const { return *docs_[doc].tree; }
  const JsonSpans::Node& node(Ref r) const { return tree(r.doc).node(r.node); }

  // A replaced value reads as the string it now is, holding no JSON.
  Kind kind(Ref r) const { return replacement(r) ? Kind::String : node(r).kind(); }
  std::string describe(Ref r) const {
    if (const std::string_view* text = replacement(r)) return describe_string(text->size());
    return tree(r.doc).describe(r.node);
  }

  // Every value `path` names.
  std::vector<Target> resolve(std::span<const std::string> path) {
    trail_.clear();
    std::vector<Target> targets;
    std::unordered_set<std::uint64_t> seen;
    std::vector<std::size_t> stack{push_step({{0, JsonSpans::root()}, 0, {}, false, false, npos})};
    const std::size_t n = path.size();
    // A document that is one string has the empty path where the pipeline
    // names its values: "" for the string, ".k" for member k of the JSON
    // it holds.
    if (kind({0, JsonSpans::root()}) == Kind::String && n > 0 && path[0].empty())
      stack.push_back(push_step({{0, JsonSpans::root()}, 1, {}, false, false, npos}));
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      const Step step = trail_[at];
      if (step.seg == n) {
        if (seen.insert(key_of(step.ref)).second) targets.push_back({step.ref, step.label, step.in_array, at});
        continue;
      }
      const Kind k = kind(step.ref);
      if (k == Kind::Array) {
        const auto& elements = elements_of(step.ref);
        if (auto i = index_segment(path[step.seg]); i && *i < elements.size())
          stack.push_back(push_step(
              {{step.ref.doc, elements[*i]}, step.seg + 1, std::to_string(*i), true, true, at}));
      } else if (k == Kind::Object) {
        const auto& members = members_of(step.ref);
        std::string name = path[step.seg];
        for (std::size_t j = step.seg;;) {
          auto [lo, hi] = std::equal_range(members.begin(), members.end(), Member{name, 0}, by_name);
          for (auto m = lo; m != hi; ++m) {
            const Ref member{step.ref.doc, m->node};
            const Kind mk = kind(member);
            if (j + 1 < n && (mk == Kind::Array || mk == Kind::Object))
              DLOG_DEBUG(kTarget, "Key '{}' contains native JSON {}, recursing directly...", name,
                         mk == Kind::Array ? "array" : "object");
            stack.push_back(push_step({member, j + 1, name, false, true, at}));
          }
          if (++j == n) break;
          name += '.';
          // Only go on joining while some member begins with the name so far.
          auto next = std::lower_bound(members.begin(), members.end(), Member{name, 0}, by_name);
          if (next == members.end() || !next->name.starts_with(name)) break;
          name += path[j];
        }
      } else if (k == Kind::String) {
        if (auto inner = nested(step.ref, step.label, step.in_array))
          stack.push_back(push_step({{*inner, JsonSpans::root()}, step.seg, {}, false, false, at}));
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
      const Kind k = kind(step.ref);
      if (step.named && !step.in_array && (k == Kind::Array || k == Kind::Object)) keys.push_back(step.label);
    }
    return keys;
  }

  // The segments from the document root to a target found by resolve(),
  // member names and indices, strings holding JSON passed through.
  std::vector<std::string> real_path(const Target& target) const {
    std::vector<std::string> out;
    for (std::size_t at = target.trail; at != npos; at = trail_[at].from)
      if (trail_[at].named) out.push_back(trail_[at].label);
    std::reverse(out.begin(), out.end());
    return out;
  }

  // Where the plain walk ends: a value, or a member to add to an object.
  struct WalkEnd {
    Target target;
    bool add = false;
  };

  // The plain walk, one segment a step, for a path that names nothing:
  // the member its last segment names, added when `may_add`, or why the
  // path cannot be followed.
  std::expected<WalkEnd, std::string> walk(std::span<const std::string> path, bool may_add) {
    Ref cur{0, JsonSpans::root()};
    walk_native_.clear();
    for (std::size_t i = 0; i < path.size(); ++i) {
      const std::string& seg = path[i];
      const bool last = i + 1 == path.size();
      if (auto index = index_segment(seg)) {
        if (kind(cur) != Kind::Array)
          return std::unexpected(fmt::format("Expected array for index '{}', found non-array", seg));
        const auto& elements = elements_of(cur);
        if (*index >= elements.size())
          return std::unexpected(fmt::format("Array index {} out of bounds (length {})", *index, elements.size()));
        const Ref element{cur.doc, elements[*index]};
        if (last) return WalkEnd{{element, std::to_string(*index), true, npos}};
        if (kind(element) == Kind::String) {
          if (auto inner = nested(element, std::to_string(*index), true)) {
            cur = {*inner, JsonSpans::root()};
            continue;
          }
        }
        cur = element;
        continue;
      }
      if (kind(cur) != Kind::Object)
        return std::unexpected(fmt::format("Expected object or array at '{}', found {}", seg, describe(cur)));
      const auto& members = members_of(cur);
      auto [lo, hi] = std::equal_range(members.begin(), members.end(), Member{seg, 0}, by_name);
      if (last) {
        if (lo != hi) return WalkEnd{{{cur.doc, std::prev(hi)->node}, seg, false, npos}};
        if (!may_add) return std::unexpected(fmt::format("Key '{}' not found", seg));
        return WalkEnd{{cur, seg, false, npos}, true};
      }
      if (lo == hi) return std::unexpected(fmt::format("Key '{}' not found", seg));
      const Ref member{cur.doc, std::prev(hi)->node};
      const Kind mk = kind(member);
      if (mk == Kind::String) {
        auto inner = nested(member, seg, false);
        if (!inner) return std::unexpected(fmt::format("Failed to parse nested JSON at '{}': {}", seg, failure_of(member)));
        cur = {*inner, JsonSpans::root()};
      } else if (mk == Kind::Array || mk == Kind::Object) {
        DLOG_DEBUG(kTarget, "Key '{}' contains native JSON {}, recursing directly...", seg,
                   mk == Kind::Array ? "array" : "object");
        walk_native_.push_back(seg);
        cur = member;
      } else {
        return std::unexpected(
            fmt::format("Key '{}' is neither a JSON string nor an object/array (found: {})", seg, describe(member)));
      }
    }
    return std::unexpected(std::string("Empty path"));
  }

  // Whether the value lies inside one replaced already (in its own
  // document, or around the string its document came from). A value
  // replaced itself may be written again.
  bool inside_replaced(Ref r) const {
    for (bool own = true;; own = false) {
      const Doc& d = docs_[r.doc];
      if (d.dead || covered(d, node(r), own)) return true;
      if (d.parent < 0) return false;
      r = {static_cast<std::size_t>(d.parent), d.host};
    }
  }

  // The value at the target becomes `replacement` (which must outlive the
  // rewriter's render()) as a JSON string. A string holding JSON in which
  // values were redacted already is redacted whole instead, unless the
  // replacement is a marker anyway: a replacement made from the string's
  // own text (by_nmers) would write the inner values back in clear.
  void write(const Target& target, std::string_view replacement) {
    Doc& d = docs_[target.ref.doc];
    const JsonSpans::Node& x = node(target.ref);
    if (target.in_array) {
      DLOG_DEBUG(kTarget, "Replacing array element [{}] with redacted value ({} bytes)", target.label,
                 replacement.size());
    } else {
      DLOG_DEBUG(kTarget, "Replacing key '{}' (old: {} bytes) with redacted value ({} bytes)", target.label,
                 old_size(target.ref), replacement.size());
    }
    std::string_view text = replacement;
    // Values met in the order written come after every change so far.
    const bool after_all = d.changes.empty() || std::prev(d.changes.end())->first < x.begin;
    const bool inner = !after_all && drop_within(d, x.begin, x.end);
    if (inner && x.kind() == Kind::String && !is_bare_marker(replacement)) {
      const std::size_t count = tree(target.ref.doc).string_value(target.ref.node).size();
      text = made_.emplace_back(redaction_marker_text(count));
      DLOG_DEBUG(kTarget, "Value at '{}' holds redacted JSON values; redacting all of its {} bytes", target.label,
                 count);
    }
    const Change change{x.end, Change::Kind::Replace, text, 0};
    if (after_all) {
      d.changes.emplace_hint(d.changes.end(), x.begin, change);
    } else {
      d.changes[x.begin] = change;
    }
    hook(target.ref.doc);
    if (target.in_array) {
      DLOG_DEBUG(kTarget, "Successfully replaced array element [{}]", target.label);
    } else {
      DLOG_DEBUG(kTarget, "Successfully inserted redacted value for key '{}'", target.label);
    }
  }

  // Writes the bare marker `marker_of(i)` at `ref_of(i)`, for each i below
  // `count`, as writing them one by one, deepest first, with a test of
  // inside_replaced() before each, would: one inside a value replaced
  // before the call stays unwritten and its position is returned; one
  // inside (or at) another written goes with it. Each document's changes
  // are walked once, in the order of the text, instead of searched for
  // each value. Where `each_of(i)`, `ref_of(i)` is an array with elements
  // and each element gets the marker for its own length, as one change:
  // a body of small values may add millions. Such an array must stand
  // clear of every other change and item, and of documents that went;
  // when one does not, nothing is written, nothing comes back, and those
  // that do not are listed in `unclear`: the caller asks again with an
  // item per element of those.
  template <typename RefOf, typename MarkerOf, typename EachOf>
  std::optional<std::vector<std::size_t>> write_markers(std::size_t count, const RefOf& ref_of,
                                                        const MarkerOf& marker_of, const EachOf& each_of,
                                                        std::vector<Ref>& unclear) {
    // Which documents lie inside a value replaced, or went with one.
    std::vector<char> blocked(docs_.size(), 0);
    for (std::size_t i = 1; i < docs_.size(); ++i) {
      const Doc& d = docs_[i];
      const auto parent = static_cast<std::size_t>(d.parent);
      blocked[i] = d.dead || blocked[parent] || covered(docs_[parent], tree(parent).node(d.host), false);
    }
    // Nested documents first (one comes after the document holding it),
    // each in the order of its text. Where each lies is found once: the
    // checks and the merge below read each place several times. The
    // expansion nearly always gives them in that order already.
    struct Pending {
      std::uint64_t key;  // (last document - its document) << 32 | where it begins
      Index end;
      std::size_t i;
      bool operator<(const Pending& o) const { return key != o.key ? key < o.key : i < o.i; }
    };
    // An array's elements span from its first one to its closing bracket.
    const auto pending = [&](std::size_t i) {
      const Ref r = ref_of(i);
      const JsonSpans::Node& x = node(r);
      const Index begin = each_of(i) ? tree(r.doc).node(r.node + 1).begin : x.begin;
      const Index end = each_of(i) ? x.end - 1 : x.end;
      return Pending{(static_cast<std::uint64_t>(docs_.size() - 1 - r.doc) << 32) | begin, end, i};
    };
    base_utils::TableVector<Pending> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = pending(i);
    if (!std::is_sorted(order.begin(), order.end())) std::sort(order.begin(), order.end());
    const auto at_place = [&](std::size_t k) -> const Pending& { return order[k]; };
    const auto doc_of = [&](const Pending& p) { return docs_.size() - 1 - static_cast<std::size_t>(p.key >> 32); };
    const auto begin_of = [](const Pending& p) { return static_cast<Index>(p.key & 0xFFFFFFFF); };
    // The arrays taken whole stand clear, checked before anything is written.
    unclear.clear();
    for (std::size_t k = 0; k < count; ++k) {
      const Pending p = at_place(k);
      if (!each_of(p.i)) continue;
      const std::size_t doc = doc_of(p);
      const Index array = node(ref_of(p.i)).begin;
      const bool alone = !blocked[doc] && !(k > 0 && at_place(k - 1).key == p.key) &&
                         !(k + 1 < count && doc_of(at_place(k + 1)) == doc && begin_of(at_place(k + 1)) < p.end);
      if (!alone) {
        unclear.push_back(ref_of(p.i));
        continue;
      }
      const Doc& d = docs_[doc];
      const auto clear = [&](const auto& changes, auto from) {
        if (from != changes.end() && from->first <= p.end) return false;
        return from == changes.begin() || !(std::prev(from)->second.kind == Change::Kind::Replace &&
                                            std::prev(from)->second.end >= p.end);
      };
      const bool stands_clear =
          d.is_flat ? clear(d.flat, std::lower_bound(d.flat.begin(), d.flat.end(), array,
                                                     [](const auto& c, Index at) { return c.first < at; }))
                    : clear(d.changes, d.changes.lower_bound(array));
      if (!stands_clear) unclear.push_back(ref_of(p.i));
    }
    if (!unclear.empty()) return std::nullopt;
    std::vector<std::size_t> failed;
    for (std::size_t from = 0, to = 0; from < count; from = to) {
      const std::size_t doc = doc_of(at_place(from));
      for (to = from; to < count && doc_of(at_place(to)) == doc;) ++to;
      Doc& d = docs_[doc];
      // The document's changes from here on are one sorted list: the writes
      // merge into it in one pass instead of a search, an insertion and an
      // erasure each in a tree. Nothing but render() reads them after.
      flatten(d);
      base_utils::TableVector<std::pair<Index, Change>> merged;
      bool wrote = false;
      Index covered_until = 0;
      // What was replaced before the call decides (`seen`, `last`); the
      // merge (`at`) reads the same list.
      auto seen = d.flat.cbegin();
      auto last = d.flat.cend();
      auto at = d.flat.cbegin();
      for (std::size_t k = from; k < to; ++k) {
        const Pending p = at_place(k);
        const Index begin = begin_of(p);
        while (seen != d.flat.cend() && seen->first <= begin) last = seen++;
        const bool inside = last != d.flat.cend() && last->second.kind == Change::Kind::Replace &&
                            last->second.end >= p.end && last->first < begin;
        if (blocked[doc] || inside) {
          failed.push_back(p.i);
          continue;
        }
        if (wrote && begin < covered_until) continue;
        if (!wrote) merged.reserve(d.flat.size() + (to - k));
        for (; at != d.flat.cend() && at->first < begin; ++at) merged.push_back(*at);
        // What the marker covers goes with it.
        for (; at != d.flat.cend() && at->first < p.end; ++at)
          if (at->second.kind == Change::Kind::Nested) docs_[at->second.nested].dead = true;
        if (each_of(p.i)) {
          merged.push_back({begin, Change{p.end, Change::Kind::Each, {}, ref_of(p.i).node}});
        } else {
          merged.push_back({begin, Change{p.end, Change::Kind::Replace, marker_of(p.i), 0}});
        }
        covered_until = p.end;
        wrote = true;
      }
      if (!wrote) continue;
      merged.insert(merged.end(), at, d.flat.cend());
      d.flat = std::move(merged);
      hook(doc);
    }
    return failed;
  }

  // Adds member `target.label`, holding `replacement`, to the object at
  // `target.ref`, after its present members.
  void add(const Target& target, std::string_view replacement) {
    DLOG_DEBUG(kTarget, "Replacing key '{}' (old: 0 bytes) with redacted value ({} bytes)", target.label,
               replacement.size());
    Doc& d = docs_[target.ref.doc];
    const JsonSpans& t = tree(target.ref.doc);
    const auto& present = elements_of(target.ref);
    const Index at = present.empty() ? node(target.ref).begin + 1 : t.node(present.back()).end;
    d.changes.try_emplace(at, Change{at, Change::Kind::Insert, {}, 0});
    auto& added = d.added[at];
    auto same = std::find_if(added.begin(), added.end(), [&](const auto& m) { return m.first == target.label; });
    if (same != added.end()) {
      same->second = std::string(replacement);
    } else {
      added.emplace_back(target.label, std::string(replacement));
    }
    hook(target.ref.doc);
    DLOG_DEBUG(kTarget, "Successfully inserted redacted value for key '{}'", target.label);
  }

  // Puts every scalar and string value of the caller's document before
  // `judge`, opening the strings it asks to (their values met one level
  // deeper), and writes what it says. With `keep_paths`, the values written
  // are listed with their paths.
  std::vector<Written> judge_all(const ValueJudge& judge, bool keep_paths, std::size_t shortest) {
    shortest_met_ = shortest;
    std::vector<Written> written;
    judge_document(0, 0, judge, keep_paths ? &written : nullptr, 0);
    return written;
  }

  // Whether a path of the call's documents can name a value only as a walk
  // meets it: no name holds a ".", no key of `groups` holds one, and the
  // caller's text is no string (whose paths may begin with an empty name).
  bool paths_as_walked(const std::vector<KeyGroup>& groups) {
    for (const auto& g : groups)
      for (const auto& k : g.keys)
        if (k.find('.') != std::string::npos) return false;
    if (node({0, JsonSpans::root()}).kind() == Kind::String) return false;
    // The names are nearly always flagged by now, which notes any with a dot.
    for (std::size_t doc = 0; doc < docs_.size(); ++doc)
      if (docs_[doc].tree && flagged(doc).dotted_names()) return false;
    return true;
  }

  // Whether the path of entry `h` names its value alone: each member on the
  // way is the only one of its name in its object, and no string on the way
  // was replaced since it was read.
  bool names_one_value(std::uint32_t h) {
    for (std::size_t doc = entries_[h].ref.doc; docs_[doc].parent >= 0;) {
      const auto parent = static_cast<std::size_t>(docs_[doc].parent);
      if (docs_[doc].dead || replacement({parent, docs_[doc].host})) return false;
      doc = parent;
    }
    return entries_[h].alone;
  }

  // Whether entries `a` and `b` have the same path.
  bool same_path(std::uint32_t a, std::uint32_t b) const {
    if (entries_[a].hash != entries_[b].hash || entries_[a].depth != entries_[b].depth) return false;
    for (; a != b && entries_[a].named; a = entries_[a].parent, b = entries_[b].parent) {
      const Entry& x = entries_[a];
      const Entry& y = entries_[b];
      if (x.in_array && y.in_array) {
        if (x.index != y.index) return false;
      } else if (x.in_array || y.in_array) {
        if (label(a) != label(b)) return false;
      } else if (x.name != y.name) {
        return false;
      }
    }
    return true;
  }

  // Every value `path` names, as resolve() finds them where no name holds
  // a "." (paths_as_walked()), without its records: small objects are
  // searched as they stand instead of listed by name. Before any container
  // is replaced. Values inside a member that goes, in a document written
  // anew anyway, are left out (`skipped` then set): what is written there
  // goes with the member, and a body that repeats a name round deep nests
  // would have every nest walked for nothing.
  std::vector<Ref> values_at(std::span<const std::string> path, bool& skipped) {
    struct At {
      Ref ref;
      std::size_t seg;
    };
    std::vector<Ref> out;
    std::unordered_set<std::uint64_t> seen;
    std::vector<At> stack{{{0, JsonSpans::root()}, 0}};
    std::vector<Index> named_members;
    while (!stack.empty()) {
      const At at = stack.back();
      stack.pop_back();
      if (at.seg == path.size()) {
        if (seen.insert(key_of(at.ref)).second) out.push_back(at.ref);
        continue;
      }
      const JsonSpans& t = tree(at.ref.doc);
      const std::string& seg = path[at.seg];
      // Only strings and scalars are replaced yet: a container's own kind
      // stands without a search of the changes.
      Kind k = node(at.ref).kind();
      if (k != Kind::Array && k != Kind::Object) k = kind(at.ref);
      if (k == Kind::Array) {
        const auto i = index_segment(seg);
        if (!i) continue;
        const auto& elements = elements_of(at.ref);
        if (*i < elements.size()) stack.push_back({{at.ref.doc, elements[*i]}, at.seg + 1});
      } else if (k == Kind::Object) {
        const bool skip_going = t.names_flagged() && t.shadowed_count() != 0 && rewritten(at.ref.doc);
        const auto take = [&](Index m) {
          if (skip_going && t.shadowed(m)) {
            skipped = true;
          } else {
            stack.push_back({{at.ref.doc, m}, at.seg + 1});
          }
        };
        if (small(t, at.ref.node)) {
          for (Index c = at.ref.node + 1; c < t.node(at.ref.node).next; c = t.node(c).next)
            if (named(t, c, seg)) take(c);
        } else {
          named_members.clear();
          members_named(at.ref, seg, named_members, skip_going);
          // Listed without the members that go: the one kept of a name
          // tells whether others went.
          for (const Index m : named_members) {
            if (skip_going && t.name_repeated(m)) skipped = true;
            take(m);
          }
        }
      } else if (k == Kind::String) {
        const bool in_array = at.ref.node != JsonSpans::root() && !t.node(at.ref.node).member();
        const std::string label = at.seg > 0 ? path[at.seg - 1] : std::string();
        if (auto inner = nested(at.ref, label, in_array)) stack.push_back({{*inner, JsonSpans::root()}, at.seg});
      }
    }
    return out;
  }

  // Whether the document is written anew, whatever else is written: its
  // members that go are dropped then.
  bool rewritten(std::size_t doc) const { return doc == 0 ? !unchanged() : docs_[doc].hooked; }

  // Whether render() gives the caller's text as it is.
  bool unchanged() const {
    return docs_[0].changes.empty() && docs_[0].flat.empty() && !docs_[0].must_rewrite;
  }

  // The caller's text with every change put in; unchanged, byte for byte,
  // when nothing was redacted. `Out`: std::string, or a byte vector.
  template <typename Out>
  Out render() {
    const std::string_view text = tree(0).text();
    if (unchanged()) return Out(text.begin(), text.end());
    std::vector<char> alive(docs_.size(), 0);
    alive[0] = 1;
    for (std::size_t i = 1; i < docs_.size(); ++i)
      alive[i] = docs_[i].hooked && !docs_[i].dead && alive[static_cast<std::size_t>(docs_[i].parent)];
    for (std::size_t i = 0; i < docs_.size(); ++i)
      if (alive[i]) (void)flagged(i);
    // A nested text always comes after the one holding it.
    for (std::size_t i = docs_.size(); i-- > 1;) {
      if (!alive[i]) continue;
      Doc& e = docs_[i];
      splice(e, e.rendered);
      Doc& parent = docs_[static_cast<std::size_t>(e.parent)];
      const std::size_t old = e.owned.size();
      Change& host = change_at(parent, tree(static_cast<std::size_t>(e.parent)).node(e.host).begin);
      if (e.in_array) {
        DLOG_DEBUG(kTarget, "Re-serialized nested JSON at array[{}]: {} -> {} bytes", e.label, old, e.rendered.size());
        host.text = e.rendered;
        DLOG_DEBUG(kTarget, "Updated array[{}] with re-serialized value", e.label);
      } else {
        DLOG_DEBUG(kTarget, "Re-serialized nested JSON at key '{}': {} -> {} bytes", e.label, old, e.rendered.size());
        host.text = e.rendered;
        DLOG_DEBUG(kTarget, "Updated parent with re-serialized value for key '{}'", e.label);
      }
    }
    Out out;
    splice(docs_[0], out);
    return out;
  }

  // A container's elements or members in the order written.
  const std::vector<Index>& elements_of(Ref r) {
    auto [entry, fresh] = elements_.try_emplace(key_of(r));
    if (fresh) entry->second = tree(r.doc).children(r.node);
    return entry->second;
  }

  // An object's members by name; equal names in document order.
  struct Member {
    std::string_view name;
    Index node;
  };
  const std::vector<Member>& members_of(Ref r) {
    auto [entry, fresh] = members_.try_emplace(key_of(r));
    if (!fresh) return entry->second;
    const JsonSpans& t = tree(r.doc);
    std::vector<Member>& out = entry->second;
    for (const Index child : elements_of(r)) out.push_back({name_of(t, child), child});
    // Equal names stay in document order.
    std::sort(out.begin(), out.end(), [](const Member& a, const Member& b) {
      return a.name != b.name ? a.name < b.name : a.node < b.node;
    });
    return out;
  }

  static constexpr std::size_t kNamesHeldAgainst = 4;
  // For each of `names` (in ascending order), the last member of the object
  // at `r` so named, or kNoNode.
  void find_members(Ref r, std::span<const std::string_view> names, std::vector<Index>& out) {
    out.assign(names.size(), kNoNode);
    if (names.empty()) return;
    const JsonSpans& t = tree(r.doc);
    // A group or two names a few keys: each member is held against each,
    // but for those a later one of the same name shadows.
    if (names.size() <= kNamesHeldAgainst) {
      const bool flagged = t.names_flagged() && t.shadowed_count() != 0;
      for (Index c = r.node + 1; c < t.node(r.node).next; c = t.node(c).next) {
        if (flagged && t.shadowed(c)) continue;
        for (std::size_t i = 0; i < names.size(); ++i)
          if (named(t, c, names[i])) out[i] = c;
      }
      return;
    }
    for (Index c = r.node + 1; c < t.node(r.node).next; c = t.node(c).next) {
      const std::string_view name = name_of(t, c);
      const auto at = std::lower_bound(names.begin(), names.end(), name);
      if (at != names.end() && *at == name) out[static_cast<std::size_t>(at - names.begin())] = c;
    }
  }

 private:
  // Whether a replacement in `d` covers the value `x`; `own`: one of the
  // value itself does not count.
  static bool covered(const auto& d, const JsonSpans::Node& x, bool own) {
    assert(!d.is_flat);
    auto around = d.changes.upper_bound(x.begin);
    if (around == d.changes.begin()) return false;
    --around;
    return around->second.kind == Change::Kind::Replace && around->second.end >= x.end &&
           (!own || around->first < x.begin);
  }

  static bool by_name(const Member& a, const Member& b) { return a.name < b.name; }

  struct Step {
    Ref ref;
    std::size_t seg;  // segments used so far
    std::string label;
    bool in_array;
    bool named;  // false for the document root and a parsed nested text
    std::size_t from;
  };

  struct Change {
    // Each: every element of an array, from its first to the end of its
    // last, becomes the marker for its own compact length.
    enum class Kind : std::uint8_t { Replace, Nested, Insert, Each };
    Index end;  // the change covers the text from its key up to here
    Kind kind;
    std::string_view text;  // Replace: the value's new text; Nested: the nested document as rewritten
    std::size_t nested;     // Nested: the document; Each: the array's node
  };

  struct Doc {
    std::string owned;  // a nested document: the text of its string
    std::optional<JsonSpans> tree;
    std::ptrdiff_t parent = -1;
    Index host = 0;  // the string in the parent document
    std::string label;
    bool in_array = false;
    std::string error;  // why the string holds no document
    std::map<Index, Change> changes;
    // The changes once flatten() took them: sorted by where they begin.
    base_utils::TableVector<std::pair<Index, Change>> flat;
    bool is_flat = false;
    std::map<Index, std::vector<std::pair<std::string, std::string>>> added;  // Insert: name, value
    std::string rendered;  // a nested document as rewritten
    bool must_rewrite = false;  // a value redacted inside a member that goes
    bool hooked = false;        // the parent knows this document changed
    bool dead = false;          // a value around it was replaced
  };

  // One open container of a walk.
  struct Frame {
    Index node;
    Index end;              // the node after its descendants
    std::uint64_t element;  // the container's own index in an array holding it
    std::uint64_t next = 0;  // an array: index of its next element
    std::uint32_t entry = kNoEntry;  // made when a value below needs its path
  };

  // Closes the frames that end before node `n`; the index of `n` in the
  // array holding it (0 when it is none).
  static std::uint64_t enter(const JsonSpans& t, Index n, std::vector<Frame>& frames) {
    while (!frames.empty() && frames.back().end <= n) frames.pop_back();
    const bool in_array = !frames.empty() && t.node(frames.back().node).kind() == Kind::Array;
    return in_array ? frames.back().next++ : 0;
  }

  // An entry for node `n` of `doc`, held by the container of entry `parent`.
  std::uint32_t make_entry(std::uint32_t parent, std::size_t doc, Index n, bool in_array, std::uint64_t element) {
    const JsonSpans& t = tree(doc);
    const std::string_view name = in_array ? std::string_view() : name_of(t, n);
    const Entry& up = entries_[parent];
    char digits[24];
    const std::string_view text =
        in_array ? std::string_view(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, element).ptr - digits))
                 : name;
    const std::uint64_t hash = (up.hash ^ std::hash<std::string_view>{}(text)) * 0x9E3779B97F4A7C15ULL + 1;
    const bool alone = up.alone && (in_array || !flagged(doc).name_repeated(n));
    entries_.push_back({parent, {doc, n}, name, element, true, in_array, up.depth + 1, alone, hash});
    return static_cast<std::uint32_t>(entries_.size() - 1);
  }

  // Containers of at most 16 members are searched as they stand; larger
  // ones are listed once.
  static bool small(const JsonSpans& t, Index n) {
    std::size_t count = 0;
    for (Index c = n + 1; c < t.node(n).next && count <= 16; c = t.node(c).next) ++count;
    return count <= 16;
  }

  // The members of the large object at `r` named `name`, in the order
  // written, appended to `out`; with `kept_only`, only those no later one
  // of the same name shadows. Found by the hashes of the names, listed
  // once per object: an order by name would compare the names themselves,
  // and an object may give one name a million times (of which one is kept).
  void members_named(Ref r, std::string_view name, std::vector<Index>& out, bool kept_only) {
    auto [entry, fresh] = (kept_only ? kept_by_hash_ : by_hash_).try_emplace(key_of(r));
    const JsonSpans& t = tree(r.doc);
    std::vector<std::pair<std::uint64_t, Index>>& hashed = entry->second;
    if (fresh) {
      for (Index c = r.node + 1; c < t.node(r.node).next; c = t.node(c).next)
        if (!kept_only || !t.shadowed(c)) hashed.emplace_back(std::hash<std::string_view>{}(name_of(t, c)), c);
      if (!std::is_sorted(hashed.begin(), hashed.end())) std::sort(hashed.begin(), hashed.end());
    }
    const std::uint64_t hash = std::hash<std::string_view>{}(name);
    for (auto at = std::lower_bound(hashed.begin(), hashed.end(), std::pair<std::uint64_t, Index>{hash, 0});
         at != hashed.end() && at->first == hash; ++at)
      if (named(t, at->second, name)) out.push_back(at->second);
  }

  // The entry of node `n` of `doc`, met with `frames` open (the root's
  // being `base`), made with those of the frames above it that have none.
  std::uint32_t entry_for(std::size_t doc, std::vector<Frame>& frames, Index n, std::uint64_t element,
                          std::uint32_t base) {
    if (frames.empty()) return base;
    const JsonSpans& t = tree(doc);
    std::size_t have = frames.size();
    while (frames[have - 1].entry == kNoEntry) --have;  // the root frame always has one
    for (std::size_t i = have; i < frames.size(); ++i)
      frames[i].entry = make_entry(frames[i - 1].entry, doc, frames[i].node,
                                   t.node(frames[i - 1].node).kind() == Kind::Array, frames[i].element);
    return make_entry(frames.back().entry, doc, n, t.node(frames.back().node).kind() == Kind::Array, element);
  }

  // Whether a walk over members by ascending name meets entry `a` before
  // entry `b` (neither holding the other).
  bool visited_before(std::uint32_t a, std::uint32_t b) const {
    std::vector<std::uint32_t> up_a, up_b;
    for (; a != kNoEntry; a = entries_[a].parent) up_a.push_back(a);
    for (; b != kNoEntry; b = entries_[b].parent) up_b.push_back(b);
    std::size_t i = up_a.size(), j = up_b.size();
    while (i > 0 && j > 0 && up_a[i - 1] == up_b[j - 1]) --i, --j;
    if (i == 0 || j == 0) return i < j;
    const Entry& x = entries_[up_a[i - 1]];
    const Entry& y = entries_[up_b[j - 1]];
    if (x.in_array) return x.index < y.index;
    return x.name != y.name ? x.name < y.name : x.ref.node < y.ref.node;
  }

  static std::uint64_t key_of(Ref r) { return (static_cast<std::uint64_t>(r.doc) << 32) | r.node; }

  // The tree of `doc`, its shadowed members found.
  const JsonSpans& flagged(std::size_t doc) {
    docs_[doc].tree->flag_names();
    return *docs_[doc].tree;
  }

  // Whether member `c` is named `name` (escapes decoded). A name without
  // escapes ends at its first quote, and a name is followed by white space
  // or a colon: most members are told apart by their first bytes, without
  // finding where their names end.
  [[gnu::always_inline]] static bool named(const JsonSpans& t, Index c, std::string_view name) {
    if (t.node(c).key_escaped()) return t.key(c) == name;
    const std::string_view text = t.text();
    const Index begin = t.key_begin(c);
    if (text.size() - begin <= name.size()) return false;
    const char* at = text.data() + begin;
    return at[name.size()] == '"' && std::memcmp(at, name.data(), name.size()) == 0;
  }

  // A member's name, escapes decoded (kept for the rewriter's life).
  std::string_view name_of(const JsonSpans& t, Index member) {
    if (!t.node(member).key_escaped()) return t.raw_key(member);
    return names_.emplace_back(t.key(member));
  }

  std::size_t push_step(Step step) {
    trail_.push_back(std::move(step));
    return trail_.size() - 1;
  }

  const std::string_view* replacement(Ref r) const {
    const Doc& d = docs_[r.doc];
    if (d.changes.empty()) return nullptr;
    auto found = d.changes.find(d.tree->node(r.node).begin);
    return found != d.changes.end() && found->second.kind == Change::Kind::Replace ? &found->second.text : nullptr;
  }

  std::size_t old_size(Ref r) const {
    if (const std::string_view* text = replacement(r)) return text->size();
    const JsonSpans::Node& x = node(r);
    if (x.kind() != Kind::String) return 0;
    return x.escaped() ? tree(r.doc).string_value(r.node).size() : x.end - x.begin - 2;
  }

  // The document held by the string at `r`, read on first use.
  std::optional<std::size_t> nested(Ref r, const std::string& label, bool in_array) {
    if (replacement(r)) return std::nullopt;
    auto [entry, fresh] = nested_.try_emplace(key_of(r), docs_.size());
    if (fresh) {
      if (!in_array) DLOG_DEBUG(kTarget, "Key '{}' contains nested JSON string, parsing...", label);
      Doc& d = docs_.emplace_back();
      d.owned = tree(r.doc).string_value(r.node);
      d.parent = static_cast<std::ptrdiff_t>(r.doc);
      d.host = r.node;
      d.label = label;
      d.in_array = in_array;
      auto parsed = JsonSpans::parse(d.owned, kMaxRedactionDocumentBytes, kMaxRedactionNesting, true);
      if (parsed) {
        d.tree.emplace(std::move(*parsed));
      } else {
        d.error = std::move(parsed.error());
      }
    }
    if (!docs_[entry->second].tree) return std::nullopt;
    return entry->second;
  }

  std::string failure_of(Ref r) const {
    if (replacement(r)) return "the value was replaced already";
    auto found = nested_.find(key_of(r));
    return found == nested_.end() ? std::string() : docs_[found->second].error;
  }

  // The label of the node a walk is at: its member name, or its index in
  // the array holding it.
  std::string label_of(const JsonSpans& t, Index n, const std::vector<Frame>& frames, std::uint64_t element) const {
    if (t.node(n).member()) return t.node(n).key_escaped() ? t.key(n) : std::string(t.raw_key(n));
    return frames.empty() ? std::string() : std::to_string(element);
  }

  // The judging walk over one document, in the order its values are
  // written. Strings are opened before their own verdict is written, so a
  // replacement of the string finds what was redacted inside it.
  void judge_document(std::size_t doc, std::size_t level, const ValueJudge& judge, std::vector<Written>* written,
                      std::uint32_t base) {
    const JsonSpans& t = tree(doc);
    // What lies inside a member that goes when the document is rewritten is
    // judged only to know whether it must be: nothing is written there.
    // Which members go is found once something is to be written.
    Index going_until = 0;
    bool names = t.names_flagged();
    std::vector<Frame> frames;
    const Index total = t.node(JsonSpans::root()).next;
    for (Index n = 0; n < total; ++n) {
      const std::uint64_t element = enter(t, n, frames);
      const bool in_array = !frames.empty() && t.node(frames.back().node).kind() == Kind::Array;
      const JsonSpans::Node& x = t.node(n);
      if (names && t.shadowed(n) && n >= going_until) going_until = x.next;
      if (x.kind() == Kind::Array || x.kind() == Kind::Object) {
        // One written shorter than the shortest value met holds none: its
        // nodes are passed at once (a body of small records has millions).
        if (x.end - x.begin < shortest_met_) {
          n = x.next - 1;
          continue;
        }
        frames.push_back({n, x.next, element});
        if (n == JsonSpans::root()) frames.back().entry = base;
        continue;
      }
      if (x.end - x.begin < shortest_met_) continue;
      const Verdict verdict = judge(MetValue{t, n, level});
      const bool replaced_whole = verdict.replacement && is_bare_marker(*verdict.replacement);
      const bool open = verdict.open && x.kind() == Kind::String && !replaced_whole && level + 1 < kMaxJudgedLevels;
      if (!verdict.replacement && !open) continue;
      if (verdict.replacement && !names) {
        names = true;
        (void)flagged(doc);
        // As the walk would have found it: the outermost member that goes
        // among those open, or the value itself.
        for (const Frame& f : frames)
          if (t.shadowed(f.node) && f.node >= going_until) going_until = t.node(f.node).next;
        if (t.shadowed(n) && n >= going_until) going_until = x.next;
      }
      if (verdict.replacement && n < going_until) {
        docs_[doc].must_rewrite = true;
        hook(doc);
        continue;
      }
      Target target{{doc, n}, label_of(t, n, frames, element), in_array, npos};
      const std::uint32_t e = written ? entry_for(doc, frames, n, element, base) : kNoEntry;
      if (open) {
        if (auto inner = nested(target.ref, target.label, in_array)) {
          judge_document(*inner, level + 1, judge, written, e);
        }
      }
      if (!verdict.replacement) continue;
      write(target, *verdict.replacement);
      if (written) written->push_back({e, *verdict.replacement});
    }
  }

  // Drops the changes inside [begin, end) of `d`, about to be replaced
  // whole; true when there were any besides a replacement of that value.
  bool drop_within(Doc& d, Index begin, Index end) {
    const auto lo = d.changes.lower_bound(begin);
    const auto hi = d.changes.lower_bound(end);
    bool inner = false;
    for (auto it = lo; it != hi; ++it) {
      if (it->second.kind == Change::Kind::Nested) docs_[it->second.nested].dead = true;
      if (it->first != begin || it->second.kind != Change::Kind::Replace) inner = true;
    }
    d.changes.erase(lo, hi);
    return inner;
  }

  // Where a name repeats in an object, readers keep its last value: the
  // earlier members must not survive a rewrite as written. Each goes with
  // everything up to the next member's name, its comma included. Objects
  // inside values replaced, or inside members that go, are left alone.
  // Found one after another as the document is written out.
  template <typename Changes>
  class Shadowed {
   public:
    Shadowed(const JsonSpans& t, const Changes& changes)
        : t_(t), changes_(changes), change_(changes.begin()), total_(t.shadowed_count() == 0 ? 0 : t.node(0).next) {}

    // No member goes any more.
    static constexpr std::pair<Index, Index> kNone{UINT32_MAX, UINT32_MAX};

    // The next member that goes, as the bytes [first, second) of the text,
    // or kNone.
    std::pair<Index, Index> next() {
      while (n_ < total_) {
        const JsonSpans::Node& x = t_.node(n_);
        while (change_ != changes_.end() && change_->first < x.begin) ++change_;
        const bool replaced = change_ != changes_.end() && change_->first == x.begin &&
                              change_->second.kind != Change::Kind::Insert;
        const Index at = n_;
        const bool going = t_.shadowed(n_);
        if (!going && !replaced) {
          ++n_;
          continue;
        }
        // An array whose elements are all replaced is passed whole.
        const bool each = replaced && change_->second.kind == Change::Kind::Each;
        n_ = each ? t_.node(static_cast<Index>(change_->second.nested)).next : x.next;
        // A member that goes is followed by another: the one that shadows it.
        if (going) return {t_.key_begin(at) - 1, t_.key_begin(x.next) - 1};
      }
      return kNone;
    }

   private:
    const JsonSpans& t_;
    const Changes& changes_;
    typename Changes::const_iterator change_;
    Index total_;
    Index n_ = 0;
  };

  // The changes of `d` from here on as one sorted list (render() reads
  // either form).
  static void flatten(Doc& d) {
    if (d.is_flat) return;
    d.flat.assign(d.changes.begin(), d.changes.end());
    d.changes.clear();
    d.is_flat = true;
  }

  // The change that begins at `at`, which must be there.
  static Change& change_at(Doc& d, Index at) {
    if (!d.is_flat) return d.changes.at(at);
    const auto found = std::lower_bound(d.flat.begin(), d.flat.end(), at,
                                        [](const std::pair<Index, Change>& c, Index i) { return c.first < i; });
    assert(found != d.flat.end() && found->first == at);
    return found->second;
  }

  // Tells the documents around `doc` that their strings change.
  void hook(std::size_t doc) {
    for (std::size_t i = doc; docs_[i].parent >= 0 && !docs_[i].hooked;) {
      Doc& e = docs_[i];
      const auto parent = static_cast<std::size_t>(e.parent);
      // A document is flattened after those it holds.
      assert(!docs_[parent].is_flat);
      const JsonSpans::Node& host = tree(parent).node(e.host);
      docs_[parent].changes[host.begin] = Change{host.end, Change::Kind::Nested, {}, i};
      e.hooked = true;
      i = parent;
    }
  }

  template <typename Out>
  void splice(const Doc& d, Out& out) const {
    if (d.is_flat) {
      splice(d, d.flat, out);
    } else {
      splice(d, d.changes, out);
    }
  }

  // `changes`: those of `d`, in either form.
  template <typename Changes, typename Out>
  void splice(const Doc& d, const Changes& changes, Out& out) const {
    const std::string_view text = d.tree->text();
    // Pieces pass through 4 KiB of our own: a body of small values writes
    // several short ones each, and an insertion into `out` costs more than
    // their copy.
    char staged[4096];
    std::size_t held = 0;
    const auto flush = [&] {
      out.insert(out.end(), staged, staged + held);
      held = 0;
    };
    const auto append = [&](std::string_view piece) __attribute__((always_inline)) {
      if (piece.size() > sizeof staged - held) {
        flush();
        if (piece.size() >= sizeof staged) {
          out.insert(out.end(), piece.begin(), piece.end());
          return;
        }
      }
      if (piece.empty()) return;
      std::memcpy(staged + held, piece.data(), piece.size());
      held += piece.size();
    };
    std::string scratch;  // a value written as a JSON string
    std::string_view last;  // the value in `scratch`: many changes write the same text
    const auto append_string = [&](std::string_view value) {
      // A marker is printable ASCII without a quote or backslash: written as
      // it is (markers of several sizes take turns).
      if (is_bare_marker(value)) {
        append("\"");
        append(value);
        append("\"");
        return;
      }
      if (value.data() != last.data() || value.size() != last.size() || last.data() == nullptr) {
        scratch.clear();
        append_json_string(scratch, value);
        last = value;
      }
      append(scratch);
    };
    // Room for the whole output at once: markers of small values make it
    // longer than the text, and a body's worth of copying and page faults
    // for each doubling would cost more than the rest of the writing.
    std::size_t room = text.size();
    for (const auto& [begin, c] : changes) {
      std::size_t written = c.kind == Change::Kind::Insert ? 0 : 2 * c.text.size() + 2;
      if (c.kind == Change::Kind::Each) {
        const JsonSpans& t = *d.tree;
        const auto array = static_cast<Index>(c.nested);
        // A marker takes fewer than 48 bytes, quotes included.
        for (Index e = array + 1; e < t.node(array).next; e = t.node(e).next) written += 48;
      }
      if (written > c.end - begin) room += written - (c.end - begin);
    }
    for (const auto& [at, members] : d.added)
      for (const auto& [name, value] : members) room += 2 * (name.size() + value.size()) + 6;
    if (out.empty() && room >= base_utils::kMappedFrom) {
      out.reserve(room);
      base_utils::advise_huge_pages(out.data(), out.capacity());
    } else {
      out.reserve(out.size() + room);
    }
    std::size_t pos = 0;
    Shadowed<Changes> shadowed(*d.tree, changes);
    std::pair<Index, Index> going = shadowed.next();
    std::size_t dropped = 0;
    auto change = changes.begin();
    for (;;) {
      if (going != Shadowed<Changes>::kNone && (change == changes.end() || going.first < change->first)) {
        append(text.substr(pos, going.first - pos));
        pos = going.second;
        // What changed inside goes with it.
        while (change != changes.end() && change->first < going.second) ++change;
        ++dropped;
        going = shadowed.next();
        continue;
      }
      if (change == changes.end()) break;
      const auto& [begin, c] = *change++;
      append(text.substr(pos, begin - pos));
      pos = c.end;
      if (c.kind == Change::Kind::Each) {
        const JsonSpans& t = *d.tree;
        const auto array = static_cast<Index>(c.nested);
        Index from = begin;
        for (Index e = array + 1; e < t.node(array).next; e = t.node(e).next) {
          append(text.substr(from, t.node(e).begin - from));
          append("\"");
          append(marker_of_size(t.compact_size(e)));
          append("\"");
          from = t.node(e).end;
        }
        append(text.substr(from, c.end - from));
        continue;
      }
      if (c.kind != Change::Kind::Insert) {
        append_string(c.text);
        continue;
      }
      // Members go after the last one present; the object may have none.
      bool first = text[begin - 1] == '{';
      for (const auto& [name, value] : d.added.at(begin)) {
        if (!first) append(",");
        first = false;
        append_string(name);
        append(":");
        append_string(value);
      }
    }
    append(text.substr(pos));
    flush();
    if (dropped != 0)
      DLOG_DEBUG(kTarget, "Dropped {} members shadowed by a later member of the same name", dropped);
  }

  std::deque<Doc> docs_;
  std::unordered_map<std::uint64_t, std::size_t> nested_;  // string -> its document
  std::unordered_map<std::uint64_t, std::vector<Index>> elements_;
  std::unordered_map<std::uint64_t, std::vector<Member>> members_;
  std::deque<std::string> names_;  // member names that held escapes, decoded
  std::deque<std::string> made_;   // replacement texts made here
  std::vector<Step> trail_;
  std::vector<std::string> walk_native_;  // native containers the last walk passed
  base_utils::TableVector<Entry> entries_;  // the first is the caller's root
  // Markers by the length they stand for, made once each: render() writes
  // one for each element of an array redacted whole.
  mutable std::unordered_map<std::size_t, std::string> markers_;
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint64_t, Index>>> by_hash_;  // (name hash, member)
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint64_t, Index>>> kept_by_hash_;  // the same, kept ones
  std::size_t shortest_met_ = 0;           // values written shorter are not judged
};

void log_native_passes(const Rewriter& rewriter, const Rewriter::Target& target) {
  for (const std::string& key : rewriter.native_keys(target))
    DLOG_DEBUG(kTarget, "Successfully applied redaction through native JSON at key '{}'", key);
}

// Applies one item: every value its path names, else the plain walk.
std::expected<void, std::string> apply_redaction_at_path(Rewriter& rewriter, std::span<const std::string> path,
                                                         std::string_view replacement) {
  if (path.empty()) return std::unexpected(std::string("Empty path"));
  // A path can name several values (a key holding "." and the nested keys
  // it spells, a name given twice): all of them are written.
  const auto targets = rewriter.resolve(path);
  for (const auto& target : targets) {
    rewriter.write(target, replacement);
    log_native_passes(rewriter, target);
  }
  if (!targets.empty()) return {};
  auto end = rewriter.walk(path, true);
  if (!end) return std::unexpected(std::move(end.error()));
  if (end->add) {
    rewriter.add(end->target, replacement);
  } else {
    rewriter.write(end->target, replacement);
  }
  log_native_passes(rewriter, end->target);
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

// The markers present under group keys, each logged, as the key's entry.
std::vector<std::uint32_t> existing_markers(Rewriter& rewriter, const std::set<std::string_view>& keys) {
  DLOG_DEBUG(kTarget, "Scanning JSON for existing redaction markers...");
  std::vector<std::uint32_t> out;
  for (const auto& found : rewriter.scan_markers(keys)) {
    DLOG_DEBUG(kTarget, "Found existing redaction marker in key '{}' at prefix '{}' (full path: {})",
               rewriter.entry(found.key).name, join_path(rewriter.path_of(rewriter.entry(found.key).parent)),
               join_path(rewriter.path_of(found.string)));
    out.push_back(found.key);
  }
  return out;
}

// The items the expansion adds, each with the value it was made for.
struct Expansion {
  std::vector<RedactionItem> items;  // the caller's, then the added ones
  std::vector<Rewriter::Target> targets;  // of the added items, in their order
};

// The expansion by paths: each prefix resolved anew, as a caller's path may
// name any number of values. `markers`: the keys of existing_markers().
Expansion expand(Rewriter& rewriter, std::vector<RedactionItem> items, const std::vector<KeyGroup>& groups,
                 const std::set<std::string_view>& keys, const std::vector<std::uint32_t>& markers) {
  RedactedKeysByPrefix redacted;
  for (const std::uint32_t key : markers)
    redacted[rewriter.path_of(rewriter.entry(key).parent)].insert(std::string(rewriter.entry(key).name));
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
  Expansion out{std::move(items), {}};
  auto add = [&](std::vector<std::string> path, Rewriter::Ref replaced, std::string label, bool in_array) {
    const std::uint64_t depth = path.size();
    const JsonSpans& t = rewriter.tree(replaced.doc);
    out.items.push_back({std::move(path), redaction_marker_text(t.compact_size(replaced.node)), depth});
    out.targets.push_back({replaced, std::move(label), in_array, static_cast<std::size_t>(-1)});
  };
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
        if (rewriter.kind(holder.ref) != Kind::Object) continue;
        const JsonSpans& t = rewriter.tree(holder.ref.doc);
        const std::vector<std::string> base = rewriter.real_path(holder);
        const auto& members = rewriter.members_of(holder.ref);
        for (const std::string& g : group) {
          auto named = [&](std::string_view name) {
            auto [lo, hi] = std::equal_range(members.begin(), members.end(), Rewriter::Member{name, 0},
                                             [](const auto& a, const auto& b) { return a.name < b.name; });
            return lo == hi ? std::optional<Index>() : std::prev(hi)->node;  // a repeated name: its last value
          };
          const auto member = named(g);
          if (!member) continue;
          std::vector<std::string> path = base;
          path.push_back(g);
          const Kind mk = t.node(*member).kind();
          if (mk == Kind::Array) {
            std::size_t i = 0;
            for (const Index element : rewriter.elements_of({holder.ref.doc, *member})) {
              auto p = path;
              p.push_back(std::to_string(i));
              add(std::move(p), {holder.ref.doc, element}, std::to_string(i), true);
              ++i;
            }
          } else if (mk == Kind::Object) {
            const auto& inner = rewriter.members_of({holder.ref.doc, *member});
            for (std::size_t i = 0; i < inner.size(); ++i) {
              // One item per name, for the name's last value.
              if (i + 1 < inner.size() && inner[i + 1].name == inner[i].name) continue;
              auto p = path;
              p.emplace_back(inner[i].name);
              add(std::move(p), {holder.ref.doc, inner[i].node}, std::string(inner[i].name), false);
            }
          } else {
            add(std::move(path), {holder.ref.doc, *member}, g, false);
          }
        }
      }
    }
  }
  DLOG_DEBUG(kTarget, "Expanded {} redactions to {} with by_keys strategy", given, out.items.size());
  return out;
}

Expansion expand(Rewriter& rewriter, std::vector<RedactionItem> items, const std::vector<KeyGroup>& groups) {
  const auto keys = group_keys(groups);
  const auto markers = existing_markers(rewriter, keys);
  return expand(rewriter, std::move(items), groups, keys, markers);
}

std::expected<JsonSpans, std::string> read_document(std::string_view json_text,
                                                   JsonSpans::Names names = JsonSpans::Names::Flagged) {
  auto tree = JsonSpans::parse(json_text, kMaxRedactionDocumentBytes, kMaxRedactionNesting, true, names);
  if (!tree) return std::unexpected("Failed to parse JSON: " + tree.error());
  return tree;
}

// Applies the entries of `order` deepest first, the given order kept among
// equal depths. A failure of an entry that `fatal` names fails the call;
// the others are skipped with a warning.
template <typename DepthOf, typename PathOf, typename Apply, typename Fatal>
std::expected<void, std::string> apply_deepest_first(std::vector<std::size_t> order, const DepthOf& depth_of,
                                                     const PathOf& path_of, const Apply& apply, const Fatal& fatal) {
  // Where the depths span few values (always, but for a caller's own
  // depths), a count of each puts the entries in place in linear time.
  std::uint64_t lowest = UINT64_MAX, highest = 0;
  for (const std::size_t i : order) {
    lowest = std::min<std::uint64_t>(lowest, depth_of(i));
    highest = std::max<std::uint64_t>(highest, depth_of(i));
  }
  if (!order.empty() && highest - lowest <= order.size() + 1024) {
    std::vector<std::size_t> starts(highest - lowest + 2, 0);
    for (const std::size_t i : order) ++starts[highest - depth_of(i) + 1];
    for (std::size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
    std::vector<std::size_t> sorted(order.size());
    for (const std::size_t i : order) sorted[starts[highest - depth_of(i)]++] = i;
    order = std::move(sorted);
  } else {
    // Positions in the given order break ties (a stable sort, which clang's
    // libstdc++ build rejects).
    std::vector<std::size_t> at(order.size());
    std::iota(at.begin(), at.end(), std::size_t{0});
    std::sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) {
      const std::uint64_t da = depth_of(order[a]), db = depth_of(order[b]);
      return da != db ? da > db : a < b;
    });
    std::vector<std::size_t> sorted;
    sorted.reserve(order.size());
    for (const std::size_t a : at) sorted.push_back(order[a]);
    order = std::move(sorted);
  }

  const std::uint64_t max_depth = order.empty() ? 0 : depth_of(order.front());
  DLOG_DEBUG(kTarget, "Processing {} redactions, max_depth: {}", order.size(), max_depth);
  for (std::size_t i = 0; i < order.size() && i < kLoggedItems; ++i)
    DLOG_DEBUG(kTarget, "Redaction {}: path={}, depth={}", i, quoted(path_of(order[i])), depth_of(order[i]));

  std::size_t next = 0;
  for (std::uint64_t level = max_depth;; --level) {
    DLOG_DEBUG(kTarget, "Processing depth level: {}", level);
    std::size_t count = 0;
    for (; next < order.size() && depth_of(order[next]) == level; ++next) {
      const std::size_t at = order[next];
      ++count;
      DLOG_DEBUG(kTarget, "Applying redaction at path: {}", quoted(path_of(at)));
      std::expected<void, std::string> applied = apply(at);
      if (applied) continue;
      std::string failure = fmt::format("Failed to apply redaction at path {}: {}", quoted(path_of(at)), applied.error());
      if (fatal(at)) return std::unexpected(std::move(failure));
      DLOG_WARN(kTarget, "{}", failure);
    }
    DLOG_DEBUG(kTarget, "Completed depth {}: applied {} redactions", level, count);
    if (level == 0) break;
    if (next < order.size() && level - depth_of(order[next]) > kLevelGap) level = depth_of(order[next]) + 1;
    if (next == order.size() && level > kLevelGap) level = 1;
  }
  return {};
}

// An item of the expansion written at the value it was made for, unless
// that lies inside a value replaced already.
std::expected<void, std::string> write_added(Rewriter& rewriter, const Rewriter::Target& target,
                                             std::string_view replacement) {
  if (rewriter.inside_replaced(target.ref))
    return std::unexpected(std::string("the value lies inside one replaced already"));
  rewriter.write(target, replacement);
  return {};
}

// Applies `items`. The first `given` are the caller's: one that cannot be
// applied fails the call. The others (the by_keys expansion's) are written
// at the value each was made for, `targets[i - given]`, and skipped with a
// warning when they cannot be.
std::expected<void, std::string> apply_items(Rewriter& rewriter, const std::vector<RedactionItem>& items,
                                             std::size_t given, const std::vector<Rewriter::Target>& targets,
                                             bool apply_given) {
  std::vector<std::size_t> order;
  for (std::size_t i = apply_given ? 0 : given; i < items.size(); ++i) order.push_back(i);
  return apply_deepest_first(
      std::move(order), [&](std::size_t i) { return items[i].depth; },
      [&](std::size_t i) -> const std::vector<std::string>& { return items[i].path; },
      [&](std::size_t i) {
        if (i < given) return apply_redaction_at_path(rewriter, items[i].path, items[i].replacement);
        return write_added(rewriter, targets[i - given], items[i].replacement);
      },
      // A caller's item stands for a value that must not stay in clear.
      [&](std::size_t i) { return i < given; });
}

// An item of the expansion by holders, 40 bytes: a body of many small
// values adds one for each. Its label is made only where a record or a
// warning needs it.
struct Added {
  Index node;
  std::uint32_t doc;
  std::uint32_t prefix;  // of the expansion's prefixes
  std::uint32_t index;   // an element's index
  std::uint32_t depth;
  bool in_array;
  bool inner;  // an element or member of the key's value
  bool each;   // `node` is an array with elements, each of which is redacted
  const std::string* key;  // the group's key
  const std::string* replacement;

  Rewriter::Ref ref() const { return {doc, node}; }
  std::string label(Rewriter& rewriter) const {
    if (in_array) return std::to_string(index);
    return inner ? std::string(rewriter.member_name(ref())) : *key;
  }
  Rewriter::Target target(Rewriter& rewriter) const { return {ref(), label(rewriter), in_array, Rewriter::npos}; }
};
using AddedItems = base_utils::TableVector<Added>;

// A prefix of the expansion by holders, with the keys under it that hold
// or receive a redaction.
struct HeldPrefix {
  bool alone;                     // its path names one value, the holder a walk met
  std::uint32_t entry;            // alone: the holder's entry
  std::vector<std::string> path;  // otherwise (and for log lines) its path
  std::vector<std::string_view> keys;
};

// The expansion where paths name values only as walks meet them
// (Rewriter::paths_as_walked()). The keys are gathered by the object
// holding them; where its path names it alone (nearly always), its members
// are found in one pass over it and no path is built, compared or
// resolved, except for log lines. Other prefixes (a name given twice on
// the way) are resolved as expand() resolves them. `triggers`: the entries
// of the keys that hold or receive a redaction, those of markers first.
// Its items and what they write are those of expand(), but that with
// `whole_arrays` an array whose elements are all added is one item, unless
// `split` holds it (its document << 32 | its node). The markers written are
// kept in `made` by length.
AddedItems expand_by_holder(Rewriter& rewriter, const std::vector<std::uint32_t>& triggers,
                                    std::size_t from_markers, const std::vector<KeyGroup>& groups,
                                    std::unordered_map<std::size_t, std::string>& made,
                                    std::vector<HeldPrefix>& prefixes, bool whole_arrays,
                                    const std::unordered_set<std::uint64_t>& split) {
  struct Held {
    std::uint64_t holder;  // the object's document and node
    std::uint32_t entry;
    std::string_view key;
    bool marker;
  };
  std::vector<Held> held;
  held.reserve(triggers.size());
  for (std::size_t i = 0; i < triggers.size(); ++i) {
    const auto& key = rewriter.entry(triggers[i]);
    const auto& holder = rewriter.entry(key.parent);
    held.push_back({(static_cast<std::uint64_t>(holder.ref.doc) << 32) | holder.ref.node, key.parent, key.name,
                    i < from_markers});
  }
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
    return a.holder != b.holder ? a.holder < b.holder : a.key < b.key;
  });
  std::size_t marked = 0;
  // Holders that share a path with others: by that path, found by its hash.
  struct Shared {
    std::uint32_t entry;
    std::vector<std::string_view> keys;
    bool marker;
  };
  std::vector<Shared> shared;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> shared_by_hash;
  for (std::size_t i = 0, end = 0; i < held.size(); i = end) {
    bool marker = false;
    std::vector<std::string_view> keys;
    for (end = i; end < held.size() && held[end].holder == held[i].holder; ++end) {
      marker = marker || held[end].marker;
      if (keys.empty() || keys.back() != held[end].key) keys.push_back(held[end].key);
    }
    if (rewriter.names_one_value(held[i].entry)) {
      marked += marker;
      prefixes.push_back({true, held[i].entry, {}, std::move(keys)});
      continue;
    }
    auto& same = shared_by_hash[rewriter.entry(held[i].entry).hash];
    auto found = std::find_if(same.begin(), same.end(),
                              [&](std::size_t s) { return rewriter.same_path(shared[s].entry, held[i].entry); });
    if (found == same.end()) {
      same.push_back(shared.size());
      shared.push_back({held[i].entry, std::move(keys), marker});
      continue;
    }
    Shared& into = shared[*found];
    into.keys.insert(into.keys.end(), keys.begin(), keys.end());
    into.marker = into.marker || marker;
  }
  for (Shared& found : shared) {
    marked += found.marker;
    std::sort(found.keys.begin(), found.keys.end());
    found.keys.erase(std::unique(found.keys.begin(), found.keys.end()), found.keys.end());
    prefixes.push_back({false, 0, rewriter.path_of(found.entry), std::move(found.keys)});
  }
  DLOG_DEBUG(kTarget, "Found {} path prefixes with existing redaction markers", marked);
  DLOG_DEBUG(kTarget, "by_keys analysis: {} affected path prefixes", prefixes.size());
  const bool logging = base_utils::log::enabled(base_utils::log::Level::Debug, kTarget);
  if (logging) {
    // In the order of the paths, as the expansion by paths goes.
    for (HeldPrefix& p : prefixes)
      if (p.alone) p.path = rewriter.path_of(p.entry);
    std::sort(prefixes.begin(), prefixes.end(), [](const HeldPrefix& a, const HeldPrefix& b) { return a.path < b.path; });
    for (const HeldPrefix& p : prefixes)
      DLOG_DEBUG(kTarget, "  Prefix '{}' has redactions in keys: {}", join_path(p.path), quoted(p.keys, '{', '}'));
  }

  AddedItems added;
  auto marker_for = [&](const JsonSpans& t, Index n) -> const std::string* {
    const std::size_t size = t.compact_size(n);
    auto [at, fresh] = made.try_emplace(size);
    if (fresh) at->second = redaction_marker_text(size);
    return &at->second;
  };
  std::vector<std::string_view> wanted;
  std::vector<Index> members;
  std::vector<Rewriter::Ref> holders;
  std::vector<std::size_t> triggered;
  for (std::size_t pi = 0; pi < prefixes.size(); ++pi) {
    const HeldPrefix& prefix = prefixes[pi];
    const std::string text = logging ? join_path(prefix.path) : std::string();
    // Without "." in a group key, the dotted path of a key ends with a
    // group key only where the key itself does.
    triggered.clear();
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      const auto& group = groups[gi].keys;
      if (std::any_of(prefix.keys.begin(), prefix.keys.end(), [&](std::string_view k) {
            return std::any_of(group.begin(), group.end(), [&](const std::string& g) { return k.ends_with(g); });
          }))
        triggered.push_back(gi);
    }
    if (triggered.empty()) continue;
    wanted.clear();
    for (const std::size_t gi : triggered)
      for (const std::string& g : groups[gi].keys) wanted.push_back(g);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    holders.clear();
    bool skipped = false;
    if (prefix.alone) {
      holders.push_back(rewriter.entry(prefix.entry).ref);
    } else if (logging) {
      for (const auto& target : rewriter.resolve(prefix.path)) holders.push_back(target.ref);
    } else {
      holders = rewriter.values_at(prefix.path, skipped);
    }
    const auto depth = static_cast<std::uint32_t>(prefix.alone ? rewriter.entry(prefix.entry).depth + 1
                                                                : prefix.path.size() + 1);
    const auto at_prefix = static_cast<std::uint32_t>(pi);
    for (const std::size_t gi : triggered) {
      const auto& group = groups[gi].keys;
      DLOG_DEBUG(kTarget, "  Group {} triggered for prefix '{}'", quoted(group), text);
      if (holders.empty() && skipped) continue;
      if (holders.empty() && skipped) continue;
      if (holders.empty()) {
        auto why = rewriter.walk(prefix.path, false);
        DLOG_WARN(kTarget, "by_keys prefix '{}' skipped: {}", join_path(prefix.path),
                  why ? std::string("no value at this prefix") : why.error());
        continue;
      }
      for (const Rewriter::Ref holder : holders) {
        // A prefix that names a string holding JSON names the string. Only
        // strings and scalars are replaced yet, so an object's own kind
        // stands without a search of the changes.
        if (rewriter.node(holder).kind() != Kind::Object) continue;
        rewriter.find_members(holder, wanted, members);
        const JsonSpans& t = rewriter.tree(holder.doc);
        const auto doc = static_cast<std::uint32_t>(holder.doc);
        for (const std::string& g : group) {
          const Index m =
              members[static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), g) - wanted.begin())];
          if (m == Rewriter::kNoNode) continue;
          const JsonSpans::Node& x = t.node(m);
          if (x.kind() == Kind::Array && whole_arrays && !split.contains((std::uint64_t{doc} << 32) | m)) {
            if (m + 1 < x.next) added.push_back({m, doc, at_prefix, 0, depth + 1, true, true, true, &g, nullptr});
          } else if (x.kind() == Kind::Array) {
            // An array of many elements adds as many items: room for them
            // at once, not by doubling copies of the items so far.
            std::size_t count = 0;
            for (Index e = m + 1; e < x.next; e = t.node(e).next) ++count;
            if (added.capacity() < added.size() + count)
              added.reserve(std::max(added.size() + count, 2 * added.capacity()));
            std::uint32_t i = 0;
            for (Index e = m + 1; e < x.next; e = t.node(e).next, ++i)
              added.push_back({e, doc, at_prefix, i, depth + 1, true, true, false, &g, marker_for(t, e)});
          } else if (x.kind() == Kind::Object) {
            const auto& inner = rewriter.members_of({holder.doc, m});
            for (std::size_t i = 0; i < inner.size(); ++i) {
              // One item per name, for the name's last value.
              if (i + 1 < inner.size() && inner[i + 1].name == inner[i].name) continue;
              added.push_back({inner[i].node, doc, at_prefix, 0, depth + 1, false, true, false, &g,
                               marker_for(t, inner[i].node)});
            }
          } else {
            added.push_back({m, doc, at_prefix, 0, depth, false, false, false, &g, marker_for(t, m)});
          }
        }
      }
    }
  }
  return added;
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

std::expected<std::vector<RedactionItem>, std::string> expand_by_keys(std::string_view json_text,
                                                                      std::vector<RedactionItem> items,
                                                                      const std::vector<KeyGroup>& groups) {
  auto tree = read_document(json_text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  Rewriter reader(std::move(*tree));
  return expand(reader, std::move(items), groups).items;
}

std::expected<std::string, std::string> apply_path_redactions(std::string_view json_text,
                                                              std::vector<RedactionItem> items,
                                                              const config::RedactionStrategy& strategy) {
  const bool by_keys = strategy.kind() == config::RedactionStrategy::Kind::ByKeys;
  if (!by_keys && items.empty()) return std::string(json_text);
  auto tree = read_document(json_text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  Rewriter rewriter(std::move(*tree));

  const std::size_t given = items.size();
  Expansion expanded{std::move(items), {}};
  if (by_keys && !strategy.groups().empty()) expanded = expand(rewriter, std::move(expanded.items), strategy.groups());
  if (auto applied = apply_items(rewriter, expanded.items, given, expanded.targets, true); !applied)
    return std::unexpected(std::move(applied.error()));
  return rewriter.render<std::string>();
}

namespace {

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> rewrite_read(
    std::string_view json_text, const ValueJudge& judge, const config::RedactionStrategy& strategy,
    std::size_t shortest, bool likely_unchanged);

// What a verdict does to its value's place in the text.
enum class Effect : std::uint8_t { Unknown, Leaves, Writes };

Effect effect_of(const Verdict& verdict, const JsonSpans::Node& x) {
  return verdict.replacement || (verdict.open && x.kind() == Kind::String) ? Effect::Writes : Effect::Leaves;
}

// Whether the values of a tree read by parse_values() leave its text as it
// is: each judged in the order written, none replaced or opened, and no
// string that may hold a marker (`may_mark`). `offset`: where the tree's
// text begins in the caller's; `settled`, when given: per value, the effect
// of its verdict where known already; `known`, when given: the verdicts
// known at once, asked before the judge.
bool values_leave(const JsonSpans& t, std::size_t offset, const ValueJudge& judge, bool may_mark,
                  const Effect* settled = nullptr, const KnownVerdict& known = {}) {
  for (Index n = 0; n < t.node_count(); ++n) {
    const JsonSpans::Node& x = t.node(n);
    if (may_mark && x.kind() == Kind::String) {
      const bool marked = x.escaped() ? t.string_value(n).find(kMarkerText) != std::string::npos
                                      : t.raw(n).find(kMarkerText) != std::string_view::npos;
      if (marked) return false;
    }
    const MetValue met{t, n, 0, offset};
    Effect effect = settled ? settled[n] : Effect::Unknown;
    if (effect == Effect::Unknown && known) {
      if (const std::optional<Verdict> verdict = known(met)) effect = effect_of(*verdict, x);
    }
    if (effect == Effect::Unknown) effect = effect_of(judge(met), x);
    if (effect == Effect::Writes) return false;
  }
  return true;
}

// Where values shorter than `shortest` are left out, whether a text that may
// hold a marker (`may_mark`) is read whole at once: a marker is longer than
// the shortest value kept, quotes included, and only an escape or a marker's
// own text makes one.
bool read_whole_for_markers(bool may_mark, std::size_t shortest, bool escaped_strings,
                            const std::function<bool()>& holds_marker) {
  static const std::size_t kShortestMarker = redaction_marker_text(0).size() + 2;
  return may_mark && shortest > kShortestMarker && (escaped_strings || holds_marker());
}

// Whether the values of `json_text` that judge_document() would meet leave
// the text as it is (values_leave()). Read without the tree; a text that
// does not parse fails as read_document() fails.
// `markers`: whether markers present matter (by_keys).
std::expected<bool, std::string> values_leave_text(std::string_view json_text, const ValueJudge& judge,
                                                   const KnownVerdict& known, std::size_t shortest, bool markers) {
  auto values = JsonSpans::parse_values(json_text, kMaxRedactionDocumentBytes, kMaxRedactionNesting, true, shortest);
  if (!values) return std::unexpected("Failed to parse JSON: " + values.error());
  const JsonSpans& t = *values;
  // Only a "!" or an escape can make one.
  const bool may_mark = markers && (t.escaped_strings() || t.exclaims());
  if (read_whole_for_markers(may_mark, shortest, t.escaped_strings(),
                             [&] { return json_text.find(kMarkerText) != std::string_view::npos; }))
    return false;
  return values_leave(t, 0, judge, may_mark, nullptr, known);
}

// Whether a marker's text stands in the blocks, one after another.
bool blocks_hold_marker(std::span<const std::string_view> blocks) {
  const std::string_view marker = kMarkerText;
  const std::size_t cut = marker.size() - 1;
  std::string tail;  // the last bytes before the block at hand, fewer than a marker's
  for (const std::string_view block : blocks) {
    if (block.find(marker) != std::string_view::npos) return true;
    std::string seam = tail;
    seam.append(block.substr(0, cut));
    if (seam.find(marker) != std::string::npos) return true;
    tail += block.substr(block.size() > cut ? block.size() - cut : 0);
    if (tail.size() > cut) tail.erase(0, tail.size() - cut);
  }
  return false;
}

// values_leave_text() for a text in blocks, read where they lie; nothing
// when the text is to be read whole instead.
std::optional<bool> values_leave_blocks(std::span<const std::string_view> blocks, const ValueJudge& judge,
                                        const KnownVerdict& known, std::size_t shortest, bool markers) {
  // Only the verdicts known need no judge: the judge is asked once the
  // text is known to parse, as for a text read whole.
  std::vector<Effect> settled;
  auto values = JsonSpans::parse_values_in(
      blocks, kMaxRedactionDocumentBytes, kMaxRedactionNesting, true, shortest,
      [&](const JsonSpans& t, std::size_t offset, bool may_exclaim) {
        const std::size_t first = settled.size();
        bool leaves = true;
        for (Index n = 0; n < t.node_count(); ++n) {
          const std::optional<Verdict> verdict = known(MetValue{t, n, 0, offset});
          settled.push_back(verdict ? effect_of(*verdict, t.node(n)) : Effect::Unknown);
          leaves &= settled.back() == Effect::Leaves;
        }
        // A run whose values are all settled, none written, and whose strings
        // cannot hold a marker needs no second look.
        if (!leaves || may_exclaim) return true;
        settled.resize(first);
        return false;
      });
  if (!values) return std::nullopt;
  const bool may_mark = markers && (values->escaped_strings || values->exclaims);
  if (read_whole_for_markers(may_mark, shortest, values->escaped_strings, [&] { return blocks_hold_marker(blocks); }))
    return false;
  const Effect* at = settled.data();
  for (std::size_t i = 0; i < values->runs.size(); ++i) {
    if (!values_leave(values->runs[i], values->offsets[i], judge, may_mark, at)) return false;
    at += values->runs[i].node_count();
  }
  return true;
}

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> rewrite_judged_values(
    std::string_view json_text, const ValueJudge& judge, const config::RedactionStrategy& strategy,
    std::size_t shortest, bool likely_unchanged, const KnownVerdict& known) {
  const bool widen = strategy.kind() == config::RedactionStrategy::Kind::ByKeys && !strategy.groups().empty();
  if (likely_unchanged) {
    auto left = values_leave_text(json_text, judge, known, shortest, widen);
    if (!left) return std::unexpected(std::move(left.error()));
    if (*left) return std::nullopt;
  }
  return rewrite_read(json_text, judge, strategy, shortest, likely_unchanged);
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> rewrite_judged_values(
    std::span<const std::string_view> blocks, const std::function<std::string_view()>& whole,
    const ValueJudge& judge, const KnownVerdict& known, const config::RedactionStrategy& strategy,
    std::size_t shortest) {
  const bool widen = strategy.kind() == config::RedactionStrategy::Kind::ByKeys && !strategy.groups().empty();
  const std::optional<bool> left = values_leave_blocks(blocks, judge, known, shortest, widen);
  if (!left) return rewrite_judged_values(whole(), judge, strategy, shortest, true, known);
  if (*left) return std::nullopt;
  return rewrite_read(whole(), judge, strategy, shortest, true);
}

namespace {

// The rewrite once the values were met without the tree, or not at all.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> rewrite_read(
    std::string_view json_text, const ValueJudge& judge, const config::RedactionStrategy& strategy,
    std::size_t shortest, bool likely_unchanged) {
  const bool widen = strategy.kind() == config::RedactionStrategy::Kind::ByKeys && !strategy.groups().empty();
  // A scan that writes nothing never asks which members go; one that is
  // expected to write finds them as it reads, while the names are at hand.
  auto tree = read_document(json_text, likely_unchanged ? JsonSpans::Names::Later : JsonSpans::Names::Flagged);
  if (!tree) return std::unexpected(std::move(tree.error()));
  Rewriter rewriter(std::move(*tree));
  std::vector<Rewriter::Written> written = rewriter.judge_all(judge, widen, shortest);
  // The replacements of the expansion are written in until render().
  Expansion expanded;
  std::unordered_map<std::size_t, std::string> made;
  if (widen) {
    const auto& groups = strategy.groups();
    const auto keys = group_keys(groups);
    // The values written stand for the caller's items of the expansion.
    std::vector<std::uint32_t> triggers = existing_markers(rewriter, keys);
    const std::size_t from_markers = triggers.size();
    for (const auto& w : written) {
      const auto key = rewriter.key_entry(w.entry);
      if (key && keys.contains(rewriter.entry(*key).name)) triggers.push_back(*key);
    }
    if (triggers.empty()) {
      // No group is triggered: nothing is added, whichever way the paths go.
      DLOG_DEBUG(kTarget, "Found 0 path prefixes with existing redaction markers");
      DLOG_DEBUG(kTarget, "by_keys analysis: 0 affected path prefixes");
      DLOG_DEBUG(kTarget, "Expanded {0} redactions to {0} with by_keys strategy", written.size());
    } else if (rewriter.paths_as_walked(groups)) {
      std::vector<HeldPrefix> prefixes;
      // With the records of each value written, one item per value;
      // without, arrays taken whole where they can be.
      const bool one_by_one = base_utils::log::enabled(base_utils::log::Level::Debug, kTarget);
      std::unordered_set<std::uint64_t> split;
      AddedItems added =
          expand_by_holder(rewriter, triggers, from_markers, groups, made, prefixes, !one_by_one, split);
      DLOG_DEBUG(kTarget, "Expanded {} redactions to {} with by_keys strategy", written.size(),
                 written.size() + added.size());
      const auto depth_of = [&](std::size_t i) { return std::uint64_t{added[i].depth}; };
      const auto path_of = [&](std::size_t i) {
        const HeldPrefix& prefix = prefixes[added[i].prefix];
        std::vector<std::string> path = prefix.alone ? rewriter.path_of(prefix.entry) : prefix.path;
        path.emplace_back(*added[i].key);
        if (added[i].inner) path.push_back(added[i].label(rewriter));
        return path;
      };
      if (one_by_one) {
        // One at a time, for the lines that follow each.
        std::vector<std::size_t> order(added.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        (void)apply_deepest_first(
            std::move(order), depth_of, path_of,
            [&](std::size_t i) { return write_added(rewriter, added[i].target(rewriter), *added[i].replacement); },
            [](std::size_t) { return false; });
      } else {
        std::vector<Rewriter::Ref> unclear;
        const auto write = [&] {
          return rewriter.write_markers(
              added.size(), [&](std::size_t i) { return added[i].ref(); },
              [&](std::size_t i) -> std::string_view { return *added[i].replacement; },
              [&](std::size_t i) { return added[i].each; }, unclear);
        };
        std::optional<std::vector<std::size_t>> written_out = write();
        // An array taken whole that met another change or item goes item
        // by item; after a few rounds (arrays in arrays), every one does.
        for (int round = 0; !written_out; ++round) {
          for (const Rewriter::Ref r : unclear) split.insert((std::uint64_t{r.doc} << 32) | r.node);
          prefixes.clear();
          added = expand_by_holder(rewriter, triggers, from_markers, groups, made, prefixes, round < 2, split);
          written_out = write();
        }
        std::vector<std::size_t> failed = std::move(*written_out);
        std::sort(failed.begin(), failed.end(),
                  [&](std::size_t a, std::size_t b) { return added[a].depth != added[b].depth ? added[a].depth > added[b].depth : a < b; });
        for (const std::size_t i : failed)
          DLOG_WARN(kTarget, "Failed to apply redaction at path {}: the value lies inside one replaced already",
                    quoted(path_of(i)));
      }
    } else {
      std::vector<RedactionItem> items;
      items.reserve(written.size());
      for (const auto& w : written) {
        std::vector<std::string> path = rewriter.path_of(w.entry);
        const std::uint64_t depth = path.size();
        items.push_back({std::move(path), std::string(w.replacement), depth});
      }
      const std::size_t given = items.size();
      std::vector<std::uint32_t> markers(triggers.begin(), triggers.begin() + static_cast<std::ptrdiff_t>(from_markers));
      expanded = expand(rewriter, std::move(items), groups, keys, markers);
      (void)apply_items(rewriter, expanded.items, given, expanded.targets, false);
    }
  }
  if (rewriter.unchanged()) return std::nullopt;
  return rewriter.render<std::vector<std::uint8_t>>();
}

}  // namespace

}  // namespace dodidod::streaming_core::obo
