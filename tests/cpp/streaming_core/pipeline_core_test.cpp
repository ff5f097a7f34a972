#include "streaming_core/pipeline/pipeline_core.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "../base_utils/text_normalizer_reference.hpp"
#include "base_utils/log_capture.hpp"
#include "base_utils/text_normalizer.hpp"
#include "base_utils/utf8.hpp"
#include "pipeline_test_support.hpp"
#include "roaring_index/ruva_reader.hpp"
#include "ruva_workspace/ruva_store.hpp"
#include "streaming_core/obo/obo_operations.hpp"

namespace {

using namespace pipeline_test;
namespace fs = std::filesystem;
namespace log = dodidod::base_utils::log;
namespace base_utils = dodidod::base_utils;
constexpr const char* kTarget = "dodidod::stream_process_core";
constexpr const char* kOboTarget = "dodidod::obo_processor";

using Sorted = std::map<std::uint64_t, Bytes>;

Sorted sorted(const FingerprintMap& map) {
  Sorted out;
  for (const auto& [nmer, bytes] : map) out[nmer] = Bytes(bytes.begin(), bytes.end());
  return out;
}

// What one chunker makes of `data` fed whole: the reference for every run.
Sorted chunk_all(const Bytes& data) {
  AeChunker chunker(std::nullopt, std::nullopt);
  Sorted out;
  if (auto m = chunker.process(data)) out.merge(sorted(*m));
  if (auto t = std::move(chunker).finalize()) {
    for (auto& [k, v] : sorted(*t)) out[k] = v;
  }
  return out;
}

std::uint64_t lcg(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state >> 33;
}

// Lower-case words and full stops in lines without trailing blanks: text the
// normaliser leaves as it is.
std::string plain_text(std::size_t size, std::uint64_t seed) {
  std::string out;
  while (out.size() < size) {
    const std::size_t len = 2 + lcg(seed) % 9;
    for (std::size_t i = 0; i < len; ++i) out += static_cast<char>('a' + lcg(seed) % 26);
    const auto sep = lcg(seed) % 12;
    out += sep == 0 ? ".\n" : sep == 1 ? ". " : " ";
  }
  return out + "end";
}

Bytes binary_bytes(std::size_t size, std::uint64_t seed) {
  Bytes out{0xFF, 0xFE};
  while (out.size() < size) out.push_back(static_cast<std::uint8_t>(lcg(seed)));
  return out;
}

// The processed text of a text body, whatever its blocks: the normal form of
// the body given whole.
Bytes normal_form(const Bytes& text) {
  return bytes_of(base_utils::normalize_text(base_utils::decode_all_escapes(text_of(text))));
}

struct JsonSample {
  Bytes document;
  std::map<std::string, std::string> values;  // path -> string value worth extracting
};

JsonSample json_sample() {
  JsonSample s;
  s.values = {{"description", plain_text(400, 1)},
              {"owner.bio", plain_text(300, 2)},
              {"owner.name", plain_text(120, 3)},
              {"summary", plain_text(200, 4)}};
  nlohmann::json doc = {{"description", s.values["description"]},
                        {"owner", {{"bio", s.values["owner.bio"]}, {"name", s.values["owner.name"]}, {"age", 42}}},
                        {"short", "tiny"},
                        {"summary", s.values["summary"]}};
  s.document = bytes_of(doc.dump());
  return s;
}

// --- shared content -----------------------------------------------------------

TEST(SharedContent, JoinsItsBlocksOnceOnFirstReadAndSharesASingleBlock) {
  const SharedContent unset;
  EXPECT_FALSE(unset);
  EXPECT_EQ(unset.size(), 0u);
  EXPECT_TRUE(unset->empty());

  auto block = [](std::string_view text) { return std::make_shared<const Bytes>(text.begin(), text.end()); };
  const SharedContent none(std::vector<SharedBytes>{});
  EXPECT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const SharedContent parts({block("ab"), block(""), block("cde")});
  EXPECT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts.blocks().size(), 3u);
  const SharedContent copy = parts;
  EXPECT_EQ(*parts, bytes_of("abcde"));
  EXPECT_EQ(&*copy, &*parts);  // the copy shares the joined buffer

  const SharedBytes only = block("single");
  const SharedContent one({only});
  EXPECT_EQ(&*one, only.get());
}

// --- source, blocks and digest ------------------------------------------------

TEST_F(PipelineFixture, EmptySourceGivesTheEmptyDigestAndWritesNothing) {
  auto& sink = log::capture();
  PipelineOutput out = run_ok(request({}));
  EXPECT_EQ(out.sha256, sha256_of({}));
  EXPECT_TRUE(out.input_blocks.empty());
  EXPECT_TRUE(out.received_blocks.empty());
  EXPECT_EQ(out.input_bytes, 0u);
  EXPECT_TRUE(out.fingerprints.empty());
  EXPECT_EQ(out.ruva_filename, "");
  EXPECT_EQ(out.index_filename, "");
  EXPECT_EQ(out.raw_index_filename, "");
  ASSERT_TRUE(out.redacted_content);
  EXPECT_TRUE(out.redacted_content->empty());
  EXPECT_EQ(out.json.to_json(), nlohmann::json::object());
  EXPECT_FALSE(out.enriched_results.has_value());
  EXPECT_EQ(pulls, 1);
  EXPECT_FALSE(fs::exists(out_dir()));
  EXPECT_TRUE(sink.contains(kTarget, "Extracted 0 nmers from fingerprints dictionary"));
  EXPECT_TRUE(sink.contains(kTarget, "  ruva_file:     none"));
  for (const auto& m : sink.messages(kTarget)) {
    EXPECT_EQ(m.find("skipping morva_lookup"), std::string::npos) << m;
    EXPECT_EQ(m.find("throughput"), std::string::npos) << m;
  }
}

TEST_F(PipelineFixture, OneEmptyBlockIsKeptAsOneEmptyEntry) {
  PipelineOutput out = run_ok(request({Bytes{}}));
  ASSERT_EQ(out.input_blocks.size(), 1u);
  ASSERT_EQ(out.received_blocks.size(), 1u);
  EXPECT_TRUE(out.input_blocks[0]->empty());
  EXPECT_TRUE(out.received_blocks[0]->empty());
  EXPECT_EQ(out.sha256, sha256_of({}));
}

TEST_F(PipelineFixture, SourceErrorOnTheThirdPullEndsTheRunWithIt) {
  const Bytes text = bytes_of(plain_text(4000, 9));
  auto out = stream_process_core(request(split(text, 1000), "text/plain", 3));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), StreamingError::input("boom on pull 3"));
  EXPECT_EQ(out.error().display(), "Input error: boom on pull 3");
  EXPECT_EQ(pulls, 3);
  EXPECT_FALSE(fs::exists(out_dir()));
}

// --- text, binary and JSON input in one block and in many ---------------------

TEST_F(PipelineFixture, TextChunksTheSameInOneBlockAndInMany) {
  const Bytes text = bytes_of(plain_text(20000, 5));
  ASSERT_EQ(base_utils::normalize_text(base_utils::decode_all_escapes(text_of(text))), text_of(text));
  ASSERT_GT(chunk_all(text).size(), 20u);

  for (std::size_t block : {text.size(), std::size_t{8192}, std::size_t{1000}, std::size_t{7}}) {
    SCOPED_TRACE(block);
    // A blank that ends a block ends no line: the text reads as it does
    // whole, and the chunker cuts the processed stream as if it were one.
    PipelineOutput out = run_ok(request(split(text, block), "text/plain"));
    EXPECT_TRUE(sorted(out.fingerprints) == chunk_all(text));
    EXPECT_EQ(joined(out.input_blocks), text);
    EXPECT_EQ(out.sha256, sha256_of(text));
    EXPECT_EQ(out.input_bytes, text.size());
    EXPECT_EQ(out.input_blocks.size(), split(text, block).size());
    EXPECT_EQ(joined(out.received_blocks), text);
    EXPECT_EQ(*out.redacted_content, text);
    EXPECT_TRUE(out.json_value_paths.empty());
    // Text in normal form: each block, once the next one shows what follows
    // it, is its own processed form.
    for (std::size_t i = 0; i < out.input_blocks.size(); ++i)
      EXPECT_EQ(out.input_blocks[i], out.received_blocks[i]) << "block " << i;
    EXPECT_FALSE(out.raw_fingerprints.has_value());
  }
}

Bytes concatenated(const std::vector<Bytes>& blocks) {
  Bytes out;
  for (const Bytes& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A text body reads as the body given whole wherever its blocks are cut:
// through a character, an escape, a CR before its LF, a letter before its
// combining mark, "x/a_b", blanks that would end a line or the text. The
// oracle is the plain reference of the normaliser over the whole body; the
// blocks come at random places, at every single place, and a byte at a time.
TEST_F(PipelineFixture, ATextBodyReadsAsTheWholeBodyWhereverItsBlocksAreCut) {
  static const char* const kPieces[] = {
      "word ", "ab", " ", "  ", "\t", "\n", "\r\n", "\r", " \n", "\t\n",
      "\\n", "\\t", "\\\\", "\\\"", "\\u00e9", "\\u00C3\\u00A9", "\\\\u0041", "\\x41", "\\xC3\\xA9",
      "\\u005c", "\\u", "\\x", "\\", "\\q",
      "\xC3\xA9", "\xD0\xB6", "\xE6\x9D\xB1", "\xF0\x9F\x98\x80", "e\xCC\x81", "\xCC\x81", "\xCC\xA3",
      "\xC3\x83\xC2\xA9", "\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\x94", "\xE2\x80\xA6", "\xC2\xA0",
      "\xEF\xAC\x81", "\xE3\x80\x80", "\xE2\x80\xA8", "/a_b", "x/a_b", "/", "_b", "path/c_d "};
  std::mt19937 rng(5);
  for (int round = 0; round < 150; ++round) {
    std::string text;
    for (std::size_t n = 1 + rng() % (round < 100 ? 40 : 400); n > 0; --n) text += kPieces[rng() % std::size(kPieces)];
    const Bytes expected = bytes_of(base_utils::testing::reference_normalize_text(
        base_utils::testing::reference_decode_all_escapes(text)));
    ASSERT_EQ(normal_form(bytes_of(text)), expected);
    std::vector<std::vector<std::size_t>> deliveries;
    std::vector<std::size_t> random, every;
    for (std::size_t at = 1; at < text.size(); ++at) {
      every.push_back(at);
      if (rng() % 9 == 0) random.push_back(at);
    }
    deliveries.push_back(random);
    deliveries.push_back(every);
    if (round < 100)
      for (std::size_t at = 1; at < text.size(); ++at) deliveries.push_back({at});
    for (const std::vector<std::size_t>& cuts : deliveries) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", " << cuts.size() << " cuts, first at "
                                        << (cuts.empty() ? 0 : cuts[0]) << ", text "
                                        << ::testing::PrintToString(text));
      PipelineOutput out = run_ok(request(blocks_at(text, cuts), "text/plain"));
      ASSERT_EQ(out.input_blocks.size(), cuts.size() + 1);
      ASSERT_EQ(joined(out.input_blocks), expected);
      ASSERT_TRUE(sorted(out.fingerprints) == chunk_all(expected));
      ASSERT_EQ(*out.redacted_content, expected);
      ASSERT_EQ(out.sha256, sha256_of(bytes_of(text)));
      ASSERT_EQ(out.input_bytes, text.size());
      ASSERT_EQ(joined(out.received_blocks), bytes_of(text));
    }
  }
}

// Where the waiting character never comes, or a block is not UTF-8 for
// another reason, the block keeps its bytes as they stand, after the text
// before it, ended there; the text after it is a text of its own. (The body
// given whole is no UTF-8 and keeps all its bytes; cut, its text blocks read
// as texts, as only the whole body could tell them from binary data.) A
// character over several blocks waits for the rest of it.
TEST_F(PipelineFixture, ABlockThatIsNotTextForAnotherReasonKeepsItsBytes) {
  const struct {
    const char* name;
    std::vector<std::string> blocks;
    std::vector<std::string> processed;
  } cases[] = {
      // The body ends inside a character: its last block, with what waited
      // for it, is not UTF-8, as the body given whole is not.
      {"truncated body", {"caf\xD0\xB6 x ", "y\xD0", "\xB6 z\xE6\x9D"}, {"caf\xD0\xB6 x ", "", "y\xD0\xB6 z\xE6\x9D"}},
      {"truncated whole", {" caf\xD0\xB6 \xE6\x9D"}, {" caf\xD0\xB6 \xE6\x9D"}},
      // Invalid bytes elsewhere: the block keeps its end, and the next one
      // starts inside a character.
      {"invalid byte", {"a\xFF b\xD0", "\xB6 c ", "d"}, {"a\xFF b\xD0", "\xB6 c ", "d"}},
      {"text around", {" x\\ny ", "\xFF ", " z\t "}, {"x\ny", "\xFF ", "z"}},
      // One character over three blocks.
      {"three blocks", {"x \xE6", "\x9D", "\xB1 y"}, {"x ", "", "\xE6\x9D\xB1 y"}},
      {"empty block", {"x\xD0", "", "\xB6"}, {"x", "", "\xD0\xB6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> blocks;
    for (const auto& b : c.blocks) blocks.push_back(bytes_of(b));
    PipelineOutput out = run_ok(request(blocks, "text/plain"));
    std::vector<std::string> processed;
    for (const auto& b : out.input_blocks) processed.push_back(text_of(*b));
    EXPECT_EQ(processed, c.processed);
    EXPECT_EQ(joined(out.received_blocks), concatenated(blocks));
  }
}

// Past the first MiB of text the blocks go by cuts, a cut may fall inside a
// block that is not UTF-8: the part after it keeps its bytes too, though it
// be ASCII with blanks ending its lines.
TEST_F(PipelineFixture, PartOfABlockThatIsNotUtf8AfterACutKeepsItsBytes) {
  const std::string long_text = plain_text(std::size_t{1} << 21, 12);
  for (const std::string tail : {"ab\xFF" "cd to  \n", "x\xFF to  \nof   \n"}) {
    SCOPED_TRACE(tail);
    std::vector<Bytes> blocks;
    for (std::size_t at = 0; at < long_text.size(); at += 64 * 1024)
      blocks.push_back(bytes_of(long_text.substr(at, 64 * 1024)));
    blocks.push_back(bytes_of(tail));
    blocks.push_back(bytes_of("end"));
    const PipelineOutput out = run_ok(request(blocks, "text/plain"));
    const std::string got = text_of(joined(out.input_blocks));
    const std::string expected = base_utils::normalize_text(long_text) + tail + "end";
    EXPECT_TRUE(got == expected) << "ends with \"" << got.substr(got.size() - std::min<std::size_t>(got.size(), 30))
                                 << "\", " << got.size() << " bytes of " << expected.size();
  }
}

// The raw-bytes set of a JSON body is read as a text body is, as the body
// given whole, wherever its blocks are cut: inside a character, an escape
// ("\n", "\"", "\u00e9"), or beside the blanks between members; the value set
// reads as the body given whole too.
TEST_F(PipelineFixture, ARawBytesSetReadsAsTheWholeBodyWhereverItsBlocksAreCut) {
  const std::string doc = nlohmann::json({{"note", "caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \"q\" a\\b\n" + plain_text(300, 8)},
                                          {"more", "\xF0\x9F\x98\x80 " + plain_text(200, 9) + " \xE2\x80\x9Cq\xE2\x80\x9D\t/a_b"},
                                          {"list", {1, "x", "\xC3\xA9t\xC3\xA9"}}})
                              .dump(2, ' ', true);
  ASSERT_NE(doc.find("\\u00e9"), std::string::npos);
  auto whole = request({bytes_of(doc)}, "application/json");
  whole.dual_fp_mode = DualFingerprintMode::Merged;
  const PipelineOutput uncut = run_ok(std::move(whole));
  ASSERT_TRUE(uncut.raw_fingerprints.has_value());
  EXPECT_TRUE(sorted(*uncut.raw_fingerprints) == chunk_all(normal_form(bytes_of(doc))));
  for (std::size_t at = 1; at < doc.size(); ++at) {
    SCOPED_TRACE(::testing::Message() << "cut at " << at);
    auto in_blocks = request(blocks_at(doc, {at}), "application/json");
    in_blocks.dual_fp_mode = DualFingerprintMode::Merged;
    const PipelineOutput out = run_ok(std::move(in_blocks));
    ASSERT_TRUE(out.raw_fingerprints.has_value());
    ASSERT_TRUE(sorted(*out.raw_fingerprints) == sorted(*uncut.raw_fingerprints));
    ASSERT_TRUE(sorted(out.fingerprints) == sorted(uncut.fingerprints));
    ASSERT_EQ(out.json.to_json(), uncut.json.to_json());
  }
}

TEST_F(PipelineFixture, NormalisedTextIsChunkedAndReturnedAsProcessed) {
  auto& sink = log::capture();
  const std::string raw = "Caf\\u00e9 \\\"quoted\\\" text   \n" + plain_text(500, 6) + "   ";
  const std::string processed = base_utils::normalize_text(base_utils::decode_all_escapes(raw));
  ASSERT_NE(processed, raw);
  PipelineOutput out = run_ok(request({bytes_of(raw)}, "text/plain"));
  EXPECT_EQ(text_of(*out.input_blocks[0]), processed);
  EXPECT_EQ(text_of(*out.received_blocks[0]), raw);
  EXPECT_EQ(out.input_bytes, raw.size());
  EXPECT_EQ(out.sha256, sha256_of(bytes_of(raw)));
  EXPECT_TRUE(sorted(out.fingerprints) == chunk_all(bytes_of(processed)));
  // Normalisation counts as a change: the content is the processed text.
  EXPECT_EQ(text_of(*out.redacted_content), processed);
  EXPECT_TRUE(sink.contains(kTarget, "Concatenating 1 redacted non-JSON chunks"));
  EXPECT_TRUE(sink.contains(kTarget, fmt::format("Text normalization: original: {} bytes, unescaped: {} bytes, "
                                                 "normalized: {} bytes",
                                                 raw.size(), base_utils::decode_all_escapes(raw).size(),
                                                 processed.size())));
}

TEST_F(PipelineFixture, BinaryInputIsChunkedByteForByte) {
  auto& sink = log::capture();
  const Bytes data = binary_bytes(30000, 7);
  const Sorted expected = chunk_all(data);
  for (std::size_t block : {data.size(), std::size_t{4096}}) {
    SCOPED_TRACE(block);
    PipelineOutput out = run_ok(request(split(data, block)));
    EXPECT_TRUE(sorted(out.fingerprints) == expected);
    EXPECT_EQ(joined(out.input_blocks), data);
    EXPECT_EQ(*out.redacted_content, data);
    // An unchanged block is held once for both lists.
    EXPECT_EQ(out.input_blocks[0], out.received_blocks[0]);
  }
  EXPECT_TRUE(sink.contains(kTarget, "Binary data detected, skipping normalization"));
  EXPECT_TRUE(sink.contains(kTarget, "No redactions needed, returning original content"));
}

// Inputs of some MiB are hashed beside the chunking and keep their chunks
// where the blocks hold them: digest and chunks must not notice either, and a
// failing source must end such a run as it ends any other.
TEST_F(PipelineFixture, LargeInputsHashAndChunkAsSmallOnes) {
  const Bytes data = binary_bytes(3 * 1024 * 1024 + 17, 11);
  const Sorted expected = chunk_all(data);
  for (std::size_t block : {data.size(), std::size_t{8192}, std::size_t{1024 * 1024 + 1}, std::size_t{300000}}) {
    SCOPED_TRACE(block);
    PipelineOutput out = run_ok(request(split(data, block)));
    EXPECT_EQ(out.sha256, sha256_of(data));
    EXPECT_TRUE(sorted(out.fingerprints) == expected);
    // A copy of the map owns its bytes and outlives the blocks.
    const FingerprintMap copy = out.fingerprints;
    out = PipelineOutput{};
    EXPECT_TRUE(sorted(copy) == expected);
  }
  auto failed = stream_process_core(request(split(data, 8192), "application/octet-stream", 300));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), StreamingError::input("boom on pull 300"));
}

// Above the size at which hashing moves to its own thread, each block's
// SHA-256 lines still come right after the block's own line, in order.
TEST_F(PipelineFixture, Sha256LinesKeepTheBlockLoopsOrder) {
  auto& sink = log::capture();
  const Bytes data = binary_bytes(3 * 1024 * 1024, 21);
  const auto blocks = split(data, 256 * 1024);
  run_ok(request(blocks));
  std::vector<std::string> seen;
  for (const auto& r : sink.records()) {
    if (r.message.starts_with("Processing block #") || r.message.starts_with("Processing SHA256 chunk") ||
        r.message.starts_with("Finalizing processors"))
      seen.push_back(r.message);
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    expected.push_back(fmt::format("Processing block #{} of size {}", i + 1, blocks[i].size()));
    expected.push_back(fmt::format("Processing SHA256 chunk of size: {}", blocks[i].size()));
  }
  expected.push_back(fmt::format("Finalizing processors after processing {} blocks", blocks.size()));
  EXPECT_EQ(seen, expected);
}

// A run whose caller gave up stops before its next pull and writes no index
// file; a cancellation after the last pull still keeps the files unwritten.
TEST_F(PipelineFixture, CancelledRunStopsPullingAndWritesNothing) {
  const Bytes text = bytes_of(plain_text(40000, 22));  // 41 blocks, then the end on pull 42
  for (const int cancel_after : {3, 42}) {
    SCOPED_TRACE(cancel_after);
    pulls = 0;
    auto r = request(split(text, 1000), "text/plain");
    r.cancelled = [this, cancel_after] { return pulls >= cancel_after; };
    auto out = stream_process_core(std::move(r));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), StreamingError::input("the run was cancelled"));
    EXPECT_EQ(pulls, cancel_after);
    EXPECT_FALSE(fs::exists(out_dir()));
    EXPECT_FALSE(fs::exists(staging_dir()) && !fs::is_empty(staging_dir()));
  }
  auto r = request(split(text, 1000), "text/plain");
  r.cancelled = [] { return false; };
  EXPECT_FALSE(run_ok(std::move(r)).ruva_filename.empty());
}

TEST_F(PipelineFixture, JsonInputFingerprintsItsStringValuesByPath) {
  const JsonSample s = json_sample();
  Sorted expected;
  std::map<std::uint64_t, std::string> expected_paths;
  for (const auto& [path, value] : s.values) {
    for (const auto& [nmer, bytes] : chunk_all(bytes_of(value))) {
      expected[nmer] = bytes;
      expected_paths[nmer] = path;
    }
  }
  ASSERT_GT(expected.size(), 8u);

  std::optional<nlohmann::json> first_json;
  for (std::size_t block : {s.document.size(), std::size_t{100}, std::size_t{7}}) {
    SCOPED_TRACE(block);
    auto& sink = log::capture();
    PipelineOutput out = run_ok(request(split(s.document, block), "application/json"));
    EXPECT_TRUE(sorted(out.fingerprints) == expected);
    std::map<std::uint64_t, std::string> paths(out.json_value_paths.begin(), out.json_value_paths.end());
    EXPECT_EQ(paths, expected_paths);
    EXPECT_EQ(out.json.to_json().at("description"), s.values.at("description"));
    EXPECT_EQ(out.json.to_json().at("owner.bio"), s.values.at("owner.bio"));
    EXPECT_FALSE(out.json.to_json().contains("short"));
    if (!first_json) first_json = out.json.to_json();
    EXPECT_EQ(out.json.to_json(), *first_json);
    // JSON blocks are never normalised and the body comes back as received.
    EXPECT_EQ(joined(out.input_blocks), s.document);
    EXPECT_EQ(*out.redacted_content, s.document);
    EXPECT_FALSE(out.raw_fingerprints.has_value());
    EXPECT_TRUE(sink.contains(kTarget, "JSON input detected, skipping pre-parse normalization"));
    EXPECT_TRUE(sink.contains(kTarget, fmt::format("Mapped {} fingerprints to JSON path 'description'",
                                                   chunk_all(bytes_of(s.values.at("description"))).size())));
  }
}

TEST_F(PipelineFixture, ValueLinesHideValuesWhosePathHasACredentialName) {
  auto& sink = log::capture();
  config::ProcessorConfig c = config();
  c.json.min_object_length = 1;
  const std::string body =
      R"({"Authorization":"Bearer SB1d","user":{"api_key":"SB1b","client_secret":"SB1c","password":"SB1a"},)"
      R"("z":"shown"})";
  PipelineOutput out = run_ok(request_with(c, {bytes_of(body)}, "application/json"));
  // The pairs keep every value; only the lines hide them.
  EXPECT_EQ(out.json.to_json().at("user.password"), "SB1a");
  const std::string shown = R"({"Authorization":"****","user.api_key":"****","user.client_secret":"****",)"
                           R"("user.password":"****","z":"shown"})";
  EXPECT_TRUE(sink.contains(kTarget, "  Value 0: " + shown.substr(0, 80)));
  EXPECT_TRUE(sink.contains("dodidod::json_processor", "String value parsed at path user.api_key: ****"));
  EXPECT_TRUE(sink.contains("dodidod::json_processor", "String value parsed at path z: shown"));
  EXPECT_TRUE(sink.contains("dodidod::json_processor", R"(Adding recursive value: user.password = String("****"))"));
  for (const auto& record : sink.records())
    for (const char* secret : {"SB1a", "SB1b", "SB1c", "SB1d"})
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
}

TEST_F(PipelineFixture, JsonValueLogShowsEightyCharactersOfTheCollectedObject) {
  auto& sink = log::capture();
  const JsonSample s = json_sample();
  PipelineOutput out = run_ok(request({s.document}, "application/json"));
  const std::string dumped = out.json.to_json().dump();
  EXPECT_TRUE(sink.contains(kTarget, "JSON Processor block 1: Found 1 key-value pairs during processing"));
  EXPECT_TRUE(sink.contains(kTarget, "  Value 0: " + dumped.substr(0, 80)));
  // The block's texts are all extracted before the first of them is chunked.
  std::size_t extracted = 0, last_extracted = 0, first_chunked = 0, at = 0;
  for (const auto& record : sink.records()) {
    ++at;
    if (record.message.starts_with("Extracting value at path")) last_extracted = at, ++extracted;
    if (first_chunked == 0 && record.message.find("chunker single value JSON result") != std::string::npos)
      first_chunked = at;
  }
  EXPECT_GE(extracted, 2u);
  EXPECT_LT(last_extracted, first_chunked);
}

TEST_F(PipelineFixture, OnlyTheExactJsonMimeTypeWithJsonEnabledIsJsonInput) {
  const JsonSample s = json_sample();
  const Sorted as_text = chunk_all(bytes_of(base_utils::normalize_text(
      base_utils::decode_all_escapes(text_of(s.document)))));
  for (const char* mime : {"application/json; charset=utf-8", "Application/JSON"}) {
    PipelineOutput out = run_ok(request({s.document}, mime));
    EXPECT_TRUE(sorted(out.fingerprints) == as_text) << mime;
    EXPECT_TRUE(out.json_value_paths.empty());
    EXPECT_EQ(out.json.to_json(), nlohmann::json::object());
  }
  auto c = config();
  c.json.enable_json = false;
  PipelineOutput out = run_ok(request_with(c, {s.document}, "application/json"));
  EXPECT_TRUE(sorted(out.fingerprints) == as_text);
  EXPECT_EQ(out.json.to_json(), nlohmann::json::object());
}

TEST_F(PipelineFixture, JsonBlockOverTheLimitEndsTheRun) {
  auto c = config();
  c.json.max_buffer_size = 16;
  const Bytes doc = bytes_of(R"({"key": "value", "other": 12345})");
  // Blocks up to the limit pass, whatever the total length.
  EXPECT_TRUE(stream_process_core(request_with(c, split(doc, 16), "application/json")).has_value());
  auto out = stream_process_core(request_with(c, split(doc, 17), "application/json"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), StreamingError::Kind::JsonProcessing);
  // The error's own prefix, once.
  EXPECT_EQ(out.error().display(), "JSON processing error: Buffer size limit exceeded: 0 + 17 > 16");
  EXPECT_FALSE(fs::exists(out_dir()));
}

// Paths of deeply nested values repeat every key above them: past the bound
// on their total length the run stops with its JSON error instead of holding
// paths quadratic in the depth.
TEST_F(PipelineFixture, DeeplyNestedJsonStopsAtThePathBound) {
  const auto deep_document = [](int depth) {
    const std::string level = R"({"v":")" + plain_text(70, depth) + R"(",")" + std::string(20, 'n') + R"(":)";
    std::string doc;
    for (int i = 0; i < depth; ++i) doc += level;
    return bytes_of(doc + "null" + std::string(static_cast<std::size_t>(depth), '}'));
  };
  log::set_max_level(log::Level::Info);
  PipelineOutput ok = run_ok(request({deep_document(500)}, "application/json"));
  EXPECT_FALSE(ok.fingerprints.empty());
  EXPECT_EQ(ok.json.size(), 500u);

  auto& sink = log::capture();
  log::set_max_level(log::Level::Info);
  const Bytes doc = deep_document(4000);
  auto failed = stream_process_core(request({doc}, "application/json"));
  log::set_max_level(log::Level::Trace);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StreamingError::Kind::JsonProcessing);
  const std::string message = fmt::format(
      "JSON paths too long: the kept paths would total more than 67108864 bytes for {} bytes of input", doc.size());
  EXPECT_EQ(failed.error().display(), "JSON processing error: " + message);
  EXPECT_TRUE(sink.contains("dodidod::json_processor", message));
}

// --- RUVA files and staging -----------------------------------------------------

struct RuvaFile {
  std::string name;
  std::uint64_t rs_1, rs_2;
  std::vector<std::uint64_t> chunks;
};

RuvaFile read_ruva(const std::string& path) {
  auto reader = dodidod::roaring_index::RuvaReader::open(path);
  EXPECT_TRUE(reader.has_value());
  auto docs = dodidod::roaring_index::read_ruva_documents(*reader);
  EXPECT_TRUE(docs.has_value() && docs->size() == 1);
  const auto& attrs = docs->at(0).metadata->attributes;
  return {fs::path(path).filename().string(), std::stoull(attrs.at("nmers_1")), std::stoull(attrs.at("nmers_2")),
          *docs->at(0).chunks};
}

std::vector<std::uint64_t> ids(const Sorted& map) {
  std::vector<std::uint64_t> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

TEST_F(PipelineFixture, DualFingerprintModesOverJsonInput) {
  const JsonSample s = json_sample();
  const std::string name = hex(sha256_of(s.document));
  // The raw-bytes set chunks the document unescaped and normalised.
  const Sorted raw =
      chunk_all(bytes_of(base_utils::normalize_text(base_utils::decode_all_escapes(text_of(s.document)))));

  PipelineOutput off = run_ok(request({s.document}, "application/json"));
  const Sorted json_set = sorted(off.fingerprints);
  std::set<std::uint64_t> all;
  for (auto k : ids(json_set)) all.insert(k);
  for (auto k : ids(raw)) all.insert(k);
  const std::uint64_t n_json = json_set.size(), n_raw = raw.size();

  EXPECT_EQ(off.ruva_filename, out_dir() + "/" + fmt::format("{}-{}-{}.rbixb", name, n_json, n_json));
  RuvaFile f = read_ruva(off.ruva_filename);
  EXPECT_EQ(f.chunks, ids(json_set));
  EXPECT_FALSE(off.raw_fingerprints.has_value());
  EXPECT_EQ(off.raw_ruva_filename, "");

  auto merged_req = request({s.document}, "application/json");
  merged_req.dual_fp_mode = DualFingerprintMode::Merged;
  PipelineOutput merged = run_ok(std::move(merged_req));
  ASSERT_TRUE(merged.raw_fingerprints.has_value());
  EXPECT_TRUE(sorted(*merged.raw_fingerprints) == raw);
  EXPECT_TRUE(sorted(merged.fingerprints) == json_set);
  EXPECT_EQ(merged.ruva_filename,
            out_dir() + "/" + fmt::format("{}-{}-{}.rbixb", name, n_raw, n_json + n_raw));
  f = read_ruva(merged.ruva_filename);
  EXPECT_EQ(f.rs_1, n_raw);
  EXPECT_EQ(f.rs_2, n_json + n_raw);
  EXPECT_EQ(f.chunks, std::vector<std::uint64_t>(all.begin(), all.end()));
  EXPECT_EQ(merged.raw_ruva_filename, "");

  auto separate_req = request({s.document}, "application/json");
  separate_req.dual_fp_mode = DualFingerprintMode::Separate;
  PipelineOutput separate = run_ok(std::move(separate_req));
  EXPECT_EQ(separate.raw_ruva_filename, out_dir() + "/" + fmt::format("{}-{}-{}.rbixb", name, n_raw, n_raw));
  EXPECT_EQ(separate.ruva_filename, out_dir() + "/" + fmt::format("{}-{}-{}.rbixk", name, n_json, n_json));
  EXPECT_EQ(read_ruva(separate.raw_ruva_filename).chunks, ids(raw));
  EXPECT_EQ(read_ruva(separate.ruva_filename).chunks, ids(json_set));
  EXPECT_EQ(separate.index_filename, "");
  EXPECT_EQ(separate.raw_index_filename, "");
}

TEST_F(PipelineFixture, DualModesOverTextWriteOneFileAndNoRawSet) {
  const Bytes text = bytes_of(plain_text(5000, 11));
  const std::string name = hex(sha256_of(text));
  const std::uint64_t n = chunk_all(text).size();

  auto merged_req = request({text}, "text/plain");
  merged_req.dual_fp_mode = DualFingerprintMode::Merged;
  PipelineOutput merged = run_ok(std::move(merged_req));
  EXPECT_FALSE(merged.raw_fingerprints.has_value());
  EXPECT_EQ(merged.ruva_filename, out_dir() + "/" + fmt::format("{}-0-{}.rbixb", name, n));

  auto separate_req = request({text}, "text/plain");
  separate_req.dual_fp_mode = DualFingerprintMode::Separate;
  PipelineOutput separate = run_ok(std::move(separate_req));
  EXPECT_FALSE(separate.raw_fingerprints.has_value());
  EXPECT_EQ(separate.raw_ruva_filename, "");
  EXPECT_EQ(separate.ruva_filename, out_dir() + "/" + fmt::format("{}-{}-{}.rbixk", name, n, n));
  std::vector<std::string> staged;
  for (const auto& e : fs::directory_iterator(staging_dir())) staged.push_back(e.path().filename().string());
  std::sort(staged.begin(), staged.end());
  EXPECT_EQ(staged, (std::vector<std::string>{fmt::format("{}-0-{}.rbixb", name, n),
                                              fmt::format("{}-{}-{}.rbixk", name, n, n)}));
}

TEST_F(PipelineFixture, WrittenFileIsStagedAsUnbuilt) {
  const Bytes text = bytes_of(plain_text(3000, 12));
  PipelineOutput out = run_ok(request({text}, "text/plain"));
  const std::string file_name = fs::path(out.ruva_filename).filename().string();
  const std::string staged = staging_dir() + "/" + file_name;
  ASSERT_TRUE(fs::exists(staged));
  EXPECT_EQ(ruva_test::read_file(staged), ruva_test::read_file(out.ruva_filename));
  auto store = dodidod::ruva_workspace::LocalRuvaStore::create(staging_dir());
  ASSERT_TRUE(store.has_value());
  // The manifest does not record it as built: it is the one file to pull.
  fs::create_directories(tmp / "pulled");
  auto pulled = (*store)->pull_unbuilt(tmp / "pulled");
  ASSERT_TRUE(pulled.has_value()) << pulled.error().display();
  EXPECT_EQ(*pulled, std::vector<std::string>{tmp / ("pulled/" + file_name)});
}

TEST_F(PipelineFixture, OutputDirectoryFallsBackToCqfPathThenDotDodidod) {
  const Bytes text = bytes_of(plain_text(3000, 13));
  const std::string file = fmt::format("{}-{}-{}.rbixb", hex(sha256_of(text)), chunk_all(text).size(),
                                       chunk_all(text).size());
  fs::create_directories(tmp / "cwd");
  CwdGuard cwd(tmp / "cwd");

  auto c = config();
  c.ruva.file_path.reset();
  c.cqf.file_path = "";
  PipelineOutput in_cwd = run_ok(request_with(c, {text}, "text/plain"));
  EXPECT_TRUE(fs::exists(tmp / ("cwd/" + file))) << in_cwd.ruva_filename;

  c.cqf.file_path.reset();
  PipelineOutput dotdir = run_ok(request_with(c, {text}, "text/plain"));
  EXPECT_TRUE(fs::exists(tmp / ("cwd/.dodidod/" + file))) << dotdir.ruva_filename;

  c.ruva.enabled = false;
  PipelineOutput none = run_ok(request_with(c, {text}, "text/plain"));
  EXPECT_EQ(none.ruva_filename, "");
}

TEST_F(PipelineFixture, UnwritableOutputDirectoryEndsTheRun) {
  ruva_test::write_text(tmp / "blocker", "x");
  auto c = config();
  c.ruva.file_path = tmp / "blocker";
  auto out = stream_process_core(request_with(c, {bytes_of(plain_text(3000, 14))}, "text/plain"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), StreamingError::Kind::RuvaCreation);
  EXPECT_EQ(out.error().display(), "RUVA creation error: RUVA creation failed: I/O error: File exists (os error 17)");

  auto separate = request_with(c, {json_sample().document}, "application/json");
  separate.dual_fp_mode = DualFingerprintMode::Separate;
  out = stream_process_core(std::move(separate));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(),
            "RUVA creation error: RUVA creation failed (raw): I/O error: File exists (os error 17)");
}

TEST_F(PipelineFixture, FailedWorkspaceInitialisationEndsTheRunAfterTheWrite) {
  ruva_test::write_text(tmp / "blocker", "x");
  env.set("VYR_LOCAL_DATA_DIR", tmp / "blocker");
  const JsonSample s = json_sample();
  auto r = request({s.document}, "application/json");
  r.dual_fp_mode = DualFingerprintMode::Separate;
  auto out = stream_process_core(std::move(r));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(),
            "RUVA creation error: Failed to initialize RUVA workspace: IO error: Not a directory (os error 20)");
  // The raw-bytes file stays written; the JSON-value file is never written.
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator(out_dir())) written.push_back(e.path().extension().string());
  EXPECT_EQ(written, std::vector<std::string>{".rbixb"});
}

// --- OBO, MORVA and rebuild stages ------------------------------------------------

TEST_F(PipelineFixture, InvalidOboParametersSwitchOboOff) {
  struct Case {
    const char* direction;
    const char* api_user;
    const char* api_id;
  };
  for (const Case& k : {Case{"Response", "alice", "api"}, Case{"request", "DISABLED", "api"},
                        Case{"request", "alice", "DISABLED"}}) {
    auto& sink = log::capture();
    auto c = config();
    c.obo.enable_obo = true;
    auto r = request_with(c, {bytes_of(plain_text(2000, 15))}, "text/plain");
    r.direction = k.direction;
    r.api_user = k.api_user;
    r.api_id = k.api_id;
    PipelineOutput out = run_ok(std::move(r));
    EXPECT_TRUE(sink.contains(kTarget, fmt::format("Disabling OBO: invalid parameters, direction={}, api_user={}, "
                                                   "api_id={}",
                                                   k.direction, k.api_user, k.api_id)));
    EXPECT_TRUE(sink.contains(kTarget, ">>>> BEGIN stream_process with enable_json=true, enable_obo=false, "
                                       "enable_cqf=true, enable_morva=false"));
    // The processor is chosen whatever the switch holds; with a configuration
    // installed by another case that choice logs its own line, nothing else may.
    std::vector<std::string> obo_lines = sink.messages(kOboTarget);
    std::erase(obo_lines, "get_global_obo_processor: OBO is disabled in configuration, returning None");
    EXPECT_TRUE(obo_lines.empty()) << fmt::format("{}", fmt::join(obo_lines, " | "));
    EXPECT_EQ(out.obo, obo::OboResult{});
  }
}

TEST_F(PipelineFixture, OboWithoutAPoolLeavesEveryBlockUnredacted) {
  auto& sink = log::capture();
  auto c = config();
  c.obo.enable_obo.reset();  // unset: on for the run, off for the processor's start
  const Bytes text = bytes_of(plain_text(6000, 16));
  auto r = request_with(c, split(text, 2000), "text/plain");
  r.api_user = "alice";
  r.api_id = "orders-P";
  PipelineOutput out = run_ok(std::move(r));

  EXPECT_TRUE(sink.contains(kTarget, "Global OBO processor not available, using disabled instance"));
  EXPECT_TRUE(sink.contains(kOboTarget, "OBO is disabled in configuration, skipping initialization"));
  EXPECT_TRUE(sink.contains(kTarget, "Initial OBO values: api_user=alice, api_id=orders-P, obo_user=, obo_api="));
  EXPECT_TRUE(sink.contains(kTarget, "No redaction occurred, keeping original chunk"));
  EXPECT_TRUE(sink.contains(kOboTarget, "request_obo: Failed to initialize OBO database"));
  // The decision names the stripped API id: an override, logged once.
  const auto lines = sink.messages(kTarget);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Found OBO override: (alice, orders-P) -> (alice, orders)"), 1);
  EXPECT_EQ(out.obo, (obo::OboResult{"alice", "orders", {}}));
  // Nothing redacted: the blocks stay as normalisation left them.
  EXPECT_EQ(joined(out.input_blocks), normal_form(text));
  EXPECT_TRUE(sorted(out.fingerprints) == chunk_all(normal_form(text)));
}

TEST_F(PipelineFixture, ResponseOboGetsTheOverriddenIdentity) {
  auto& sink = log::capture();
  auto c = config();
  c.obo.enable_obo.reset();
  auto r = request_with(c, split(bytes_of(plain_text(6000, 17)), 2000), "text/plain");
  r.direction = "response";
  r.api_user = "alice";
  r.api_id = "orders";
  r.obo_user = "bob";
  PipelineOutput out = run_ok(std::move(r));
  const auto lines = sink.messages(kTarget);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Found OBO override in response: (bob, ) -> (bob, orders)"), 1);
  EXPECT_TRUE(sink.contains(kOboTarget, "response_obo: OBO database not initialized. Call request_obo() first."));
  EXPECT_EQ(out.obo, (obo::OboResult{"bob", "orders", {}}));
}

TEST_F(PipelineFixture, OboPerJsonValueAndOriginalCallCheck) {
  auto& sink = log::capture();
  auto c = config();
  c.obo.enable_obo.reset();
  // JSON input outside the dual modes never feeds the main chunker, so no
  // final chunk exists and the original-call check runs instead.
  auto r = request_with(c, {json_sample().document}, "application/json");
  r.api_user = "alice";
  r.api_id = "pipeline-json-api";
  PipelineOutput out = run_ok(std::move(r));
  bool value_line = false;
  for (const auto& m : sink.messages(kTarget)) value_line |= m.starts_with("JSON value nmer values (");
  EXPECT_TRUE(value_line);
  EXPECT_TRUE(sink.contains(kTarget, "No finalization results for AE processor for direction request"));
  EXPECT_TRUE(sink.contains(kOboTarget, "check_and_terminate_original_call: Marking pipeline-json-api as an "
                                        "original call"));
  EXPECT_TRUE(obo::is_original_call("pipeline-json-api"));
  EXPECT_TRUE(out.redacted_content && *out.redacted_content == json_sample().document);
}

// OBO on without a database keeps OBO on for the run; with no graph client
// either, nothing can clear a chunk, so every chunk stays redacted.
TEST_F(PipelineFixture, OboEnabledInConfigWithoutConnectionSettingsStillDecides) {
  auto& sink = log::capture();
  auto c = config();
  c.obo = config::OboConfig{};
  c.obo.enable_obo = true;
  const Bytes text = bytes_of(plain_text(2000, 18));
  auto r = request_with(c, {text}, "text/plain");
  r.api_user = "alice";
  r.api_id = "orders";
  PipelineOutput out = run_ok(std::move(r));
  EXPECT_TRUE(sink.contains(kTarget, "Failed to initialize OBO processor: Error building connection URL: Missing "
                                     "postgres_host in config. OBO decisions of this pipeline go on without the "
                                     "database."));
  const auto lines = sink.messages(kTarget);
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& m) { return m.starts_with("Processing OBO"); }));
  EXPECT_FALSE(out.obo.redact_nmers.empty());
  const std::string content = text_of(*out.redacted_content);
  for (const auto& [nmer, chunk] : chunk_all(normal_form(text)))
    EXPECT_EQ(content.find(text_of(chunk)), std::string::npos) << nmer;
}

TEST_F(PipelineFixture, MorvaSwitchDecidesTheLookupAndTransformerLines) {
  const Bytes text = bytes_of(plain_text(3000, 19));
  const std::size_t n = chunk_all(text).size();
  {
    auto& sink = log::capture();
    auto c = config();
    c.cqf.enable_morva.reset();
    run_ok(request_with(c, {text}, "text/plain"));
    EXPECT_EQ(sink.messages(kTarget, log::Level::Warn),
              std::vector<std::string>{"enable_morva not set by config system, using feature-aware default"});
    EXPECT_TRUE(sink.contains(kTarget, fmt::format("MORVA lookups disabled, skipping morva_lookup for {} nmers", n)));
    EXPECT_TRUE(sink.contains(kTarget, "MORVA lookups disabled, skipping transformer step"));
  }
  {
    auto& sink = log::capture();
    auto c = config();
    c.cqf.enable_morva = true;
    PipelineOutput out = run_ok(request_with(c, {text}, "text/plain"));
    EXPECT_TRUE(sink.contains(kTarget, fmt::format("API not initialized, skipping morva_lookup for {} nmers", n)));
    EXPECT_TRUE(sink.contains(kTarget, "  nmer_to_edges count: 0"));
    EXPECT_TRUE(out.nmer_to_edges.empty());
    EXPECT_TRUE(out.edge_to_auth.empty());
    ASSERT_TRUE(out.enriched_results.has_value());
    EXPECT_EQ(out.enriched_results->at("matches_in_blocks").size(), 1u);
  }
}

TEST_F(PipelineFixture, ByKeysStrategyScansTheReceivedJson) {
  auto& sink = log::capture();
  auto c = config();
  c.global->redaction_strategy = config::RedactionStrategy::by_keys({config::KeyGroup{{"a", "b"}}});
  const JsonSample s = json_sample();
  PipelineOutput out = run_ok(request_with(c, split(s.document, 64), "application/json"));
  // Written compactly in member order, as the sample already is.
  EXPECT_EQ(*out.redacted_content, s.document);
  EXPECT_TRUE(sink.contains(kTarget, "should_process_json: true"));
  EXPECT_TRUE(sink.contains(kTarget, "Scanning JSON for existing markers (by_keys strategy)"));
  EXPECT_TRUE(sink.contains(kTarget, fmt::format("by_keys scanning complete: {} bytes", s.document.size())));
  EXPECT_TRUE(sink.messages(kTarget, log::Level::Warn).empty());
}

TEST_F(PipelineFixture, MetricsLinesCloseTheRun) {
  auto& sink = log::capture();
  auto r = request({bytes_of(plain_text(3000, 20))}, "text/plain");
  PipelineOutput out = run_ok(std::move(r));
  const auto lines = sink.messages(kTarget);
  auto at = std::find(lines.begin(), lines.end(), "pipeline metrics:");
  ASSERT_NE(at, lines.end());
  ASSERT_GE(lines.end() - at, 8);
  EXPECT_TRUE(at[1].starts_with("  total_time:    "));
  EXPECT_EQ(at[2], "  input_bytes:   " + std::to_string(out.input_bytes));
  EXPECT_EQ(at[3], "  chunks:        " + std::to_string(out.fingerprints.size()));
  EXPECT_EQ(at[4], "  json_values:   0");
  EXPECT_EQ(at[5], "  cqf_file:      none");
  EXPECT_EQ(at[6], "  ruva_file:     " + out.ruva_filename);
  // Two decimals, never rounded to two significant digits or an exponent.
  static const std::regex kThroughput(R"(  throughput:    (\d+\.\d\d|inf) MB/s)");
  EXPECT_TRUE(std::regex_match(at[7], kThroughput)) << at[7];
}

}  // namespace
