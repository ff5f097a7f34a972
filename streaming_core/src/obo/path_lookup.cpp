// Where values lie: the values a path names, the plain walk, the members
// of an object by name, and the entries from which a met value's path is
// read off.

#include "rewriter.hpp"

#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

namespace dodidod::streaming_core::obo::detail {

// Collects labels from entry e up through its parents, stopping at kNoEntry or the first unnamed
// entry. It then reverses them so the outermost label comes first.
std::vector<std::string> Rewriter::path_of(std::uint32_t e) const {
  std::vector<std::string> out;
  for (; e != kNoEntry && entries_[e].named; e = entries_[e].parent) out.push_back(label(e));
  std::reverse(out.begin(), out.end());
  return out;
}

// Climbs from e itself toward the root and returns the first entry that is an object member whose
// name is not an index segment. Gives nullopt if an unnamed entry or the root is reached first.
std::optional<std::uint32_t> Rewriter::key_entry(std::uint32_t e) const {
  for (; e != kNoEntry && entries_[e].named; e = entries_[e].parent)
    if (!entries_[e].in_array && !index_segment(entries_[e].name)) return e;
  return std::nullopt;
}

// Depth-first search over every value the path can name, using an explicit stack of indices into
// trail_. Each Step keeps its parent step in from, so a Target's trail can be followed back later.
// trail_ is cleared here, so those indices only hold until the next resolve.
std::vector<Rewriter::Target> Rewriter::resolve(std::span<const std::string> path) {
  trail_.clear();
  std::vector<Target> targets;
  std::unordered_set<std::uint64_t> seen;
  // The root step has consumed no segments, is unnamed and has no parent (npos).
  std::vector<std::size_t> stack{push_step({{0, JsonSpans::root()}, 0, {}, false, false, npos})};
  const std::size_t n = path.size();
  // A document that is one string has the empty path where the pipeline
  // names its values: "" for the string, ".k" for member k of the JSON
  // it holds.
  if (kind({0, JsonSpans::root()}) == Kind::String && n > 0 && path[0].empty())
    stack.push_back(push_step({{0, JsonSpans::root()}, 1, {}, false, false, npos}));
  // The stack is last-in first-out, so targets come out depth-first; the order of pushes decides
  // their order.
  while (!stack.empty()) {
    const std::size_t at = stack.back();
    stack.pop_back();
    const Step step = trail_[at];
    if (step.seg == n) {
      // A value reached twice, for example through two joined spellings, gives a single target,
      // keyed by key_of.
      if (seen.insert(key_of(step.ref)).second) targets.push_back({step.ref, step.label, step.in_array, at});
      continue;
    }
    const Kind k = kind(step.ref);
    if (k == Kind::Array) {
      const auto& elements = elements_of(step.ref);
      // A segment that is not an index, or is past the end, ends this branch with no error.
      if (auto i = index_segment(path[step.seg]); i && *i < elements.size())
        stack.push_back(push_step(
            {{step.ref.doc, elements[*i]}, step.seg + 1, std::to_string(*i), true, true, at}));
    } else if (k == Kind::Object) {
      const auto& members = members_of(step.ref);
      std::string name = path[step.seg];
      // j is the last segment consumed so far. Joining with dots lets path ["a","b","c"] match a
      // member literally named "a.b": it is pushed with j + 1 = 2 segments consumed.
      for (std::size_t j = step.seg;;) {
        auto [lo, hi] = std::equal_range(members.begin(), members.end(), Member{name, 0}, by_name);
        for (auto m = lo; m != hi; ++m) {
          const Ref member{step.ref.doc, m->node};
          const Kind mk = kind(member);
          if (j + 1 < n && (mk == Kind::Array || mk == Kind::Object))
            DLOG_DEBUG(kTarget, "Key '{}' contains native JSON {}, recursing directly...", name,
                       mk == Kind::Array ? "array" : "object");
          // Duplicate member names each get their own step, so every one of them is searched.
          stack.push_back(push_step({member, j + 1, name, false, true, at}));
        }
        // Nothing is left to join once the final segment has been used.
        if (++j == n) break;
        name += '.';
        // Only go on joining while some member begins with the name so far.
        auto next = std::lower_bound(members.begin(), members.end(), Member{name, 0}, by_name);
        if (next == members.end() || !next->name.starts_with(name)) break;
        name += path[j];
      }
    } else if (k == Kind::String) {
      // Only a string that parses as JSON goes on. Its root is searched with the same segment
      // count, since reading into it consumes no segment.
      if (auto inner = nested(step.ref, step.label, step.in_array))
        stack.push_back(push_step({{*inner, JsonSpans::root()}, step.seg, {}, false, false, at}));
    }
  }
  return targets;
}

std::vector<std::string> Rewriter::native_keys(const Target& target) const {
  // A Target with no trail comes from walk. Its native keys are the ones walk recorded, reversed
  // so the innermost comes first, matching the order of the loop below.
  if (target.trail == npos) return {walk_native_.rbegin(), walk_native_.rend()};
  std::vector<std::string> keys;
  // Starts at the step before the target itself. It keeps labels only of named object members
  // whose value is a native array or object.
  for (std::size_t at = trail_[target.trail].from; at != npos; at = trail_[at].from) {
    const Step& step = trail_[at];
    const Kind k = kind(step.ref);
    if (step.named && !step.in_array && (k == Kind::Array || k == Kind::Object)) keys.push_back(step.label);
  }
  return keys;
}

std::vector<std::string> Rewriter::real_path(const Target& target) const {
  std::vector<std::string> out;
  // Unnamed steps, meaning the root and the root of each nested document, add no label.
  for (std::size_t at = target.trail; at != npos; at = trail_[at].from)
    if (trail_[at].named) out.push_back(trail_[at].label);
  std::reverse(out.begin(), out.end());
  return out;
}

// Follows a single path and reports an error string for the first segment that cannot be followed.
// Every non-empty path returns inside the loop at its last segment, so reaching the end means the
// path was empty.
std::expected<Rewriter::WalkEnd, std::string> Rewriter::walk(std::span<const std::string> path, bool may_add) {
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
      // A final index stops at the element itself; it is not descended into even when it is a
      // string.
      if (last) return WalkEnd{{element, std::to_string(*index), true, npos}};
      // A string element that parses is entered. One that does not stays current, so the next
      // segment fails the kind checks below.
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
    // When a name is repeated, std::prev(hi) picks the last member with that name.
    auto [lo, hi] = std::equal_range(members.begin(), members.end(), Member{seg, 0}, by_name);
    if (last) {
      if (lo != hi) return WalkEnd{{{cur.doc, std::prev(hi)->node}, seg, false, npos}};
      if (!may_add) return std::unexpected(fmt::format("Key '{}' not found", seg));
      // The name is missing but adding is allowed. The object itself is returned with the add flag
      // set, and seg is given as the key to add.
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
      // walk_native_ records only object keys that lead into native containers; array indices are
      // never recorded.
      walk_native_.push_back(seg);
      cur = member;
    } else {
      return std::unexpected(
          fmt::format("Key '{}' is neither a JSON string nor an object/array (found: {})", seg, describe(member)));
    }
  }
  return std::unexpected(std::string("Empty path"));
}

// Returns false whenever resolve could read the paths differently from walk. That happens when a
// key holds a dot, when the root is a string (the empty-path case), or when any parsed document
// has a dotted member name.
bool Rewriter::paths_as_walked(const std::vector<KeyGroup>& groups) {
  for (const auto& g : groups)
    for (const auto& k : g.keys)
      if (k.find('.') != std::string::npos) return false;
  if (node({0, JsonSpans::root()}).kind() == Kind::String) return false;
  // The names are nearly always flagged by now, which notes any with a dot.
  for (std::size_t doc = 0; doc < docs_.size(); ++doc)
    if (docs_[doc].tree && flagged(doc).dotted_names()) return false;
  return true;
}

bool Rewriter::names_one_value(std::uint32_t h) {
  // Climbs the chain of nested documents from the entry's own one. The entry fails if any document
  // on the way is dead, or if the string hosting it in its parent has a replacement.
  for (std::size_t doc = entries_[h].ref.doc; docs_[doc].parent >= 0;) {
    const auto parent = static_cast<std::size_t>(docs_[doc].parent);
    if (docs_[doc].dead || replacement({parent, docs_[doc].host})) return false;
    doc = parent;
  }
  return entries_[h].alone;
}

bool Rewriter::same_path(std::uint32_t a, std::uint32_t b) const {
  // A hash and depth check rejects most pairs before any labels are compared.
  if (entries_[a].hash != entries_[b].hash || entries_[a].depth != entries_[b].depth) return false;
  // Both chains climb in step. The loop stops once they meet at a shared entry or reach an unnamed
  // one.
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

// Works like resolve but without dotted joining or a trail. skipped is only ever set to true, so
// the caller must clear it beforehand.
std::vector<Rewriter::Ref> Rewriter::values_at(std::span<const std::string> path, bool& skipped) {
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
    // The kind of a non-container goes through kind(), which takes replacements into account.
    if (k != Kind::Array && k != Kind::Object) k = kind(at.ref);
    if (k == Kind::Array) {
      const auto i = index_segment(seg);
      if (!i) continue;
      const auto& elements = elements_of(at.ref);
      if (*i < elements.size()) stack.push_back({{at.ref.doc, elements[*i]}, at.seg + 1});
    } else if (k == Kind::Object) {
      // Shadowed members are skipped only when names have been flagged, some are shadowed, and
      // this document has been rewritten. Each skip is reported through skipped.
      const bool skip_going = t.names_flagged() && t.shadowed_count() != 0 && rewritten(at.ref.doc);
      const auto take = [&](Index m) {
        if (skip_going && t.shadowed(m)) {
          skipped = true;
        } else {
          stack.push_back({{at.ref.doc, m}, at.seg + 1});
        }
      };
      // Objects with at most 16 members are scanned directly. Larger ones use the cached hash
      // index in members_named.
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
      // A string that is neither the root nor an object member is an array element. Its label is
      // the segment that led to it, or empty at the root.
      const bool in_array = at.ref.node != JsonSpans::root() && !t.node(at.ref.node).member();
      const std::string label = at.seg > 0 ? path[at.seg - 1] : std::string();
      if (auto inner = nested(at.ref, label, in_array)) stack.push_back({{*inner, JsonSpans::root()}, at.seg});
    }
  }
  return out;
}

void Rewriter::find_members(Ref r, std::span<const std::string_view> names, std::vector<Index>& out) {
  // A name that matches no member is left as kNoNode in out.
  out.assign(names.size(), kNoNode);
  if (names.empty()) return;
  const JsonSpans& t = tree(r.doc);
  // A group or two names a few keys: each member is held against each,
  // but for those a later one of the same name shadows.
  if (names.size() <= kNamesHeldAgainst) {
    const bool flagged = t.names_flagged() && t.shadowed_count() != 0;
    for (Index c = r.node + 1; c < t.node(r.node).next; c = t.node(c).next) {
      if (flagged && t.shadowed(c)) continue;
      // Later members overwrite earlier ones, so the last match for each name wins.
      for (std::size_t i = 0; i < names.size(); ++i)
        if (named(t, c, names[i])) out[i] = c;
    }
    return;
  }
  // For more names, each member's name is binary-searched in names, so names must be sorted. Here
  // too a later match overwrites an earlier one.
  for (Index c = r.node + 1; c < t.node(r.node).next; c = t.node(c).next) {
    const std::string_view name = name_of(t, c);
    const auto at = std::lower_bound(names.begin(), names.end(), name);
    if (at != names.end() && *at == name) out[static_cast<std::size_t>(at - names.begin())] = c;
  }
}

std::uint32_t Rewriter::make_entry(std::uint32_t parent, std::size_t doc, Index n, bool in_array,
                                   std::uint64_t element) {
  const JsonSpans& t = tree(doc);
  const std::string_view name = in_array ? std::string_view() : name_of(t, n);
  const Entry& up = entries_[parent];
  // 24 chars hold the up to 20 decimal digits of a uint64.
  char digits[24];
  const std::string_view text =
      in_array ? std::string_view(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, element).ptr - digits))
               : name;
  // The hash chains the parent's hash with the decimal index or the member name. Entries with the
  // same labels at each depth therefore share a hash, which same_path relies on.
  const std::uint64_t hash = (up.hash ^ std::hash<std::string_view>{}(text)) * 0x9E3779B97F4A7C15ULL + 1;
  // An entry stays alone only while every ancestor is alone. An array element keeps its parent's
  // flag, and a member loses it if its name is repeated.
  const bool alone = up.alone && (in_array || !flagged(doc).name_repeated(n));
  entries_.push_back({parent, {doc, n}, name, element, true, in_array, up.depth + 1, alone, hash});
  return static_cast<std::uint32_t>(entries_.size() - 1);
}

bool Rewriter::small(const JsonSpans& t, Index n) {
  std::size_t count = 0;
  // Counting stops at 17, so a large object costs at most 17 steps before it is known not to be
  // small.
  for (Index c = n + 1; c < t.node(n).next && count <= 16; c = t.node(c).next) ++count;
  return count <= 16;
}

void Rewriter::members_named(Ref r, std::string_view name, std::vector<Index>& out, bool kept_only) {
  // Each object's index is built once and cached by key_of. Kept-only and full indices are held in
  // separate maps because they hold different members.
  auto [entry, fresh] = (kept_only ? kept_by_hash_ : by_hash_).try_emplace(key_of(r));
  const JsonSpans& t = tree(r.doc);
  std::vector<std::pair<std::uint64_t, Index>>& hashed = entry->second;
  if (fresh) {
    for (Index c = r.node + 1; c < t.node(r.node).next; c = t.node(c).next)
      if (!kept_only || !t.shadowed(c)) hashed.emplace_back(std::hash<std::string_view>{}(name_of(t, c)), c);
    // Sorting by (hash, node) keeps members with equal hashes in document order.
    if (!std::is_sorted(hashed.begin(), hashed.end())) std::sort(hashed.begin(), hashed.end());
  }
  const std::uint64_t hash = std::hash<std::string_view>{}(name);
  for (auto at = std::lower_bound(hashed.begin(), hashed.end(), std::pair<std::uint64_t, Index>{hash, 0});
       at != hashed.end() && at->first == hash; ++at)
    if (named(t, at->second, name)) out.push_back(at->second);
}

// frames holds the open containers from the root down to n's parent. Entries are made only for
// frames that lack one, starting below the deepest frame that already has one, and then for n
// itself. With no frames, base is returned.
std::uint32_t Rewriter::entry_for(std::size_t doc, std::vector<Frame>& frames, Index n, std::uint64_t element,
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


// Orders two entries by where their paths first differ. An ancestor comes before its descendants,
// and an entry is not before itself.
bool Rewriter::visited_before(std::uint32_t a, std::uint32_t b) const {
  std::vector<std::uint32_t> up_a, up_b;
  for (; a != kNoEntry; a = entries_[a].parent) up_a.push_back(a);
  for (; b != kNoEntry; b = entries_[b].parent) up_b.push_back(b);
  std::size_t i = up_a.size(), j = up_b.size();
  while (i > 0 && j > 0 && up_a[i - 1] == up_b[j - 1]) --i, --j;
  // If a is an ancestor of b, then i is 0 and j is above 0, giving true. Equal entries give 0 < 0,
  // which is false.
  if (i == 0 || j == 0) return i < j;
  const Entry& x = entries_[up_a[i - 1]];
  const Entry& y = entries_[up_b[j - 1]];
  // Siblings in an array are ordered by index. Members are ordered by name, with equal names
  // falling back to node order.
  if (x.in_array) return x.index < y.index;
  return x.name != y.name ? x.name < y.name : x.ref.node < y.ref.node;
}

}  // namespace dodidod::streaming_core::obo::detail
