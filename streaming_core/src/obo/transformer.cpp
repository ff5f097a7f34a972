/*
 * Finds fingerprint chunks in a set of text blocks and turns the hits into one JSON enrichment
 * result. run_transformer reads each block as lossy UTF-8 and counts its bytes, so that every
 * chunk's Searcher can anchor on the byte rarest in the input. One matching pass records every
 * occurrence, and when junk redaction is on, a second pass runs over texts with the junk bytes cut
 * out. Per-block nmer counts then feed the pairwise Jaccard and cosine similarities, a union-find
 * over similar pairs that flags duplicates, and the per-block edge tallies. Exceeding any size,
 * count, block or match cap yields a summary object instead.
 */
#include "streaming_core/obo/transformer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base_utils/log.hpp"
#include "base_utils/utf8.hpp"

DODIDOD_LOG_MODULE("streaming_core::transformer")

namespace dodidod::streaming_core::obo {
namespace {

using json = nlohmann::json;

constexpr std::string_view kTarget = "dodidod::transformer";
// Edges starting with "LNKD" give a pattern its edge and metadata, but only those starting with
// "LNKD-" are tallied per block, so an edge such as "LNKDX" shows on matches yet is never counted.
constexpr std::string_view kLinkEdgePrefix = "LNKD";
constexpr std::string_view kCountedEdgePrefix = "LNKD-";
// Used when the config leaves a threshold unset; a pair of blocks counts as similar when either
// measure reaches its threshold.
constexpr double kDefaultJaccardThreshold = 0.13;
constexpr double kDefaultCosineThreshold = 0.48;

// A view over the same bytes, so it must not outlive `bytes`.
std::string_view as_text(const pipeline::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

using ByteCounts = std::array<std::uint64_t, 256>;

// Every occurrence of one pattern, overlapping ones included, in time
// linear in the text. Candidates are found by the pattern's rarest byte
// (memchr) and checked whole; once the checks have cost a few times the
// text, the rest of the text is searched by Knuth-Morris-Pratt, so a text
// that nearly matches everywhere stays linear.
class Searcher {
 public:
  // fail_[i] is the length of the longest proper prefix of the pattern that also ends at i; for
  // "abab" the table is 0,0,1,2.
  Searcher(std::string pattern, const ByteCounts& counts) : pattern_(std::move(pattern)), fail_(pattern_.size(), 0) {
    for (std::size_t i = 1, k = 0; i < pattern_.size(); ++i) {
      while (k > 0 && pattern_[i] != pattern_[k]) k = fail_[k - 1];
      if (pattern_[i] == pattern_[k]) ++k;
      fail_[i] = k;
    }
    // The anchor is the pattern byte seen least often across all texts; the strict < keeps the
    // earliest on ties.
    for (std::size_t i = 1; i < pattern_.size(); ++i)
      if (counts[static_cast<unsigned char>(pattern_[i])] < counts[static_cast<unsigned char>(pattern_[anchor_])])
        anchor_ = i;
  }

  std::size_t size() const { return pattern_.size(); }

  // Calls found(start) for each occurrence in order; stops, returning false,
  // when found returns false.
  template <typename F>
  bool each(std::string_view text, F&& found) const {
    const std::size_t m = pattern_.size(), n = text.size();
    if (m == 0 || m > n) return true;
    // Once the whole-pattern compares have cost more than four times text plus pattern, the rest
    // of the text is searched by KMP.
    const std::size_t budget = 4 * n + 4 * m;
    std::size_t checked = 0;
    for (std::size_t i = 0; i + m <= n;) {
      // The search covers only anchor positions of starts from i to n-m; with n=10, m=3, anchor 1
      // and i=0 it scans bytes 1..8, which are the anchors of starts 0..7.
      const void* hit = std::memchr(text.data() + i + anchor_, pattern_[anchor_], n - m - i + 1);
      if (hit == nullptr) return true;
      const auto q = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) - anchor_;
      checked += m;
      // KMP restarts at q with no partial match, so q itself is still tested and nothing reported
      // earlier is reported again.
      if (checked > budget) return knuth_morris_pratt(text, q, found);
      if (std::memcmp(text.data() + q, pattern_.data(), m) == 0 && !found(q)) return false;
      // Advancing by one rather than by m keeps overlapping occurrences.
      i = q + 1;
    }
    return true;
  }

 private:
  template <typename F>
  bool knuth_morris_pratt(std::string_view text, std::size_t from, F&& found) const {
    const std::size_t m = pattern_.size();
    for (std::size_t i = from, k = 0; i < text.size();) {
      if (text[i] == pattern_[k]) {
        ++i;
        if (++k == m) {
          if (!found(i - m)) return false;
          // Falling back on the failure table keeps overlaps: "aa" in "aaa" reports 0, then 1.
          k = fail_[m - 1];
        }
      } else if (k > 0) {
        k = fail_[k - 1];
      } else {
        ++i;
      }
    }
    return true;
  }

  std::string pattern_;
  std::vector<std::size_t> fail_;
  // Index into pattern_ of the byte memchr looks for.
  std::size_t anchor_ = 0;
};

// A fingerprint as matching uses it: its chunk text and the first link
// edge of its nmer with that edge's authorisation.
struct Pattern {
  std::uint64_t nmer;
  Searcher searcher;
  // Borrowed from nmer_to_edges and edge_to_auth, so a Pattern must not outlive those maps.
  const std::string* edge = nullptr;
  const json* metadata = nullptr;
  // True only when the metadata is an object whose "is_junk" is the boolean true.
  bool junk = false;
};

struct Match {
  // Byte offset in the block's lossy UTF-8 text; pattern is an index into the patterns vector.
  std::uint64_t start;
  std::uint32_t pattern;
};

using BlockMatches = std::vector<std::vector<Match>>;

std::vector<Pattern> patterns_of(const pipeline::FingerprintMap& fingerprints,
                                 const pipeline::NmerToEdges& nmer_to_edges, const pipeline::EdgeToAuth& edge_to_auth,
                                 const ByteCounts& counts) {
  // A fingerprint's position in this vector is its Match::pattern id.
  std::vector<Pattern> patterns;
  patterns.reserve(fingerprints.size());
  for (const auto& [nmer, chunk] : fingerprints) {
    std::string text = base_utils::utf8_lossy(chunk.as_chars());
    // Chunks are never empty; an empty one would match between every byte.
    if (text.empty()) continue;
    Pattern p{nmer, Searcher(std::move(text), counts)};
    if (auto edges = nmer_to_edges.find(nmer); edges != nmer_to_edges.end()) {
      for (const std::string& edge : edges->second) {
        // Only the first listed edge with the prefix is used, even when edge_to_auth has no entry
        // for it.
        if (!edge.starts_with(kLinkEdgePrefix)) continue;
        p.edge = &edge;
        if (auto auth = edge_to_auth.find(edge); auth != edge_to_auth.end()) {
          p.metadata = &auth->second;
          if (p.metadata->is_object()) {
            auto flag = p.metadata->find("is_junk");
            p.junk = flag != p.metadata->end() && flag->is_boolean() && flag->get<bool>();
          }
        }
        break;
      }
    }
    patterns.push_back(std::move(p));
  }
  return patterns;
}

// Every occurrence of every pattern in every text, in pattern order within
// a block; nothing when the pass finds more than the cap.
std::optional<BlockMatches> matching_pass(const std::vector<std::string>& texts, const std::vector<Pattern>& patterns) {
  // One list per text, kept even when the text is empty.
  BlockMatches blocks(texts.size());
  std::size_t total = 0;
  for (std::size_t b = 0; b < texts.size(); ++b) {
    for (std::uint32_t p = 0; p < patterns.size(); ++p) {
      const bool whole = patterns[p].searcher.each(texts[b], [&](std::size_t start) {
        // total spans every block and pattern; once it passes the cap the search stops and the
        // whole pass is dropped.
        if (++total > kTransformerMaxMatches) return false;
        blocks[b].push_back({start, p});
        return true;
      });
      if (!whole) return std::nullopt;
    }
  }
  return blocks;
}

// The texts without every byte that an occurrence of a junk chunk covers,
// or nothing when no match carries the junk flag.
std::optional<std::vector<std::string>> remove_junk(const BlockMatches& matches, const std::vector<Pattern>& patterns,
                                                    const std::vector<std::string>& texts) {
  std::unordered_set<std::uint64_t> junk;
  for (const auto& block : matches)
    for (const Match& m : block)
      if (patterns[m.pattern].junk) junk.insert(patterns[m.pattern].nmer);
  // nullopt tells the caller there is nothing to redact, so no second pass is needed.
  if (junk.empty()) return std::nullopt;
  std::vector<std::string> cleaned;
  cleaned.reserve(texts.size());
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t b = 0; b < texts.size(); ++b) {
    // The first pass found every occurrence of every chunk: those of junk
    // chunks are the ranges to remove.
    ranges.clear();
    for (const Match& m : matches[b])
      if (junk.contains(patterns[m.pattern].nmer))
        ranges.emplace_back(m.start, m.start + patterns[m.pattern].searcher.size());
    // Sorted ranges can be merged in one sweep: for a text of 10 bytes with ranges (2,5) and
    // (4,8), bytes 0–1 and 8–9 are kept.
    std::sort(ranges.begin(), ranges.end());
    std::string out;
    out.reserve(texts[b].size());
    std::size_t kept_from = 0;
    for (const auto& [start, end] : ranges) {
      if (start > kept_from) out.append(texts[b], kept_from, start - kept_from);
      kept_from = std::max(kept_from, end);
    }
    if (kept_from < texts[b].size()) out.append(texts[b], kept_from);
    cleaned.push_back(std::move(out));
  }
  return cleaned;
}

// The shape returned whenever a cap is hit: empty arrays and objects plus the input size and
// fingerprint count.
json summary(std::uint64_t input_size, std::size_t fingerprint_count) {
  return json{{"cosine_similarity", json::array()},      {"duplicate_blocks", json::array()},
              {"edge_counts_per_block", json::object()}, {"fingerprint_count", fingerprint_count},
              {"input_size", input_size},                {"jaccard_similarity", json::array()},
              {"matches_in_blocks", json::object()},     {"optimized", true},
              {"overlap_counts", json::array()}};
}

// JSON has no NaN or infinity, so such values become null.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Distinct nmers of a block with their number of matches, by nmer.
using NmerCounts = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Sorting the nmers then counting runs yields pairs ascending by nmer, which the merge walk in
// similarity needs; nmers 7,3,7 give (3,1),(7,2).
NmerCounts nmer_counts(const std::vector<Match>& matches, const std::vector<Pattern>& patterns) {
  std::vector<std::uint64_t> nmers;
  nmers.reserve(matches.size());
  for (const Match& m : matches) nmers.push_back(patterns[m.pattern].nmer);
  std::sort(nmers.begin(), nmers.end());
  NmerCounts counts;
  for (const std::uint64_t nmer : nmers) {
    if (!counts.empty() && counts.back().first == nmer) {
      ++counts.back().second;
    } else {
      counts.emplace_back(nmer, 1);
    }
  }
  return counts;
}

struct Similarity {
  double jaccard = 0.0;
  double cosine = 0.0;
  std::uint64_t overlap = 0;
};

// Jaccard is taken over the distinct nmers and cosine over their match counts; for a={(3,1),(7,2)}
// and b={(7,1)}, Jaccard is 1/2 and cosine is 2/(√5·1) ≈ 0.894.
Similarity similarity(const NmerCounts& a, const NmerCounts& b) {
  std::uint64_t inter = 0, dot = 0, sa = 0, sb = 0;
  for (const auto& [nmer, count] : a) sa += count * count;
  for (const auto& [nmer, count] : b) sb += count * count;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i].first < b[j].first) {
      ++i;
    } else if (b[j].first < a[i].first) {
      ++j;
    } else {
      ++inter;
      dot += a[i].second * b[j].second;
      ++i;
      ++j;
    }
  }
  Similarity s;
  const std::uint64_t uni = a.size() + b.size() - inter;
  s.overlap = inter;
  if (uni > 0) s.jaccard = static_cast<double>(inter) / static_cast<double>(uni);
  // Two blocks without matches give 0 for both measures instead of dividing by zero.
  if (sa >= 1 && sb >= 1)
    s.cosine = static_cast<double>(dot) /
               (std::sqrt(static_cast<double>(sa)) * std::sqrt(static_cast<double>(sb)));
  return s;
}

}  // namespace

void sort_matches_by_start(std::vector<nlohmann::json>& matches) {
  // A start that is missing, not an integer, or negative sorts as 0.
  const auto start_of = [](const json& m) -> std::uint64_t {
    if (!m.is_object()) return 0;
    auto it = m.find("start");
    if (it == m.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const std::int64_t start = it->get<std::int64_t>();
    return start < 0 ? 0 : static_cast<std::uint64_t>(start);
  };
  if (matches.size() < 2) return;
  // Stable: equal starts keep their order of arrival.
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i) keys.emplace_back(start_of(matches[i]), i);
  std::sort(keys.begin(), keys.end());
  std::vector<json> sorted;
  sorted.reserve(matches.size());
  // Moving out of matches is fine: it is replaced whole on the next line.
  for (const auto& [start, i] : keys) sorted.push_back(std::move(matches[i]));
  matches = std::move(sorted);
}

std::size_t find_group_root(BlockParents& parents, std::size_t block) {
  std::size_t root = block;
  // A map linked only through this function has no cycle; one made by hand
  // ends the walk after as many steps as it has entries.
  for (std::size_t steps = 0; steps <= parents.size(); ++steps) {
    // A block not yet in the map is added as its own root.
    auto [it, added] = parents.try_emplace(root, root);
    if (added || it->second == root) break;
    root = it->second;
  }
  // Path compression: each block on the walked path is pointed straight at the root.
  while (block != root) {
    std::size_t& parent = parents[block];
    const std::size_t next = parent;
    parent = root;
    block = next;
  }
  return root;
}

std::expected<TransformerOutput, std::string> run_transformer(const config::TransformerConfig& config,
                                                             const pipeline::FingerprintMap& fingerprints,
                                                             const pipeline::NmerToEdges& nmer_to_edges,
                                                             const pipeline::EdgeToAuth& edge_to_auth,
                                                             std::span<const pipeline::SharedBytes> blocks) {
  std::uint64_t input_size = 0;
  // A null block adds nothing here and becomes an empty text below.
  for (const auto& block : blocks) input_size += block ? block->size() : 0;
  TransformerOutput out;
  if (input_size > kTransformerMaxInputBytes || fingerprints.size() > kTransformerMaxFingerprints) {
    out.enriched_results = summary(input_size, fingerprints.size());
    return out;
  }
  if (blocks.size() > kTransformerMaxBlocks) {
    DLOG_INFO(kTarget, "Enrichment summarised: {} blocks exceed the cap of {} blocks", blocks.size(),
              kTransformerMaxBlocks);
    out.enriched_results = summary(input_size, fingerprints.size());
    return out;
  }

  std::vector<std::string> texts;
  texts.reserve(blocks.size());
  for (const auto& block : blocks) texts.push_back(block ? base_utils::utf8_lossy(as_text(*block)) : std::string());
  // Counts over all texts pick each Searcher's rarest anchor byte.
  ByteCounts byte_counts{};
  for (const std::string& text : texts)
    for (const char c : text) ++byte_counts[static_cast<unsigned char>(c)];
  const std::vector<Pattern> patterns = patterns_of(fingerprints, nmer_to_edges, edge_to_auth, byte_counts);

  // Returns the summary-only output for either pass that hits the match cap.
  const auto capped = [&] {
    DLOG_INFO(kTarget, "Enrichment summarised: a matching pass found more than the cap of {} matches",
              kTransformerMaxMatches);
    out.enriched_results = summary(input_size, fingerprints.size());
    return out;
  };
  std::optional<BlockMatches> matches = matching_pass(texts, patterns);
  if (!matches) return capped();
  if (config.redact_junk.value_or(false)) {
    if (auto cleaned = remove_junk(*matches, patterns, texts)) {
      // Removing bytes joins text that was apart and moves offsets, so every match is found again
      // on the cleaned texts.
      matches = matching_pass(*cleaned, patterns);
      if (!matches) return capped();
    }
  }

  const std::size_t n = matches->size();
  std::vector<NmerCounts> counts(n);
  for (std::size_t b = 0; b < n; ++b) counts[b] = nmer_counts((*matches)[b], patterns);

  // Similarity and duplicates.
  std::vector<std::vector<Similarity>> cells(n, std::vector<Similarity>(n));
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = r; c < n; ++c) cells[r][c] = cells[c][r] = similarity(counts[r], counts[c]);
  const double jaccard_threshold = config.jaccard_threshold.value_or(kDefaultJaccardThreshold);
  const double cosine_threshold = config.cos_similarity_threshold.value_or(kDefaultCosineThreshold);
  BlockParents parents;
  std::vector<std::size_t> paired;
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = r + 1; c < n; ++c) {
      // Both comparisons are strict, so reaching a threshold exactly counts as similar.
      if (cells[r][c].jaccard < jaccard_threshold && cells[r][c].cosine < cosine_threshold) continue;
      const std::size_t ra = find_group_root(parents, r), rb = find_group_root(parents, c);
      // Joins the two groups by hanging r's root under c's.
      if (ra != rb) parents[ra] = rb;
      paired.push_back(r);
      paired.push_back(c);
    }
  }
  std::sort(paired.begin(), paired.end());
  paired.erase(std::unique(paired.begin(), paired.end()), paired.end());
  // Blocks come in ascending order: the first of each group is its smallest.
  std::vector<bool> dupe(n, false);
  std::unordered_set<std::size_t> group_seen;
  // With pairs (0,2) and (2,5), the group {0,2,5} keeps 0 unflagged and marks 2 and 5 as dupes;
  // unpaired blocks are never dupes.
  for (const std::size_t id : paired)
    if (!group_seen.insert(find_group_root(parents, id)).second) dupe[id] = true;

  json dominant = json::array(), edge_counts = json::array(), in_blocks = json::array();
  for (std::size_t b = 0; b < n; ++b) {
    // Edge counts: each distinct nmer once, times its matches.
    std::unordered_map<std::string_view, std::uint64_t> edges;
    for (const auto& [nmer, count] : counts[b]) {
      auto listed = nmer_to_edges.find(nmer);
      if (listed == nmer_to_edges.end()) continue;
      for (const std::string& edge : listed->second)
        if (edge.starts_with(kCountedEdgePrefix)) edges[edge] += count;
    }
    json counted = json::object();
    std::string_view best;
    std::uint64_t best_count = 0, total = 0;
    bool any = false;
    for (const auto& [edge, count] : edges) {
      counted[std::string(edge)] = count;
      total += count;
      // With >=, a tie goes to whichever edge the unordered map yields last, and that order is
      // unspecified.
      if (!any || count >= best_count) {
        best = edge;
        best_count = count;
        any = true;
      }
    }
    json record{{"block_id", b}};
    record["count"] = best_count;
    record["edge"] = any ? json(std::string(best)) : json(nullptr);
    record["is_dupe"] = static_cast<bool>(dupe[b]);
    // The winning edge's share of counted matches as a percentage: counts A=3 and B=1 give 75.
    record["source.confidence"] =
        finite_or_null(total == 0 ? 0.0 : static_cast<double>(best_count) / static_cast<double>(total) * 100.0);
    record["total_edges"] = total;
    if (any) {
      if (auto auth = edge_to_auth.find(std::string(best)); auth != edge_to_auth.end() && auth->second.is_object())
        for (const auto& [key, value] : auth->second.items()) record[key] = value;
    }
    dominant.push_back(std::move(record));
    edge_counts.push_back(json{{"block_id", b}, {"edge_counts", std::move(counted)}});

    std::vector<json> listed;
    listed.reserve((*matches)[b].size());
    for (const Match& m : (*matches)[b]) {
      const Pattern& p = patterns[m.pattern];
      // end is exclusive: start plus the chunk's byte length in the lossy text.
      json match{{"end", m.start + p.searcher.size()}, {"nmer", p.nmer}, {"start", m.start}};
      if (p.edge) match["edge"] = *p.edge;
      if (p.metadata) match["metadata"] = *p.metadata;
      listed.push_back(std::move(match));
    }
    // Matches arrive grouped by pattern, so they are reordered by start.
    sort_matches_by_start(listed);
    in_blocks.push_back(json{{"block_id", b}, {"matches", json(std::move(listed))}});
  }

  json ids = json::array(), jaccard = json::array(), cosine = json::array(), overlap = json::array();
  for (std::size_t r = 0; r < n; ++r) {
    // Row and column i of each matrix belong to block i.
    ids.push_back(r);
    json jr = json::array(), cr = json::array(), orow = json::array();
    for (std::size_t c = 0; c < n; ++c) {
      jr.push_back(finite_or_null(cells[r][c].jaccard));
      cr.push_back(finite_or_null(cells[r][c].cosine));
      orow.push_back(cells[r][c].overlap);
    }
    jaccard.push_back(std::move(jr));
    cosine.push_back(std::move(cr));
    overlap.push_back(std::move(orow));
  }
  out.enriched_results = json{{"dominant_edge_per_block", std::move(dominant)},
                              {"edge_counts_per_block", std::move(edge_counts)},
                              {"matches_in_blocks", std::move(in_blocks)},
                              {"similarity_matrices",
                               {{"block_ids", std::move(ids)},
                                {"cosine_matrix", std::move(cosine)},
                                {"jaccard_matrix", std::move(jaccard)},
                                {"overlap_matrix", std::move(overlap)}}}};
  return out;
}

}  // namespace dodidod::streaming_core::obo
