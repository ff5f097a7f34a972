/*
 * Redacts values in a JSON text: the text is parsed into a Rewriter, and under a ByKeys strategy
 * with groups the caller's items are expanded with extra items and targets. All items then go to
 * apply_deepest_first, along with each item's depth and path. Caller-given items are resolved by
 * path, or by a walk that may add the value. Expanded items write to targets fixed in advance. The
 * rewritten tree is then rendered back to a string.
 */
#include "streaming_core/obo/path_redaction.hpp"

#include "redaction_steps.hpp"

namespace dodidod::streaming_core::obo {
namespace detail {
namespace {

void log_native_passes(const Rewriter& rewriter, const Rewriter::Target& target) {
  for (const std::string& key : rewriter.native_keys(target))
    DLOG_DEBUG(kTarget, "Successfully applied redaction through native JSON at key '{}'", key);
}

// Applies one item: every value its path names, else the plain walk.
std::expected<void, std::string> apply_redaction_at_path(Rewriter& rewriter, std::span<const std::string> path,
                                                         std::string_view replacement) {
  // An empty path is reported as an error rather than skipped.
  if (path.empty()) return std::unexpected(std::string("Empty path"));
  // A path can name several values (a key holding "." and the nested keys
  // it spells, a name given twice): all of them are written.
  const auto targets = rewriter.resolve(path);
  for (const auto& target : targets) {
    rewriter.write(target, replacement);
    log_native_passes(rewriter, target);
  }
  // The walk runs only when the path names no existing value; its result says whether to add a new
  // value or overwrite the one it reached.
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

}  // namespace

std::expected<void, std::string> write_added(Rewriter& rewriter, const Rewriter::Target& target,
                                             std::string_view replacement) {
  // An expanded target under a value that was already replaced is refused, so nothing is written
  // into a subtree that is gone.
  if (rewriter.inside_replaced(target.ref))
    return std::unexpected(std::string("the value lies inside one replaced already"));
  rewriter.write(target, replacement);
  return {};
}

std::expected<void, std::string> apply_items(Rewriter& rewriter, const std::vector<RedactionItem>& items,
                                             std::size_t given, const std::vector<Rewriter::Target>& targets,
                                             bool apply_given) {
  std::vector<std::size_t> order;
  // Indices stay absolute: with apply_given false, the first `given` items are skipped. With given
  // 2 and 5 items, the order is 2, 3, 4, using targets[0..2].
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

}  // namespace detail

using detail::apply_items;
using detail::Expansion;
using detail::expand;
using detail::read_document;
using detail::Rewriter;

// Accepts one optional leading '+' and then digits only, so "+42" gives 42 while "+", "" and "-1"
// give nullopt.
std::optional<std::uint64_t> index_segment(std::string_view segment) {
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This holds exactly when value*10+digit fits: with value 1844674407370955161, digit 5 passes
    // (giving UINT64_MAX) and digit 6 is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::string, std::string> apply_path_redactions(std::string_view json_text,
                                                              std::vector<RedactionItem> items,
                                                              const config::RedactionStrategy& strategy) {
  const bool by_keys = strategy.kind() == config::RedactionStrategy::Kind::ByKeys;
  // With no items and no key strategy, the text is returned unparsed, so even malformed JSON
  // passes through unchanged.
  if (!by_keys && items.empty()) return std::string(json_text);
  auto tree = read_document(json_text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  Rewriter rewriter(std::move(*tree));

  // This is counted before expansion: items that expand appends come after index given-1 and pair
  // with expanded.targets by offset.
  const std::size_t given = items.size();
  Expansion expanded{std::move(items), {}};
  // Without this branch, targets stays empty and every item is handled as caller-given.
  if (by_keys && !strategy.groups().empty()) expanded = expand(rewriter, std::move(expanded.items), strategy.groups());
  if (auto applied = apply_items(rewriter, expanded.items, given, expanded.targets, true); !applied)
    return std::unexpected(std::move(applied.error()));
  return rewriter.render<std::string>();
}

}  // namespace dodidod::streaming_core::obo
