#pragma once
// The enrichment transformer: where each fingerprint's chunk occurs in each
// input block, which link edge dominates each block, how similar the blocks
// are and which blocks duplicate others, as the `enriched_results` document.
// Large inputs get a short summary instead. Changes none of its inputs, keeps
// no state, and may run in any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "streaming_core/config/config.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"

namespace dodidod::streaming_core::obo {

struct TransformerOutput {
  nlohmann::json enriched_results;  // always an object
  // Never filled; the pipeline keeps the redacted content it built itself.
  std::shared_ptr<const std::vector<std::uint8_t>> redacted_content;
};

// Above these the document is the summary: matching and the similarity
// matrices grow with the input, the matrices with the square of the blocks.
inline constexpr std::uint64_t kTransformerMaxInputBytes = 1'048'576;
inline constexpr std::size_t kTransformerMaxFingerprints = 1000;
inline constexpr std::size_t kTransformerMaxBlocks = 256;
inline constexpr std::size_t kTransformerMaxMatches = 65'536;  // in one matching pass

// Orders a block's match objects by their member "start", a stable sort.
void sort_matches_by_start(std::vector<nlohmann::json>& matches);

// Block id -> parent block id; a block that is its own parent is a root.
using BlockParents = std::unordered_map<std::size_t, std::size_t>;

// The root of `block`'s group (recorded as its own parent when unseen);
// every block on the way is pointed straight at the root.
std::size_t find_group_root(BlockParents& parents, std::size_t block);

std::expected<TransformerOutput, std::string> run_transformer(const config::TransformerConfig& config,
                                                             const pipeline::FingerprintMap& fingerprints,
                                                             const pipeline::NmerToEdges& nmer_to_edges,
                                                             const pipeline::EdgeToAuth& edge_to_auth,
                                                             std::span<const pipeline::SharedBytes> blocks);

}  // namespace dodidod::streaming_core::obo
