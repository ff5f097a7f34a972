// The by_keys expansion: the markers present under group keys, the groups
// they and the caller's items trigger, and the items added for them, by
// paths or by the objects holding the keys.

#include "redaction_steps.hpp"

#include <unordered_set>

namespace dodidod::streaming_core::obo::detail {

std::vector<Rewriter::FoundMarker> Rewriter::scan_markers(const std::set<std::string_view>& keys) {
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

namespace {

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

}  // namespace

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

namespace {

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

void expand_judged(Rewriter& rewriter, const std::vector<Rewriter::Written>& written,
                   const std::vector<KeyGroup>& groups, JudgedExpansion& kept) {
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
        expand_by_holder(rewriter, triggers, from_markers, groups, kept.made, prefixes, !one_by_one, split);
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
        added = expand_by_holder(rewriter, triggers, from_markers, groups, kept.made, prefixes, round < 2, split);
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
    kept.expanded = expand(rewriter, std::move(items), groups, keys, markers);
    (void)apply_items(rewriter, kept.expanded.items, given, kept.expanded.targets, false);
  }
}

}  // namespace dodidod::streaming_core::obo::detail

namespace dodidod::streaming_core::obo {

using config::KeyGroup;
using detail::expand;
using detail::read_document;
using detail::Rewriter;

std::expected<std::vector<RedactionItem>, std::string> expand_by_keys(std::string_view json_text,
                                                                      std::vector<RedactionItem> items,
                                                                      const std::vector<KeyGroup>& groups) {
  auto tree = read_document(json_text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  Rewriter reader(std::move(*tree));
  return expand(reader, std::move(items), groups).items;
}

}  // namespace dodidod::streaming_core::obo
