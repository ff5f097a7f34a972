// The enrichment transformer on arbitrary blocks and chunks: it must never
// crash and always give an object, the full document with one entry per
// block or the summary. Input layout: one byte of switches, then pieces
// separated by NUL bytes, alternately a block and a chunk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base_utils/log.hpp"
#include "streaming_core/obo/transformer.hpp"

using namespace dodidod::streaming_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dodidod::base_utils::log::set_max_level(dodidod::base_utils::log::Level::Off);
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t cut = rest.find('\0');
    pieces.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }

  std::vector<pipeline::SharedBytes> blocks;
  pipeline::FingerprintMap fingerprints;
  pipeline::NmerToEdges nmer_to_edges;
  pipeline::EdgeToAuth edge_to_auth;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    if (i % 2 == 0) {
      blocks.push_back(std::make_shared<const pipeline::Bytes>(p.begin(), p.end()));
      continue;
    }
    const std::uint64_t nmer = i;
    fingerprints.insert_or_assign(nmer, pipeline::ChunkBytes(p.begin(), p.end()));
    const std::string edge = "LNKD-" + std::to_string(i % 3);
    nmer_to_edges[nmer] = {"LNKDx", edge, edge};
    if (mode & 1) edge_to_auth[edge] = {{"is_junk", (mode & 2) != 0}, {"count", i}};
  }
  config::TransformerConfig config;
  config.redact_junk = (mode & 4) != 0;
  if (mode & 8) config.jaccard_threshold = 0.0;
  auto out = obo::run_transformer(config, fingerprints, nmer_to_edges, edge_to_auth, blocks);
  if (!out || !out->enriched_results.is_object()) __builtin_trap();
  const auto& doc = out->enriched_results;
  if (!doc.contains("optimized") && doc["matches_in_blocks"].size() != blocks.size()) __builtin_trap();
  return 0;
}
