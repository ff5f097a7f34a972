#pragma once
// What the units of path redaction offer one another: the order in which
// items are applied, the by_keys expansion, and the first reading of a body
// that tells whether the judge leaves it as it is. Not part of the
// library's interface.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "rewriter.hpp"

namespace dodidod::streaming_core::obo::detail {

inline constexpr std::size_t kLoggedItems = 5;
// Longer runs of empty depth levels are not walked one by one: a caller may
// give any depth.
inline constexpr std::uint64_t kLevelGap = 64;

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
                                             std::string_view replacement);

// Applies `items`. The first `given` are the caller's: one that cannot be
// applied fails the call. The others (the by_keys expansion's) are written
// at the value each was made for, `targets[i - given]`, and skipped with a
// warning when they cannot be.
std::expected<void, std::string> apply_items(Rewriter& rewriter, const std::vector<RedactionItem>& items,
                                             std::size_t given, const std::vector<Rewriter::Target>& targets,
                                             bool apply_given);

// The items the expansion adds, each with the value it was made for.
struct Expansion {
  std::vector<RedactionItem> items;  // the caller's, then the added ones
  std::vector<Rewriter::Target> targets;  // of the added items, in their order
};

// The caller's items followed by those the key groups add, by paths.
Expansion expand(Rewriter& rewriter, std::vector<RedactionItem> items, const std::vector<KeyGroup>& groups);

// What the expansion of a judged rewrite writes, held until render().
struct JudgedExpansion {
  Expansion expanded;
  std::unordered_map<std::size_t, std::string> made;  // markers by length
};

// Under by_keys, the values the judging walk wrote (`written`) stand for
// the caller's items of the expansion, whose added items are written at
// the values they were made for.
void expand_judged(Rewriter& rewriter, const std::vector<Rewriter::Written>& written,
                   const std::vector<KeyGroup>& groups, JudgedExpansion& kept);

// A value of the caller's text written anew: [begin, end) becomes `text`
// as a JSON string.
struct Splice {
  Index begin;
  Index end;
  std::string_view text;
};

// Whether the by_keys rewrite of `json_text` is worth reading without the
// tree: where its containers are few for its size (records of longer
// values), the tree costs less to read than the values with their names
// checked and the two readings of the expansion after; a body of deep nests
// or of small objects has a node for every few bytes, and its tree costs
// more than the run.
inline constexpr std::size_t kBytesPerContainer = 32;
bool keys_pay_without_tree(std::string_view json_text);

// Whether the by_keys expansion of a text read for its values alone
// (`values`, which met no name given twice; `dotted`: whether a name holds
// a "."), finds the values it adds as the expansion over the tree finds
// them, without the tree: paths name values only as walks meet them, and
// no escape may hide a marker.
bool keys_without_tree(const JsonSpans& values, bool dotted, const std::vector<KeyGroup>& groups);

// The judge's replacements `written` (in the order of the text) and the
// values of the groups that they and the markers present trigger, each
// written as the marker for its compact length (kept in `made`), in the
// order of the text, none inside another: what the expansion over the
// tree writes, where keys_without_tree() holds. `values`: the text read
// for its values.
std::vector<Splice> expand_without_tree(std::string_view json_text, const JsonSpans& values,
                                        std::vector<Splice> written,
                                        const std::vector<KeyGroup>& groups,
                                        std::unordered_map<std::size_t, std::string>& made);

using Rewritten = std::expected<std::optional<std::vector<std::uint8_t>>, std::string>;

// The two readings of a judged rewrite, which rewrite_judged_values()
// chooses between for speed alone: both write the same bytes.
//
// The rewrite read for the values alone, where the tree would add nothing
// to it: no record of each value written, no string holding a JSON text
// (which the judge may ask to read), no name given twice in an object
// (whose earlier members would go), and under by_keys groups (`groups`),
// an expansion found without it (keys_without_tree()). Each value's
// replacement goes where the value stands, as render() puts it. Nothing
// where it does not apply, and then the judge has met no value yet. A body
// of containers a few bytes each (deep nests) has a node for each in the
// tree, and the tree costs more than the run that read the body.
std::optional<Rewritten> rewrite_without_tree(std::string_view json_text, const ValueJudge& judge,
                                              std::size_t shortest, const std::vector<KeyGroup>* groups);
// The rewrite over the tree: the judging walk, then the by_keys expansion.
Rewritten rewrite_over_tree(std::string_view json_text, const ValueJudge& judge,
                            const config::RedactionStrategy& strategy, std::size_t shortest, bool likely_unchanged);

// Whether the values of `json_text` that the judging walk would meet leave
// the text as it is. Read without the tree; a text that does not parse
// fails as read_document() fails. `markers`: whether markers present
// matter (by_keys).
std::expected<bool, std::string> values_leave_text(std::string_view json_text, const ValueJudge& judge,
                                                   const KnownVerdict& known, std::size_t shortest, bool markers);

// values_leave_text() for a text in blocks, read where they lie; nothing
// when the text is to be read whole instead.
std::optional<bool> values_leave_blocks(std::span<const std::string_view> blocks, const ValueJudge& judge,
                                        const KnownVerdict& known, std::size_t shortest, bool markers);

}  // namespace dodidod::streaming_core::obo::detail
