/*
 * Tests run_transformer. It takes a fingerprint map, nmer-to-edge and edge-to-authorisation maps
 * and the text blocks, and builds one JSON document. That document holds per-block matches, edge
 * counts, the dominant edge with a duplicate flag, and similarity matrices, or a summary once size
 * caps are passed. Input gathers those arguments and runs the transformer. fixture() fills Input
 * from a JSON fixture file. The helpers sort_matches_by_start and find_group_root are also
 * exercised directly.
 */
#include "streaming_core/obo/transformer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "base_utils/log_capture.hpp"

namespace dodidod::streaming_core::obo {
namespace {

namespace log = base_utils::log;
using nlohmann::json;
using pipeline::EdgeToAuth;
using pipeline::FingerprintMap;
using pipeline::NmerToEdges;
using pipeline::SharedBytes;

// The target under which the transformer logs the summary messages checked in SizeSwitchAndCaps.
constexpr std::string_view kTarget = "dodidod::transformer";

SharedBytes block(std::string_view text) {
  return std::make_shared<const pipeline::Bytes>(text.begin(), text.end());
}

// Chunk texts live as long as the test: the map views them.
struct Input {
  std::vector<std::string> chunk_texts;
  FingerprintMap fingerprints;
  NmerToEdges nmer_to_edges;
  EdgeToAuth edge_to_auth;
  std::vector<SharedBytes> blocks;
  config::TransformerConfig config;

  // insert_or_assign means a repeated nmer replaces the earlier chunk, while the earlier text
  // stays in chunk_texts.
  void chunk(std::uint64_t nmer, std::string text) {
    chunk_texts.push_back(std::move(text));
    const std::string& t = chunk_texts.back();
    fingerprints.insert_or_assign(nmer, pipeline::ChunkBytes(t.begin(), t.end()));
  }

  // Each run must succeed and must return no redacted content. On failure a null document is
  // returned.
  json run() const {
    auto out = run_transformer(config, fingerprints, nmer_to_edges, edge_to_auth, blocks);
    EXPECT_TRUE(out);
    if (!out) return json();
    EXPECT_FALSE(out->redacted_content);
    return out->enriched_results;
  }
};

// Nmers are JSON object keys, so they are decimal strings read with stoull.
Input fixture() {
  std::ifstream in(std::string(DODIDOD_FIXTURES_DIR) + "/transformer/blocks.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const json fx = json::parse(text.str());
  Input input;
  for (const auto& b : fx["blocks"]) input.blocks.push_back(block(b.get<std::string>()));
  for (const auto& [nmer, chunk] : fx["chunks"].items()) input.chunk(std::stoull(nmer), chunk.get<std::string>());
  for (const auto& [nmer, edges] : fx["nmer_to_edges"].items())
    input.nmer_to_edges[std::stoull(nmer)] = edges.get<std::vector<std::string>>();
  for (const auto& [edge, auth] : fx["edge_to_auth"].items()) input.edge_to_auth[edge] = auth;
  return input;
}

// The argument order is size then count, while the placeholders take count first: summary(0, 1001)
// gives fingerprint_count 1001 and input_size 0.
json summary(std::uint64_t size, std::uint64_t count) {
  return json::parse(fmt::format(
      R"({{"cosine_similarity":[],"duplicate_blocks":[],"edge_counts_per_block":{{}},"fingerprint_count":{},)"
      R"("input_size":{},"jaccard_similarity":[],"matches_in_blocks":{{}},"optimized":true,"overlap_counts":[]}})",
      count, size));
}

TEST(Transformer, FixtureDocument) {
  const json doc = fixture().run();
  const json alice = {{"auth.allow", "{alice}"}, {"decision", "allow"}};
  const json m_alpha0 = {{"edge", "LNKDa"}, {"end", 5}, {"metadata", alice}, {"nmer", 1}, {"start", 0}};
  const json m_beta = {{"edge", "LNKD-2"}, {"end", 10}, {"metadata", {{"auth.allow", "{bob}"}}}, {"nmer", 2}, {"start", 6}};
  const json m_alpha17 = {{"edge", "LNKDa"}, {"end", 22}, {"metadata", alice}, {"nmer", 1}, {"start", 17}};
  // Matches are ordered by start offset, and each carries its edge and authorisation metadata as
  // given.
  EXPECT_EQ(doc["matches_in_blocks"][0], json({{"block_id", 0}, {"matches", {m_alpha0, m_beta, m_alpha17}}}));
  EXPECT_EQ(doc["matches_in_blocks"][1]["matches"], json({m_alpha0, m_beta, m_alpha17}));
  // "été" is five bytes: offsets are bytes of the text.
  const json m_z0 = {{"edge", "LNKD-9"}, {"end", 3}, {"metadata", "not an object"}, {"nmer", 3}, {"start", 0}};
  // Nmer 4's match carries only its nmer and offsets, with no edge or metadata.
  const json m_ete = {{"end", 9}, {"nmer", 4}, {"start", 4}};
  const json m_z10 = {{"edge", "LNKD-9"}, {"end", 13}, {"metadata", "not an object"}, {"nmer", 3}, {"start", 10}};
  EXPECT_EQ(doc["matches_in_blocks"][2]["matches"], json({m_z0, m_ete, m_z10}));

  // alpha counts LNKD-2 twice (LNKDa is attached but never counted), beta
  // LNKD-2 and LNKD-3 once each.
  EXPECT_EQ(doc["edge_counts_per_block"][0], json::parse(R"({"block_id":0,"edge_counts":{"LNKD-2":3,"LNKD-3":1}})"));
  EXPECT_EQ(doc["edge_counts_per_block"][2], json::parse(R"({"block_id":2,"edge_counts":{"LNKD-9":2}})"));
  // source.confidence is the dominant count over all edges counted in the block, as a percentage:
  // 3 of 4 gives 75.0. The dominant edge's authorisation members are merged into the record.
  EXPECT_EQ(doc["dominant_edge_per_block"][0],
            json::parse(R"({"auth.allow":"{bob}","block_id":0,"count":3,"edge":"LNKD-2","is_dupe":false,)"
                        R"("source.confidence":75.0,"total_edges":4})"));
  // Block 1 has the same matches as block 0, so it is flagged as a duplicate while block 0 is not.
  EXPECT_EQ(doc["dominant_edge_per_block"][1]["is_dupe"], true);
  // An authorisation that is not an object merges nothing.
  EXPECT_EQ(doc["dominant_edge_per_block"][2],
            json::parse(R"({"block_id":2,"count":2,"edge":"LNKD-9","is_dupe":false,)"
                        R"("source.confidence":100.0,"total_edges":2})"));

  const json& sim = doc["similarity_matrices"];
  EXPECT_EQ(sim["block_ids"], json({0, 1, 2}));
  // Diagonal entries are each block's count of distinct nmers, 2 here. Blocks 0 and 1 share both,
  // so their Jaccard is 2/2 = 1.0.
  EXPECT_EQ(sim["overlap_matrix"], json::parse("[[2,2,0],[2,2,0],[0,0,2]]"));
  EXPECT_EQ(sim["jaccard_matrix"], json::parse("[[1.0,1.0,0.0],[1.0,1.0,0.0],[0.0,0.0,1.0]]"));
  EXPECT_NEAR(sim["cosine_matrix"][0][1].get<double>(), 1.0, 1e-12);
  EXPECT_EQ(sim["cosine_matrix"][0][2], 0.0);
  // The full document has exactly four top-level keys and no "optimized" flag.
  EXPECT_EQ(doc.size(), 4u);
}

TEST(Transformer, JunkIsRemovedBeforeASecondPass) {
  Input input = fixture();
  input.edge_to_auth["LNKD-2"] = {{"is_junk", true}};
  input.config.redact_junk = false;
  // Without redact_junk the is_junk flag is ignored and all three matches stay.
  EXPECT_EQ(input.run()["matches_in_blocks"][0]["matches"].size(), 3u);
  input.config.redact_junk = true;
  json doc = input.run();
  // "beta" goes from blocks 0 and 1; offsets are into the cleaned texts.
  const json& m = doc["matches_in_blocks"][0]["matches"];
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["start"], 0);
  // The second alpha moves from 17 to 13 because the 4 bytes of "beta" (6 to 10) were removed
  // before matching.
  EXPECT_EQ(m[1]["start"], 13);
  // A flag given as a string is no flag.
  input.edge_to_auth["LNKD-2"] = {{"is_junk", "true"}};
  EXPECT_EQ(input.run()["matches_in_blocks"][0]["matches"].size(), 3u);

  // Overlapping junk occurrences are removed as their union; the text they
  // leave joined is matched again.
  Input overlap;
  overlap.config.redact_junk = true;
  // In "QabcabxR", "abcab" covers bytes 1 to 6 and "cabx" covers 3 to 7. Their union, 1 to 7, is
  // removed, leaving "QR", which nmer 3 matches at 0 to 2.
  overlap.chunk(1, "abcab");
  overlap.chunk(2, "cabx");
  overlap.chunk(3, "QR");
  overlap.nmer_to_edges = {{1, {"LNKD-j"}}, {2, {"LNKD-j"}}};
  overlap.edge_to_auth = {{"LNKD-j", {{"is_junk", true}}}};
  overlap.blocks = {block("QabcabxR"), block("xyz")};
  doc = overlap.run();
  EXPECT_EQ(doc["matches_in_blocks"][0]["matches"], json::parse(R"([{"end":2,"nmer":3,"start":0}])"));
  EXPECT_EQ(doc["matches_in_blocks"][1]["matches"], json::array());
}

TEST(Transformer, Orderings) {
  // The two entries starting at 3 must keep their input order, so the sort is stable.
  std::vector<json> matches = {{{"start", 7}}, {{"start", 3}, {"id", "first"}}, {{"start", 3}, {"id", "second"}}};
  sort_matches_by_start(matches);
  EXPECT_EQ(json(matches), json::parse(R"([{"id":"first","start":3},{"id":"second","start":3},{"start":7}])"));
  std::vector<json> none;
  sort_matches_by_start(none);
  EXPECT_TRUE(none.empty());

  BlockParents parents;
  // An index with no entry becomes its own root and is added to the map.
  EXPECT_EQ(find_group_root(parents, 9), 9u);
  EXPECT_EQ(parents.at(9), 9u);
  parents = {{1, 2}, {2, 3}, {3, 3}};
  // After the walk, both 1 and 2 point straight at root 3.
  EXPECT_EQ(find_group_root(parents, 1), 3u);
  EXPECT_EQ(parents.at(1), 3u);
  EXPECT_EQ(parents.at(2), 3u);
  // A long chain is followed without recursion.
  parents.clear();
  for (std::size_t i = 0; i < 1'000'000; ++i) parents[i] = i + 1;
  parents[1'000'000] = 1'000'000;
  EXPECT_EQ(find_group_root(parents, 0), 1'000'000u);
  // Compression reaches the middle of the chain too: node 500,000 now points at the root.
  EXPECT_EQ(parents.at(500'000), 1'000'000u);
  // A cycle made by hand does not hang the walk.
  parents = {{1, 2}, {2, 1}};
  const std::size_t root = find_group_root(parents, 1);
  // The cycle has no self-parent, so either node is accepted as the root.
  EXPECT_TRUE(root == 1 || root == 2);
}

TEST(Transformer, SizeSwitchAndCaps) {
  auto& sink = log::capture();
  Input input;
  // With no fingerprints and no blocks, the document keeps its full shape, with every list empty.
  EXPECT_EQ(input.run(), json::parse(R"({"dominant_edge_per_block":[],"edge_counts_per_block":[],)"
                                     R"("matches_in_blocks":[],"similarity_matrices":{"block_ids":[],)"
                                     R"("cosine_matrix":[],"jaccard_matrix":[],"overlap_matrix":[]}})"));
  // 1000 fingerprints still give the full document, and the 1001st switches to the summary, with
  // input_size 0 since there are no blocks.
  for (std::uint64_t i = 0; i < 1000; ++i) input.chunk(i, "c" + std::to_string(i));
  EXPECT_FALSE(input.run().contains("optimized"));
  input.chunk(5000, "one more");
  EXPECT_EQ(input.run(), summary(0, 1001));

  // Each case is a list of block sizes and whether the full document is expected. 1,048,576 bytes
  // (1 MiB) is the size cap, and one byte more, in one block or split across two, gives the
  // summary. 256 blocks is the block cap, and 257 gives the summary.
  const struct {
    std::vector<std::size_t> sizes;
    bool full;
  } size_cases[] = {{{1'048'576}, true}, {{1'048'577}, false}, {{524'288, 524'289}, false},
                    {std::vector<std::size_t>(256, 1), true}, {std::vector<std::size_t>(257, 1), false}};
  for (const auto& c : size_cases) {
    Input sized;
    std::uint64_t total = 0;
    for (std::size_t s : c.sizes) {
      sized.blocks.push_back(block(std::string(s, 'q')));
      total += s;
    }
    sink.clear();
    const json doc = sized.run();
    // On failure the case is identified by its block count.
    EXPECT_EQ(!doc.contains("optimized"), c.full) << c.sizes.size();
    if (!c.full) {
      EXPECT_EQ(doc, summary(total, 0));
    }
    // Only the 257-block case logs the block-cap message. The byte-size summaries log other text
    // or none.
    const bool capped = c.sizes.size() > 256;
    EXPECT_EQ(sink.contains(kTarget, "Enrichment summarised: 257 blocks exceed the cap of 256 blocks"), capped);
  }

  // Matches of one pass: 65,536 is still the full document, one more is not.
  for (const std::size_t n : {std::size_t{65'536}, std::size_t{65'537}}) {
    Input many;
    many.chunk(1, "a");
    // The chunk "a" matches at every byte of n 'a's, so one pass finds exactly n matches.
    many.blocks = {block(std::string(n, 'a'))};
    sink.clear();
    const json doc = many.run();
    if (n == 65'536) {
      EXPECT_EQ(doc["matches_in_blocks"][0]["matches"].size(), n);
      EXPECT_TRUE(sink.messages(kTarget).empty());
    } else {
      EXPECT_EQ(doc, summary(n, 1));
      EXPECT_EQ(sink.messages(kTarget, log::Level::Info),
                std::vector<std::string>{"Enrichment summarised: a matching pass found more than the cap of 65536 matches"});
    }
  }
}

TEST(Transformer, MatchingEdgeCases) {
  Input input;
  input.chunk(1, "aa");
  input.chunk(2, "A");
  // The literal is split in two so that the A is not read as part of the \xff hex escape.
  input.blocks = {block("aaa"), block("\xff" "A"), block("")};
  const json doc = input.run();
  // Overlapping occurrences are both reported: "aa" in "aaa" at 0 and at 1.
  EXPECT_EQ(doc["matches_in_blocks"][0]["matches"],
            json::parse(R"([{"end":2,"nmer":1,"start":0},{"end":3,"nmer":1,"start":1}])"));
  // FF reads as U+FFFD: three bytes before the A.
  EXPECT_EQ(doc["matches_in_blocks"][1]["matches"], json::parse(R"([{"end":4,"nmer":2,"start":3}])"));
  EXPECT_EQ(doc["matches_in_blocks"][2]["matches"], json::array());
  // A block with no matches gets a null edge, zero counts and confidence 0.0.
  EXPECT_EQ(doc["dominant_edge_per_block"][2],
            json::parse(R"({"block_id":2,"count":0,"edge":null,"is_dupe":false,"source.confidence":0.0,)"
                        R"("total_edges":0})"));
  EXPECT_EQ(doc["edge_counts_per_block"][2]["edge_counts"], json::object());
  // A pattern that keeps nearly matching is still found in linear time.
  Input hard;
  hard.chunk(1, std::string(4000, 'a') + "b");
  hard.blocks = {block(std::string(1'000'000, 'a') + "b")};
  // The text is 1,000,001 bytes and the pattern 4,001, so the only match starts at 996,000.
  EXPECT_EQ(hard.run()["matches_in_blocks"][0]["matches"][0]["start"], 996'000);
}

TEST(Transformer, DuplicateGroups) {
  // dupes gives the expected is_dupe per block, and an absent threshold uses the config default.
  // Two empty blocks share no nmer, so they are not duplicates under the defaults, yet with
  // Jaccard 0.0 every block joins block 0's group. Thresholds above 1 are never reached, so
  // identical blocks stay unflagged.
  const struct {
    std::vector<std::string> blocks;
    std::optional<double> jaccard;
    std::optional<double> cosine;
    std::vector<bool> dupes;
  } cases[] = {
      {{"ab", "ab"}, std::nullopt, std::nullopt, {false, true}},
      // 0~1 and 1~2 but not 0~2: one group.
      {{"a b", "b c", "c d"}, std::nullopt, std::nullopt, {false, true, true}},
      {{"", ""}, std::nullopt, std::nullopt, {false, false}},
      {{"", "", "a"}, 0.0, std::nullopt, {false, true, true}},
      {{"ab", "ab"}, 1.5, 2.0, {false, false}},
      // 1 of 7 distinct nmers shared: Jaccard 1/7 >= 0.13.
      {{"abcd", "defg"}, std::nullopt, 2.0, {false, true}},
  };
  for (const auto& c : cases) {
    Input input;
    // Each letter a to g is a one-byte chunk keyed by its character code, 97 to 103.
    for (char ch = 'a'; ch <= 'g'; ++ch) input.chunk(static_cast<std::uint64_t>(ch), std::string(1, ch));
    for (const auto& b : c.blocks) input.blocks.push_back(block(b));
    input.config.jaccard_threshold = c.jaccard;
    input.config.cos_similarity_threshold = c.cosine;
    const json doc = input.run();
    for (std::size_t i = 0; i < c.dupes.size(); ++i)
      EXPECT_EQ(doc["dominant_edge_per_block"][i]["is_dupe"], c.dupes[i]) << c.blocks[0] << " block " << i;
  }
  // Counts weigh in cosine: 4 / (sqrt 2 * sqrt 8).
  Input weighted;
  weighted.chunk(1, "x");
  weighted.chunk(2, "y");
  weighted.blocks = {block("xy"), block("xxyy")};
  const json doc = weighted.run();
  // Block 0 counts x and y once each and block 1 twice each, giving a dot product of 4 over norms
  // sqrt 2 and sqrt 8. Exact equality needs the transformer to compute in this same order.
  EXPECT_EQ(doc["similarity_matrices"]["cosine_matrix"][0][1].get<double>(), 4 / (std::sqrt(2.0) * std::sqrt(8.0)));
  // Jaccard ignores counts: both blocks hold the same set {x, y}.
  EXPECT_EQ(doc["similarity_matrices"]["jaccard_matrix"][0][1], 1.0);
}

TEST(Transformer, ManyOccurrencesAndManyEdgesCountIn64Bits) {
  Input input;
  input.chunk(7, "ab");
  std::vector<std::string> edges;
  // 90,000 edges on one nmer, which occurs 50,000 times, count 4,500,000,000 edges in all, past
  // the 32-bit range.
  for (int i = 0; i < 90'000; ++i) edges.push_back("LNKD-" + std::to_string(i));
  input.nmer_to_edges[7] = edges;
  std::string text;
  for (int i = 0; i < 50'000; ++i) text += "ab";
  input.blocks = {block(text)};
  const json doc = input.run();
  const json& record = doc["dominant_edge_per_block"][0];
  EXPECT_EQ(record["count"], 50'000u);
  EXPECT_EQ(record["total_edges"], 4'500'000'000u);
  // Each edge counts 50,000 of 4.5 billion, which as a percentage is 100/90,000.
  EXPECT_NEAR(record["source.confidence"].get<double>(), 100.0 / 90'000, 1e-12);
  EXPECT_EQ(doc["edge_counts_per_block"][0]["edge_counts"].size(), 90'000u);
  EXPECT_EQ(doc["similarity_matrices"]["cosine_matrix"][0][0], 1.0);
  EXPECT_EQ(doc["matches_in_blocks"][0]["matches"].size(), 50'000u);
}

}  // namespace
}  // namespace dodidod::streaming_core::obo
