// The pipeline's redaction rebuild and enrichment, run through
// stream_process_core with the strategy and MORVA switch in the request's
// configuration.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base_utils/log_capture.hpp"
#include "pipeline_test_support.hpp"
#include "streaming_core/obo/obo_operations.hpp"

namespace {

using namespace pipeline_test;
namespace log = dodidod::base_utils::log;
using nlohmann::json;
constexpr const char* kTarget = "dodidod::stream_process_core";

std::string words(std::size_t bytes) {
  static const char* const kWords[] = {"ledger", "harbor", "violet", "quartz", "meadow", "signal", "copper", "lantern"};
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += std::string(kWords[(i * 7 + i / 3) % 8]) + " ";
  out.resize(bytes);
  return out;
}

config::ProcessorConfig by_keys(config::ProcessorConfig c, std::vector<std::vector<std::string>> groups) {
  std::vector<config::KeyGroup> out;
  for (auto& g : groups) out.push_back(config::KeyGroup{std::move(g)});
  c.global->redaction_strategy = config::RedactionStrategy::by_keys(std::move(out));
  return c;
}

TEST_F(PipelineFixture, ByKeysWidensPresentMarkersToTheirGroups) {
  auto& sink = log::capture();
  const std::string marker = dodidod::streaming_core::obo::redaction_marker_text(11);
  const json doc = {{"user", {{"ssn", marker}, {"dob", "1990-01-01"}, {"name", words(80)}}}};
  const Bytes body = bytes_of(doc.dump(2));
  PipelineOutput out = run_ok(request_with(by_keys(config(), {{"ssn", "dob"}}), split(body, 50), "application/json"));
  json want = doc;
  want["user"]["dob"] = dodidod::streaming_core::obo::redaction_marker_text(12);
  want["user"]["ssn"] = dodidod::streaming_core::obo::redaction_marker_text(json(marker).dump().size());
  // The received text keeps its form; only the redacted values change.
  EXPECT_EQ(text_of(*out.redacted_content), want.dump(2));
  EXPECT_TRUE(sink.contains(kTarget, "No redactions during processing, but checking for by_keys strategy"));
  EXPECT_TRUE(sink.contains(kTarget, fmt::format("by_keys scanning complete: {} bytes", want.dump(2).size())));
  EXPECT_TRUE(sink.contains("dodidod::path_redaction", "Expanded 0 redactions to 2 with by_keys strategy"));
}

TEST_F(PipelineFixture, ByKeysScanFailureKeepsTheReceivedBody) {
  auto& sink = log::capture();
  const Bytes body = bytes_of(R"({"ssn": "x"} trailing)");
  PipelineOutput out = run_ok(request_with(by_keys(config(), {{"ssn"}}), {body}, "application/json"));
  EXPECT_EQ(*out.redacted_content, body);
  const auto warnings = sink.messages(kTarget, log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "by_keys scanning failed: Failed to parse JSON: syntax error at byte 13: expected the end of "
                         "the text after the value, found an invalid literal. Using original JSON.");
}

SharedContent content_of(std::string_view text) { return SharedContent({std::make_shared<const Bytes>(bytes_of(text))}); }

dodidod::streaming_core::obo::RedactionItem item(std::vector<std::string> path, std::string replacement,
                                                 std::string original) {
  const std::uint64_t depth = path.size();
  return {std::move(path), std::move(replacement), depth, std::move(original)};
}

TEST(RewriteJsonContent, ItemsThatCannotBeWrittenInRedactTheWholeBody) {
  auto& sink = log::capture();
  const auto by_values = config::RedactionStrategy::by_values();
  const std::string body = R"({"card": {"number": "4111 1111"}, "note": "ok"})";
  // Written in: the body comes back as it was with the value replaced.
  auto out = rewrite_json_content(content_of(body), {item({"card", "number"}, "X", "4111 1111")}, by_values);
  EXPECT_EQ(text_of(*out), R"({"card": {"number": "X"}, "note": "ok"})");
  EXPECT_TRUE(sink.contains(kTarget, "Applying 1 path-based redactions to JSON"));
  EXPECT_TRUE(sink.contains(kTarget, "JSON reconstruction complete: 39 bytes"));
  // The pipeline's text of the value may differ from the value as written
  // (a character cut between blocks): it is written in all the same.
  out = rewrite_json_content(content_of(body), {item({"card", "number"}, "X", "4111 \uFFFD111")}, by_values);
  EXPECT_EQ(text_of(*out), R"({"card": {"number": "X"}, "note": "ok"})");

  // A path that leads nowhere, or a body that does not parse: one marker
  // for the whole body, as a JSON string.
  const std::string whole = "\"" + dodidod::streaming_core::obo::redaction_marker_text(body.size()) + "\"";
  const std::vector<dodidod::streaming_core::obo::RedactionItem> failing[] = {
      {item({"card", "cvv"}, "X", "123")},
      {item({"card", "number"}, "X", "4111 1111"), item({"note", "deeper"}, "X", "ok")},
  };
  for (const auto& items : failing) {
    sink.clear();
    out = rewrite_json_content(content_of(body), items, by_values);
    EXPECT_EQ(text_of(*out), whole);
    const auto warnings = sink.messages(kTarget, log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Path-based redaction failed: Failed to apply redaction at path "));
    EXPECT_TRUE(warnings[0].ends_with(". Redacting entire content.")) << warnings[0];
  }
  sink.clear();
  const std::string broken = R"({"card": "4111)";
  out = rewrite_json_content(content_of(broken), {item({"card"}, "X", "4111")}, by_values);
  EXPECT_EQ(text_of(*out), "\"" + dodidod::streaming_core::obo::redaction_marker_text(broken.size()) + "\"");
  EXPECT_TRUE(sink.messages(kTarget, log::Level::Warn).at(0).starts_with("Path-based redaction failed: Failed to parse JSON: "));
  // The warnings name values by kind and size, never by their text.
  const struct {
    std::string body;
    dodidod::streaming_core::obo::RedactionItem item;
    std::string error;
  } quiet[] = {
      {R"({"list": ["Card 4111-1111-1111-1111 exp 12/29"]})", item({"list", "0", "x"}, "X", "y"),
       R"(Failed to apply redaction at path ["list", "0", "x"]: Expected object or array at 'x', found String [34 bytes])"},
      {R"({"card": "Card 4111-1111-1111-1111"})", item({"card", "number"}, "X", "y"),
       R"(Failed to apply redaction at path ["card", "number"]: Failed to parse nested JSON at 'card': syntax error )"
       R"(at byte 0: expected a value, found an invalid literal)"},
      {R"({"card": "Card 4111-1111-1111-1111" "pin"})", item({"card"}, "X", "Card 4111-1111-1111-1111"),
       R"(Failed to parse JSON: syntax error at byte 36: expected ',' or '}', found String [3 bytes])"},
      {R"({"card": "Card 4111-1111-1111-1111)", item({"card"}, "X", "Card 4111-1111-1111-1111"),
       R"(Failed to parse JSON: unterminated String [24 bytes] at byte 9)"},
  };
  for (const auto& c : quiet) {
    sink.clear();
    rewrite_json_content(content_of(c.body), {c.item}, by_values);
    EXPECT_EQ(sink.messages(kTarget, log::Level::Warn),
              std::vector<std::string>{"Path-based redaction failed: " + c.error + ". Redacting entire content."});
  }
  // Without items a failed scan keeps the body.
  out = rewrite_json_content(content_of(broken), {}, config::RedactionStrategy::by_keys({}));
  EXPECT_EQ(text_of(*out), broken);
}

TEST_F(PipelineFixture, EnrichmentWithEmptyLookupMaps) {
  auto& sink = log::capture();
  auto c = config();
  c.cqf.enable_morva = true;
  const std::string text = words(6000);
  PipelineOutput out = run_ok(request_with(c, split(bytes_of(text), 2048), "text/plain"));
  ASSERT_TRUE(out.enriched_results);
  const json& doc = *out.enriched_results;
  ASSERT_EQ(doc["matches_in_blocks"].size(), 3u);
  EXPECT_EQ(doc["similarity_matrices"]["block_ids"], json({0, 1, 2}));
  std::size_t matches = 0;
  for (std::size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(doc["edge_counts_per_block"][b]["edge_counts"], json::object());
    EXPECT_EQ(doc["dominant_edge_per_block"][b]["edge"], nullptr);
    for (const auto& m : doc["matches_in_blocks"][b]["matches"]) {
      EXPECT_FALSE(m.contains("edge"));
      ++matches;
    }
  }
  // Every chunk is found again in the block it was cut from.
  EXPECT_GE(matches, out.fingerprints.size());
  EXPECT_TRUE(sink.contains(kTarget, "Transformer enrichment complete, using pipeline-generated redacted content"));
  EXPECT_TRUE(sink.messages(kTarget, log::Level::Warn).empty());
}

TEST_F(PipelineFixture, EnrichmentAboveOneMebibyteIsTheSummary) {
  auto c = config();
  c.cqf.enable_morva = true;
  const Bytes body = bytes_of(words(1'100'000));
  PipelineOutput out = run_ok(request_with(c, split(body, 8192), "text/plain"));
  ASSERT_TRUE(out.enriched_results);
  EXPECT_EQ((*out.enriched_results)["optimized"], true);
  // The processed blocks count: normalising cut the blanks at their ends.
  const std::size_t processed = joined(out.input_blocks).size();
  EXPECT_GT(processed, 1'048'576u);
  EXPECT_EQ((*out.enriched_results)["input_size"], processed);
  EXPECT_EQ((*out.enriched_results)["fingerprint_count"], out.fingerprints.size());
}

}  // namespace
