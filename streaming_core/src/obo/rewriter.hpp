#pragma once
// The rewriter behind path redaction: the documents of one call (the
// caller's text and the JSON texts held in its strings), where their values
// lie, and the changes that render() splices into the text. Shared by the
// path rewrite, the judging walk and the by_keys expansion; not part of the
// library's interface.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/log.hpp"
#include "streaming_core/obo/json_spans.hpp"
#include "streaming_core/obo/path_redaction.hpp"

DODIDOD_LOG_MODULE("streaming_core::path_redaction")

namespace dodidod::streaming_core::obo::detail {

using config::KeyGroup;
using Index = JsonSpans::Index;
using Kind = JsonSpans::Kind;

inline constexpr std::string_view kTarget = "dodidod::path_redaction";
inline constexpr std::string_view kMarkerText = "!-REDACTED";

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

std::string join_path(std::span<const std::string> segments);

// Whether `text` is one path marker and nothing else: a count written as
// the marker writes it (no leading zero, within 64 bits), then the rest of
// the marker. Met once per value written, so nothing is formatted.
bool is_bare_marker(std::string_view text);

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
  const std::string& marker_of_size(std::size_t size) const;

  // The segments from the caller's root to the entry.
  std::vector<std::string> path_of(std::uint32_t e) const;
  // The entry of the key of the entry's path (its last segment that is not
  // an index), or none.
  std::optional<std::uint32_t> key_entry(std::uint32_t e) const;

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
  std::vector<FoundMarker> scan_markers(const std::set<std::string_view>& keys);

  const JsonSpans& tree(std::size_t doc) const { return *docs_[doc].tree; }
  const JsonSpans::Node& node(Ref r) const { return tree(r.doc).node(r.node); }

  // A replaced value reads as the string it now is, holding no JSON.
  Kind kind(Ref r) const { return replacement(r) ? Kind::String : node(r).kind(); }
  std::string describe(Ref r) const;

  // Every value `path` names.
  std::vector<Target> resolve(std::span<const std::string> path);

  // Members holding a native array or object that the target was reached
  // through, innermost first.
  std::vector<std::string> native_keys(const Target& target) const;

  // The segments from the document root to a target found by resolve(),
  // member names and indices, strings holding JSON passed through.
  std::vector<std::string> real_path(const Target& target) const;

  // Where the plain walk ends: a value, or a member to add to an object.
  struct WalkEnd {
    Target target;
    bool add = false;
  };

  // The plain walk, one segment a step, for a path that names nothing:
  // the member its last segment names, added when `may_add`, or why the
  // path cannot be followed.
  std::expected<WalkEnd, std::string> walk(std::span<const std::string> path, bool may_add);

  // Whether the value lies inside one replaced already (in its own
  // document, or around the string its document came from). A value
  // replaced itself may be written again.
  bool inside_replaced(Ref r) const;

  // The value at the target becomes `replacement` (which must outlive the
  // rewriter's render()) as a JSON string. A string holding JSON in which
  // values were redacted already is redacted whole instead, unless the
  // replacement is a marker anyway: a replacement made from the string's
  // own text (by_nmers) would write the inner values back in clear.
  void write(const Target& target, std::string_view replacement);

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
                                                        std::vector<Ref>& unclear);

  // Adds member `target.label`, holding `replacement`, to the object at
  // `target.ref`, after its present members.
  void add(const Target& target, std::string_view replacement);

  // Puts every scalar and string value of the caller's document before
  // `judge`, opening the strings it asks to (their values met one level
  // deeper), and writes what it says. With `keep_paths`, the values written
  // are listed with their paths.
  std::vector<Written> judge_all(const ValueJudge& judge, bool keep_paths, std::size_t shortest);

  // Whether a path of the call's documents can name a value only as a walk
  // meets it: no name holds a ".", no key of `groups` holds one, and the
  // caller's text is no string (whose paths may begin with an empty name).
  bool paths_as_walked(const std::vector<KeyGroup>& groups);

  // Whether the path of entry `h` names its value alone: each member on the
  // way is the only one of its name in its object, and no string on the way
  // was replaced since it was read.
  bool names_one_value(std::uint32_t h);

  // Whether entries `a` and `b` have the same path.
  bool same_path(std::uint32_t a, std::uint32_t b) const;

  // Every value `path` names, as resolve() finds them where no name holds
  // a "." (paths_as_walked()), without its records: small objects are
  // searched as they stand instead of listed by name. Before any container
  // is replaced. Values inside a member that goes, in a document written
  // anew anyway, are left out (`skipped` then set): what is written there
  // goes with the member, and a body that repeats a name round deep nests
  // would have every nest walked for nothing.
  std::vector<Ref> values_at(std::span<const std::string> path, bool& skipped);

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
  Out render();

  // A container's elements or members in the order written.
  const std::vector<Index>& elements_of(Ref r);

  // An object's members by name; equal names in document order.
  struct Member {
    std::string_view name;
    Index node;
  };
  const std::vector<Member>& members_of(Ref r);

  static constexpr std::size_t kNamesHeldAgainst = 4;
  // For each of `names` (in ascending order), the last member of the object
  // at `r` so named, or kNoNode.
  void find_members(Ref r, std::span<const std::string_view> names, std::vector<Index>& out);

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
  std::uint32_t make_entry(std::uint32_t parent, std::size_t doc, Index n, bool in_array, std::uint64_t element);

  // Containers of at most 16 members are searched as they stand; larger
  // ones are listed once.
  static bool small(const JsonSpans& t, Index n);

  // The members of the large object at `r` named `name`, in the order
  // written, appended to `out`; with `kept_only`, only those no later one
  // of the same name shadows. Found by the hashes of the names, listed
  // once per object: an order by name would compare the names themselves,
  // and an object may give one name a million times (of which one is kept).
  void members_named(Ref r, std::string_view name, std::vector<Index>& out, bool kept_only);

  // The entry of node `n` of `doc`, met with `frames` open (the root's
  // being `base`), made with those of the frames above it that have none.
  std::uint32_t entry_for(std::size_t doc, std::vector<Frame>& frames, Index n, std::uint64_t element,
                          std::uint32_t base);

  // Whether a walk over members by ascending name meets entry `a` before
  // entry `b` (neither holding the other).
  bool visited_before(std::uint32_t a, std::uint32_t b) const;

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

  std::size_t old_size(Ref r) const;

  // The document held by the string at `r`, read on first use.
  std::optional<std::size_t> nested(Ref r, const std::string& label, bool in_array);

  std::string failure_of(Ref r) const;

  // The label of the node a walk is at: its member name, or its index in
  // the array holding it.
  std::string label_of(const JsonSpans& t, Index n, const std::vector<Frame>& frames, std::uint64_t element) const;

  // The judging walk over one document, in the order its values are
  // written. Strings are opened before their own verdict is written, so a
  // replacement of the string finds what was redacted inside it.
  void judge_document(std::size_t doc, std::size_t level, const ValueJudge& judge, std::vector<Written>* written,
                      std::uint32_t base);

  // Drops the changes inside [begin, end) of `d`, about to be replaced
  // whole; true when there were any besides a replacement of that value.
  bool drop_within(Doc& d, Index begin, Index end);

  // Where a name repeats in an object, readers keep its last value: the
  // earlier members must not survive a rewrite as written. Each goes with
  // everything up to the next member's name, its comma included. Objects
  // inside values replaced, or inside members that go, are left alone.
  // Found one after another as the document is written out.
  template <typename Changes>
  class Shadowed;

  // The changes of `d` from here on as one sorted list (render() reads
  // either form).
  static void flatten(Doc& d);

  // The change that begins at `at`, which must be there.
  static Change& change_at(Doc& d, Index at);

  // Tells the documents around `doc` that their strings change.
  void hook(std::size_t doc);

  template <typename Out>
  void splice(const Doc& d, Out& out) const;

  // `changes`: those of `d`, in either form.
  template <typename Changes, typename Out>
  void splice(const Doc& d, const Changes& changes, Out& out) const;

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

template <typename RefOf, typename MarkerOf, typename EachOf>
std::optional<std::vector<std::size_t>> Rewriter::write_markers(std::size_t count, const RefOf& ref_of,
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

std::expected<JsonSpans, std::string> read_document(std::string_view json_text,
                                                   JsonSpans::Names names = JsonSpans::Names::Flagged);

}  // namespace dodidod::streaming_core::obo::detail
