/*
 * Tests the single-buffer paths. single_block_source yields its buffer once as one block, then
 * reports the end on every later call. stream_process_bytes treats a whole buffer as one block.
 * rehash_document_core finds the chunks of chosen nmers in a document without writing anything to
 * the fixture's directories. locate_nmer_chunks maps fingerprints back to byte ranges of the
 * blocks as received. PipelineFixture supplies the config and the output and staging directories.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base_utils/log_capture.hpp"
#include "pipeline_test_support.hpp"

namespace {

using namespace pipeline_test;
namespace fs = std::filesystem;

TEST(SingleBlockSource, YieldsTheBufferOnceThenTheEndForEver) {
  auto source = single_block_source(bytes_of("abc"));
  // next_block returns an expected holding an optional: the outer value means no error, and an
  // empty inner value means the end of input.
  auto first = source->next_block();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, bytes_of("abc"));
  for (int i = 0; i < 2; ++i) {
    auto next = source->next_block();
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->has_value());
  }
  // An empty buffer still comes out as one empty block, not as an immediate end.
  auto empty = single_block_source({});
  auto block = empty->next_block();
  ASSERT_TRUE(block.has_value() && block->has_value());
  EXPECT_TRUE((*block)->empty());
}

TEST_F(PipelineFixture, BytesRunSeesTheWholeBufferAsOneBlock) {
  // 3 MiB in one buffer still arrives as one received block of the full size, and its digest is
  // the digest of the whole text.
  const std::string text(3 * 1024 * 1024, 'q');
  PipelineSettings settings;
  settings.config = config();
  settings.mime_type = "text/plain";
  auto out = stream_process_bytes(std::move(settings), bytes_of(text));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_EQ(out->received_blocks.size(), 1u);
  EXPECT_EQ(out->received_blocks[0]->size(), text.size());
  EXPECT_EQ(out->sha256, sha256_of(bytes_of(text)));

  PipelineSettings empty_settings;
  empty_settings.config = config();
  auto empty = stream_process_bytes(std::move(empty_settings), {});
  ASSERT_TRUE(empty.has_value());
  // Empty input still records one input block, and that block is empty.
  ASSERT_EQ(empty->input_blocks.size(), 1u);
  EXPECT_TRUE(empty->input_blocks[0]->empty());
}

// Strictly decreasing bytes never settle a cut, so the whole document is one
// chunk from the chunker's tail; not UTF-8, so nothing is normalised.
Bytes one_chunk_document() {
  Bytes doc;
  // 0xFF down to 0xBF gives 65 bytes, each lower than the last.
  for (int b = 0xFF; b >= 0xBF; --b) doc.push_back(static_cast<std::uint8_t>(b));
  return doc;
}

TEST_F(PipelineFixture, RehashFindsADocumentThatIsOneChunk) {
  const Bytes doc = one_chunk_document();
  PipelineSettings settings;
  settings.config = config();
  auto out = stream_process_bytes(std::move(settings), doc);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->fingerprints.size(), 1u);
  std::uint64_t nmer = 0;
  // There is exactly one entry, so the loop leaves its key in nmer.
  for (const auto& [key, bytes] : out->fingerprints) nmer = key;

  // Nmer 7 is asked for as well, yet only the real chunk comes back, spanning the whole document
  // from 0 to doc.size().
  auto found = rehash_document_core(config(), doc, "text/plain", {nmer, 7});
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(*found, (std::vector<NmerChunk>{{0, doc.size(), nmer, doc}}));

  // An nmer the document lacks gives an empty result, not an error.
  auto other = rehash_document_core(config(), doc, "text/plain", {nmer + 1});
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->empty());
}

TEST_F(PipelineFixture, RehashWritesNoIndexAndSkipsEmptyInput) {
  const Bytes doc = one_chunk_document();
  auto c = config();
  // OBO and Morva are switched on, and the rehash still leaves the output and staging directories
  // absent.
  c.obo.enable_obo = true;
  c.cqf.enable_morva = true;
  auto found = rehash_document_core(c, doc, "text/plain", {1});
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(fs::exists(out_dir()));
  EXPECT_FALSE(fs::exists(staging_dir()));

  auto& sink = dodidod::base_utils::log::capture();
  // An empty document, or an empty set of nmers, gives an empty result and logs nothing under the
  // stream_process_core target.
  EXPECT_TRUE(rehash_document_core(c, {}, "text/plain", {1})->empty());
  EXPECT_TRUE(rehash_document_core(c, doc, "text/plain", {})->empty());
  EXPECT_TRUE(sink.messages("dodidod::stream_process_core").empty());
}

TEST(LocateNmerChunks, WalksReceivedBlocksWithARunningOffset) {
  PipelineOutput out;
  auto block = [](std::string_view t) { return std::make_shared<const Bytes>(bytes_of(t)); };
  // Block 2's processed form is a fingerprint; its offsets are those of the
  // block as received, which normalisation made longer.
  out.received_blocks = {block("aaaa"), block("b\\u0062"), block("cc")};
  // Processed blocks are what the fingerprints were taken from. Received block 1 holds the 7 bytes
  // b, backslash, u, 0, 0, 6, 2, while its processed form "bb" is 2 bytes.
  out.input_blocks = {block("aaaa"), block("bb"), block("cc")};
  out.fingerprints.insert_or_assign(5, bytes_of("bb"));
  out.fingerprints.insert_or_assign(6, bytes_of("cc"));
  auto found = locate_nmer_chunks(out, {5});
  // Offsets run over received lengths: block 0 takes 4 bytes, so block 1 spans 4 to 4+7=11. The
  // result carries the received bytes, and nmer 6, not asked for, is skipped.
  EXPECT_EQ(found, (std::vector<NmerChunk>{{4, 11, 5, bytes_of("b\\u0062")}}));
}

}  // namespace
