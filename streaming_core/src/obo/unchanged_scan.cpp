// The first reading of a body the judge likely leaves as it is: its values
// met from a reading that keeps only them, in blocks or whole, and whether
// any verdict or marker asks for the tree.

#include "redaction_steps.hpp"

namespace dodidod::streaming_core::obo::detail {
namespace {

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
// hold a mark (`may_mark`) is read whole at once. A string holds a mark
// when "!-REDACTED" stands anywhere in it, which takes as few bytes as the
// word in quotes, whatever label another system gives its marks. The word
// stands in the text as written (`holds_marker`) unless an escape spells
// one of its letters (`word_escapes`).
bool read_whole_for_markers(bool may_mark, std::size_t shortest, bool word_escapes,
                            const std::function<bool()>& holds_marker) {
  constexpr std::size_t kShortestMarked = kMarkerText.size() + 2;
  return may_mark && shortest > kShortestMarked && (word_escapes || holds_marker());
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

}  // namespace

std::expected<bool, std::string> values_leave_text(std::string_view json_text, const ValueJudge& judge,
                                                   const KnownVerdict& known, std::size_t shortest, bool markers) {
  auto values = JsonSpans::parse_values(json_text, kMaxRedactionDocumentBytes, kMaxRedactionNesting, true, shortest);
  if (!values) return std::unexpected("Failed to parse JSON: " + values.error());
  const JsonSpans& t = *values;
  // Only a "!" or an escape can make one.
  const bool may_mark = markers && (t.escaped_strings() || t.exclaims());
  if (read_whole_for_markers(may_mark, shortest, t.word_escapes(),
                             [&] { return json_text.find(kMarkerText) != std::string_view::npos; }))
    return false;
  return values_leave(t, 0, judge, may_mark, nullptr, known);
}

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
  if (read_whole_for_markers(may_mark, shortest, values->word_escapes, [&] { return blocks_hold_marker(blocks); }))
    return false;
  const Effect* at = settled.data();
  for (std::size_t i = 0; i < values->runs.size(); ++i) {
    if (!values_leave(values->runs[i], values->offsets[i], judge, may_mark, at)) return false;
    at += values->runs[i].node_count();
  }
  return true;
}

}  // namespace dodidod::streaming_core::obo::detail
