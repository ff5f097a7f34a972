// The judging walk: every value of a document put before a judge, in the
// order written, and the rewrite it drives.

#include "redaction_steps.hpp"

namespace dodidod::streaming_core::obo::detail {

// JSON texts held in strings are opened at most this many levels deep,
// whatever the judge asks.
constexpr std::size_t kMaxJudgedLevels = 16;

std::vector<Rewriter::Written> Rewriter::judge_all(const ValueJudge& judge, bool keep_paths, std::size_t shortest) {
  shortest_met_ = shortest;
  std::vector<Written> written;
  judge_document(0, 0, judge, keep_paths ? &written : nullptr, 0);
  return written;
}

std::string Rewriter::label_of(const JsonSpans& t, Index n, const std::vector<Frame>& frames,
                               std::uint64_t element) const {
  if (t.node(n).member()) return t.node(n).key_escaped() ? t.key(n) : std::string(t.raw_key(n));
  return frames.empty() ? std::string() : std::to_string(element);
}

void Rewriter::judge_document(std::size_t doc, std::size_t level, const ValueJudge& judge,
                              std::vector<Written>* written, std::uint32_t base) {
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

namespace {

// Whether the string at `n` holds a JSON text, which the walk over the
// tree reads where the judge asks. Only white space, a byte order mark or
// one of these bytes can begin one.
bool holds_json_text(const JsonSpans& t, Index n) {
  const JsonSpans::Node& x = t.node(n);
  std::string decoded;
  std::string_view value = t.text().substr(x.begin + 1, x.end - x.begin - 2);
  if (x.escaped()) value = decoded = t.string_value(n);
  const std::size_t first = value.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return false;
  if (!value.substr(first).starts_with("\xEF\xBB\xBF") &&
      std::string_view("{[\"-0123456789tfn").find(value[first]) == std::string_view::npos)
    return false;
  return JsonSpans::parse(value, kMaxRedactionDocumentBytes, kMaxRedactionNesting, true).has_value();
}

}  // namespace

std::optional<Rewritten> rewrite_without_tree(std::string_view json_text, const ValueJudge& judge,
                                              std::size_t shortest, const std::vector<KeyGroup>* groups) {
  bool dotted = false;
  auto read = JsonSpans::parse_values_unless_repeated(json_text, kMaxRedactionDocumentBytes, kMaxRedactionNesting,
                                                      true, shortest, &dotted);
  if (!read) return Rewritten(std::unexpected("Failed to parse JSON: " + read.error()));
  if (!*read) return std::nullopt;
  const JsonSpans& t = **read;
  for (Index n = 0; n < t.node_count(); ++n)
    if (t.node(n).kind() == Kind::String && holds_json_text(t, n)) return std::nullopt;
  if (groups && !keys_without_tree(t, dotted, *groups)) return std::nullopt;
  std::vector<Splice> written;
  for (Index n = 0; n < t.node_count(); ++n) {
    const Verdict verdict = judge(MetValue{t, n, 0});
    if (verdict.replacement) written.push_back({t.node(n).begin, t.node(n).end, *verdict.replacement});
  }
  std::unordered_map<std::size_t, std::string> made;
  if (groups) written = expand_without_tree(json_text, t, std::move(written), *groups, made);
  if (written.empty()) return Rewritten(std::nullopt);
  std::size_t room = json_text.size();
  for (const Splice& s : written) room += 2 * s.text.size() + 2;
  std::vector<std::uint8_t> out;
  out.reserve(room);
  if (room >= base_utils::kMappedFrom) base_utils::advise_huge_pages(out.data(), out.capacity());
  const auto append = [&](std::string_view piece) { out.insert(out.end(), piece.begin(), piece.end()); };
  std::string scratch;
  Index from = 0;
  for (const Splice& s : written) {
    append(json_text.substr(from, s.begin - from));
    if (is_bare_marker(s.text)) {
      append("\"");
      append(s.text);
      append("\"");
    } else {
      scratch.clear();
      append_json_string(scratch, s.text);
      append(scratch);
    }
    from = s.end;
  }
  append(json_text.substr(from));
  return Rewritten(std::move(out));
}

Rewritten rewrite_over_tree(std::string_view json_text, const ValueJudge& judge,
                            const config::RedactionStrategy& strategy, std::size_t shortest, bool likely_unchanged) {
  const bool widen = strategy.kind() == config::RedactionStrategy::Kind::ByKeys && !strategy.groups().empty();
  // A scan that writes nothing never asks which members go; one that is
  // expected to write finds them as it reads, while the names are at hand.
  auto tree = read_document(json_text, likely_unchanged ? JsonSpans::Names::Later : JsonSpans::Names::Flagged);
  if (!tree) return std::unexpected(std::move(tree.error()));
  Rewriter rewriter(std::move(*tree));
  std::vector<Rewriter::Written> written = rewriter.judge_all(judge, widen, shortest);
  // The replacements of the expansion are written in until render().
  JudgedExpansion kept;
  if (widen) expand_judged(rewriter, written, strategy.groups(), kept);
  if (rewriter.unchanged()) return std::nullopt;
  return rewriter.render<std::vector<std::uint8_t>>();
}

namespace {

// The rewrite once the values were met without the tree, or not at all.
// Which reading is taken may hang on the records wanted (and on whether a
// target's level is known yet), never the bytes written.
Rewritten rewrite_read(std::string_view json_text, const ValueJudge& judge, const config::RedactionStrategy& strategy,
                       std::size_t shortest, bool likely_unchanged) {
  const bool widen = strategy.kind() == config::RedactionStrategy::Kind::ByKeys && !strategy.groups().empty();
  if (!base_utils::log::enabled(base_utils::log::Level::Debug, kTarget) &&
      (!widen || keys_pay_without_tree(json_text))) {
    if (auto rewritten = rewrite_without_tree(json_text, judge, shortest, widen ? &strategy.groups() : nullptr))
      return std::move(*rewritten);
  }
  return rewrite_over_tree(json_text, judge, strategy, shortest, likely_unchanged);
}

}  // namespace

}  // namespace dodidod::streaming_core::obo::detail

namespace dodidod::streaming_core::obo {

using detail::rewrite_read;
using detail::values_leave_blocks;
using detail::values_leave_text;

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

}  // namespace dodidod::streaming_core::obo
