// The rewrite proper: values written, members added, documents held in
// strings read on first use, and the changes spliced into the text.

#include "rewriter.hpp"

#include <fmt/format.h>

#include "base_utils/made_once.hpp"

namespace dodidod::streaming_core::obo::detail {

// Joins the segments with "." as they are, so {"a","b"} gives "a.b" and an empty span gives an
// empty string.
std::string join_path(std::span<const std::string> segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '.';
    out += segments[i];
  }
  return out;
}

// True only for kMarkerText, a space, a count in decimal, and the tail that
// redaction_marker_text(0) has after its "0". The tail is made on the first call and shared by
// later ones.
bool is_bare_marker(std::string_view text) {
  static constinit base_utils::MadeOnce<const std::string> made;
  const std::string& tail =
      made.get([] { return new std::string(redaction_marker_text(0).substr(kMarkerText.size() + 2)); });
  if (!text.starts_with(kMarkerText) || text.size() <= kMarkerText.size() + 1 || text[kMarkerText.size()] != ' ')
    return false;
  const std::string_view rest = text.substr(kMarkerText.size() + 1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // A count with a leading zero, such as "07", is refused, so each size has a single spelling.
  if (digits == 0 || (digits > 1 && rest[0] == '0') || rest.substr(digits) != tail) return false;
  constexpr std::string_view kLargest = "18446744073709551615";
  // Digit strings of equal length compare as their numbers do. A 20-digit count is therefore taken
  // up to 18446744073709551615, the largest std::uint64_t, and refused above it.
  return digits < kLargest.size() || (digits == kLargest.size() && rest.substr(0, digits) <= kLargest);
}

std::expected<JsonSpans, std::string> read_document(std::string_view json_text, JsonSpans::Names names) {
  auto tree = JsonSpans::parse(json_text, kMaxRedactionDocumentBytes, kMaxRedactionNesting, true, names);
  if (!tree) return std::unexpected("Failed to parse JSON: " + tree.error());
  return tree;
}

// Each size's marker is made on its first request, and the cached string is returned after that.
const std::string& Rewriter::marker_of_size(std::size_t size) const {
  auto [at, fresh] = markers_.try_emplace(size);
  if (fresh) at->second = redaction_marker_text(size);
  return at->second;
}

// A value already replaced is described by its replacement's length, not by the tree.
std::string Rewriter::describe(Ref r) const {
  if (const std::string_view* text = replacement(r)) return describe_string(text->size());
  return tree(r.doc).describe(r.node);
}

// Climbs from the value through the documents that hold it. In its own document the value itself
// counts (own); in each document above, the string hosting the nested one counts. A document
// marked dead counts as replaced, and the top document (parent < 0) ends the climb.
bool Rewriter::inside_replaced(Ref r) const {
  for (bool own = true;; own = false) {
    const Doc& d = docs_[r.doc];
    if (d.dead || covered(d, node(r), own)) return true;
    if (d.parent < 0) return false;
    r = {static_cast<std::size_t>(d.parent), d.host};
  }
}

// Records a Replace change keyed by the value's first byte and ending at its end. hook() then ties
// the document to the ones above it, so render() reaches it.
void Rewriter::write(const Target& target, std::string_view replacement) {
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
  // Otherwise, changes starting within the value are dropped. inner is true when a dropped change
  // was more than an earlier replacement of this same value, such as a change to a member inside
  // it or a nested document held in it.
  const bool inner = !after_all && drop_within(d, x.begin, x.end);
  // A string that held redacted JSON is then written whole as a marker for its decoded length,
  // rather than as the caller's text, unless that text is a marker already.
  if (inner && x.kind() == Kind::String && !is_bare_marker(replacement)) {
    const std::size_t count = tree(target.ref.doc).string_value(target.ref.node).size();
    text = made_.emplace_back(redaction_marker_text(count));
    DLOG_DEBUG(kTarget, "Value at '{}' holds redacted JSON values; redacting all of its {} bytes", target.label,
               count);
  }
  const Change change{x.end, Change::Kind::Replace, text, 0};
  if (after_all) {
    // Appending at the end of the ordered changes takes the hint and needs no search.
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

// Adds a member named target.label to the object at target.ref. It goes after the last member
// present, or straight after the "{" of an empty object. One Insert change at that spot carries
// every member added there.
void Rewriter::add(const Target& target, std::string_view replacement) {
  DLOG_DEBUG(kTarget, "Replacing key '{}' (old: 0 bytes) with redacted value ({} bytes)", target.label,
             replacement.size());
  Doc& d = docs_[target.ref.doc];
  const JsonSpans& t = tree(target.ref.doc);
  const auto& present = elements_of(target.ref);
  const Index at = present.empty() ? node(target.ref).begin + 1 : t.node(present.back()).end;
  d.changes.try_emplace(at, Change{at, Change::Kind::Insert, {}, 0});
  auto& added = d.added[at];
  // Adding the same label twice keeps one member, with the later value.
  auto same = std::find_if(added.begin(), added.end(), [&](const auto& m) { return m.first == target.label; });
  if (same != added.end()) {
    same->second = std::string(replacement);
  } else {
    added.emplace_back(target.label, std::string(replacement));
  }
  hook(target.ref.doc);
  DLOG_DEBUG(kTarget, "Successfully inserted redacted value for key '{}'", target.label);
}

// Returns the text as it is when nothing changed. Otherwise it writes each nested document still
// reached, innermost first, and splices the top document last.
template <typename Out>
Out Rewriter::render() {
  const std::string_view text = tree(0).text();
  if (unchanged()) return Out(text.begin(), text.end());
  // A nested document counts only when it is hooked, not dead, and its parent counts. Parents are
  // always earlier in docs_, since nested() appends a document after the one holding it, so one
  // forward pass settles each document.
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
    // The host's Nested change in the parent now points at the rendered text. splice() writes that
    // text into the parent as a JSON string, escapes and all.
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

// The node's children, read from the tree once per node and cached.
const std::vector<Index>& Rewriter::elements_of(Ref r) {
  auto [entry, fresh] = elements_.try_emplace(key_of(r));
  if (fresh) entry->second = tree(r.doc).children(r.node);
  return entry->second;
}

// Pairs each member's name with its node. The list is built once per object and sorted by name, so
// members of one name lie next to one another.
const std::vector<Rewriter::Member>& Rewriter::members_of(Ref r) {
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

// Length of the value as written out: a replacement's size, or 0 for anything but a string. For a
// string it is the decoded length when escapes are present, else the span less its two quotes, so
// "abc" gives 3.
std::size_t Rewriter::old_size(Ref r) const {
  if (const std::string_view* text = replacement(r)) return text->size();
  const JsonSpans::Node& x = node(r);
  if (x.kind() != Kind::String) return 0;
  return x.escaped() ? tree(r.doc).string_value(r.node).size() : x.end - x.begin - 2;
}

// Opens the string at r as a document of its own, once per value; a later call returns the same
// index. A replaced value gets none. One that fails to parse keeps its error for failure_of() and
// gives nothing on every call.
std::optional<std::size_t> Rewriter::nested(Ref r, const std::string& label, bool in_array) {
  if (replacement(r)) return std::nullopt;
  // docs_.size() is the index the new document is about to take.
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

// Empty when the value was never opened as a document, or was opened and parsed.
std::string Rewriter::failure_of(Ref r) const {
  if (replacement(r)) return "the value was replaced already";
  auto found = nested_.find(key_of(r));
  return found == nested_.end() ? std::string() : docs_[found->second].error;
}

// Erases the changes starting in [begin, end) and marks dead the nested documents they hooked, so
// render() skips them. Returns true when any dropped change was other than a Replace at begin
// itself. An earlier replacement of the same value gives false; a change to a member inside it
// gives true.
bool Rewriter::drop_within(Doc& d, Index begin, Index end) {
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

// Walks the tree's nodes in order beside the ordered changes and yields the members that a later
// member of the same name shadows, skipping the insides of replaced values. With no shadowed
// member in the tree, total_ is 0 and next() gives kNone at once.
template <typename Changes>
class Rewriter::Shadowed {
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
      // A node that is neither shadowed nor replaced is entered: its children come next in node
      // order.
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

// Moves the ordered changes into a sorted vector, once. From then on change_at() finds a change by
// binary search and splice() reads the vector; hook() asserts that no parent is flat when it adds
// to one.
void Rewriter::flatten(Doc& d) {
  if (d.is_flat) return;
  d.flat.assign(d.changes.begin(), d.changes.end());
  d.changes.clear();
  d.is_flat = true;
}

// The change must exist: the map's at() throws otherwise, and the flat search asserts.
Rewriter::Change& Rewriter::change_at(Doc& d, Index at) {
  if (!d.is_flat) return d.changes.at(at);
  const auto found = std::lower_bound(d.flat.begin(), d.flat.end(), at,
                                      [](const std::pair<Index, Change>& c, Index i) { return c.first < i; });
  assert(found != d.flat.end() && found->first == at);
  return found->second;
}

// Adds a Nested change over each unhooked document's host string in its parent. The climb stops at
// the top document or at one hooked already, whose parents are hooked too. A change already at the
// host's begin is overwritten.
void Rewriter::hook(std::size_t doc) {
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
void Rewriter::splice(const Doc& d, Out& out) const {
  if (d.is_flat) {
    splice(d, d.flat, out);
  } else {
    splice(d, d.changes, out);
  }
}

// Merges two runs in text order, the shadowed members' ranges and the changes, and copies the
// untouched text between them into out.
template <typename Changes, typename Out>
void Rewriter::splice(const Doc& d, const Changes& changes, Out& out) const {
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
    // A piece that does not fit flushes the buffer first; a piece as large as the buffer goes to
    // out directly.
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
    // Consecutive writes of the same view reuse its escaped form. The null test makes the first
    // call escape even an empty view.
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
    // Each change is counted at twice its text plus two quotes, and an Each array at 48 bytes per
    // element. room grows only where that count exceeds the span replaced.
    std::size_t written = c.kind == Change::Kind::Insert ? 0 : 2 * c.text.size() + 2;
    if (c.kind == Change::Kind::Each) {
      const JsonSpans& t = *d.tree;
      const auto array = static_cast<Index>(c.nested);
      // A marker takes fewer than 48 bytes, quotes included.
      for (Index e = array + 1; e < t.node(array).next; e = t.node(e).next) written += 48;
    }
    if (written > c.end - begin) room += written - (c.end - begin);
  }
  // An added member counts twice its name and value, plus 6 for quotes, colon and comma.
  for (const auto& [at, members] : d.added)
    for (const auto& [name, value] : members) room += 2 * (name.size() + value.size()) + 6;
  // A large output written into an empty container is reserved once and advised to use huge pages.
  // Any other output reserves room beyond what out already holds.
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
    // A shadowed member that starts before the next change is cut out, along with any change
    // inside it.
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
    // For Each, the array's text is copied between elements, and every element is written as the
    // quoted marker for its compact size.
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
    // Replace and Nested changes are written as JSON strings.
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

// The two output types render() is built for.
template std::string Rewriter::render<std::string>();
template std::vector<std::uint8_t> Rewriter::render<std::vector<std::uint8_t>>();

}  // namespace dodidod::streaming_core::obo::detail
