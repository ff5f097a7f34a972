// The pipeline's redaction rebuild and enrichment, run through
// stream_process_core with the strategy and MORVA switch in the request's
// configuration.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base_utils/log_capture.hpp"
#include "pipeline_test_support.hpp"
#include "streaming_core/obo/obo_operations.hpp"
#include "streaming_core/pipeline/json_redaction.hpp"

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

// A mark another hop wrote triggers its key's groups whatever its length
// and label, raw or escaped, whole or in blocks: any string that holds
// "!-REDACTED" does.
TEST_F(PipelineFixture, ByKeysMarksOfAnyLabelTriggerTheirGroups) {
  using dodidod::streaming_core::obo::redaction_marker_text;
  const auto marker = [](std::size_t n) { return "\"" + redaction_marker_text(n) + "\""; };
  const struct {
    const char* mark;       // as written in the body
    std::size_t compact;    // its length written compactly, quotes included
  } marks[] = {
      {R"("!-REDACTED 11B X-!")", 20},
      {R"("!-REDACTED")", 12},
      {R"("was !-REDACTED")", 16},
      {R"("!\u002dREDACTED")", 12},
      {R"("\u0021-REDACTED 4B OTHER-!")", 23},
      {R"("!-RED\u0041CTED")", 12},
  };
  const auto groups = by_keys(config(), {{"username"}, {"name", "id"}, {"ssn", "dob"}});
  for (const auto& m : marks) {
    const std::string body = std::string(R"({"user": {"ssn": )") + m.mark +
                             R"(, "dob": "1990-01-01", "name": "Ann", "id": 7}, "note": "kept"})";
    const std::string want = R"({"user": {"ssn": )" + marker(m.compact) + R"(, "dob": )" + marker(12) +
                             R"(, "name": "Ann", "id": 7}, "note": "kept"})";
    for (const std::size_t block : {body.size(), std::size_t{7}}) {
      SCOPED_TRACE(::testing::Message() << m.mark << " in blocks of " << block);
      PipelineOutput out = run_ok(request_with(groups, split(bytes_of(body), block), "application/json"));
      EXPECT_EQ(text_of(*out.redacted_content), want);
    }
  }
  // Near misses hold no mark: the body comes back as it is.
  for (const char* near : {R"("!-REDACTE")", R"("!-REDACTEd 11B X-!")", R"("! -REDACTED")", R"("!\u002dREDACTEX")"}) {
    const std::string body = std::string(R"({"user": {"ssn": )") + near + R"(, "dob": "1990-01-01"}})";
    PipelineOutput out = run_ok(request_with(groups, {bytes_of(body)}, "application/json"));
    EXPECT_EQ(text_of(*out.redacted_content), body) << near;
  }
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

SharedContent content_of(std::vector<std::string> blocks) {
  std::vector<SharedBytes> shared;
  for (const auto& b : blocks) shared.push_back(std::make_shared<const Bytes>(bytes_of(b)));
  return SharedContent(std::move(shared));
}

TEST(JsonRedactionRewrite, AVerdictGoesWhereverItsTextStands) {
  auto& sink = log::capture();
  const auto by_values = config::RedactionStrategy::by_values();
  JsonRedaction redaction(3);
  redaction.record("4111 1111", "X");
  redaction.record("ok text", std::nullopt);
  const std::string body = R"({"card": {"number": "4111 1111"}, "note": "ok text", "copy": ["4111 1111"], "n": 4111})";
  auto out = redaction.rewrite(content_of({body}), by_values, {});
  EXPECT_EQ(text_of(*out), R"({"card": {"number": "X"}, "note": "ok text", "copy": ["X"], "n": 4111})");
  EXPECT_TRUE(sink.contains(kTarget, "Applying 1 path-based redactions to JSON"));
  EXPECT_TRUE(sink.contains(kTarget, "JSON reconstruction complete: 70 bytes"));

  // A character cut between two blocks reads as it does uncut, an escaped
  // surrogate as u: the verdict on the text so read finds the value.
  JsonRedaction read_otherwise(3);
  read_otherwise.record("caf\xC3\xA9 au lait", "X");
  read_otherwise.record("uu smile", "Y");
  const std::string cut = "{\"a\": \"caf\xC3";
  out = read_otherwise.rewrite(content_of({cut, "\xA9 au lait\", \"b\": \"\\ud83d\\ude00 smile\"}"}), by_values, {});
  EXPECT_EQ(text_of(*out), R"({"a": "X", "b": "Y"})");

  // A value with no verdict that would have been judged is judged now;
  // short ones (at most the scanner's minimum) are not.
  std::vector<std::string> asked;
  const JsonRedaction::Judge judge = [&](std::string_view, std::string_view kept) -> std::optional<std::string> {
    asked.emplace_back(kept);
    return kept == "never judged" ? std::optional<std::string>("J") : std::nullopt;
  };
  out = redaction.rewrite(content_of({R"({"a": "never judged", "b": "ok!", "c": "4111 1111", "d": "also new"})"}),
                          by_values, judge);
  EXPECT_EQ(text_of(*out), R"({"a": "J", "b": "ok!", "c": "X", "d": "also new"})");
  EXPECT_EQ(asked, (std::vector<std::string>{"never judged", "also new"}));
}

// A by_keys scan of a run that redacted nothing meets the values once, and
// reads the body again only when one is to be written: a string cut between
// blocks inside a character reads as written either time, so the verdict on
// its text stands wherever the blocks were cut.
TEST(JsonRedactionRewrite, AStringCutBetweenBlocksIsReadAsWrittenWhenTheBodyIsReadAgain) {
  const auto by_keys = config::RedactionStrategy::by_keys({config::KeyGroup{{"zz"}}});
  const JsonRedaction::Judge judge = [](std::string_view, std::string_view kept) -> std::optional<std::string> {
    if (kept == "caf\xC3\xA9 au lait" || kept == "never judged") return "J";
    return std::nullopt;
  };
  for (const std::size_t cut : {0, 10, 11, 12}) {
    const std::string body = "{\"a\": \"caf\xC3\xA9 au lait\", \"b\": \"never judged\"}";
    std::vector<std::string> blocks{body};
    if (cut != 0) blocks = {body.substr(0, cut), body.substr(cut)};
    JsonRedaction redaction(3);
    const auto out = redaction.rewrite(content_of(blocks), by_keys, judge);
    EXPECT_EQ(text_of(*out), R"({"a": "J", "b": "J"})") << cut;
  }
}

// A run whose verdicts wait on the database asks for them ahead of the
// rewrite: of the texts met without a verdict, those a rewrite judging in
// place would ask are judged and recorded, in its order, and the rewrite
// then writes what that one writes, asking nothing more. A string whose
// own verdict hides the JSON it holds has its inner texts passed over.
TEST(JsonRedactionRewrite, JudgingAheadWritesWhatJudgingInPlaceWrites) {
  const JsonRedaction::Judge judge = [](std::string_view, std::string_view kept) -> std::optional<std::string> {
    if (kept.find('e') == std::string_view::npos) return std::nullopt;
    if (kept.find("hide") != std::string_view::npos)
      return dodidod::streaming_core::obo::redaction_marker_text(kept.size());
    return "J" + std::to_string(kept.size());
  };
  const struct {
    std::vector<std::string> blocks;
    config::RedactionStrategy strategy;
  } cases[] = {
      {{R"({"a": "never judged", "b": "ok!", "c": "4111 1111", "d": "also new", "e": ["never judged", "xyz"]})"},
       config::RedactionStrategy::by_values()},
      {{"{\"a\": \"caf\xC3", "\xA9 au lait\", \"b\": \"\\ud83d\\ude00 smile\", \"c\": \"plain text\"}"},
       config::RedactionStrategy::by_nmers()},
      {{R"({"zz": "keep this", "k": {"zz": "and these here", "n": 12.5}, "s": "{\"in\": \"nested here\"}"})"},
       config::RedactionStrategy::by_keys({config::KeyGroup{{"zz"}}})},
      {{R"({"a": "no vowel", "b": "nothing"})"}, config::RedactionStrategy::by_values()},
      {{R"({"a": "broken here" "b"})"}, config::RedactionStrategy::by_values()},
      {{R"({"s": "{\"in\": \"inner text\", \"hide\": 1}", "t": "{\"in\": \"no vowl hr\"}"})"},
       config::RedactionStrategy::by_values()},
      {{R"({"a": "{\"in\": \"inner text\"}", "a": "later value"})"}, config::RedactionStrategy::by_nmers()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked_in_place;
    JsonRedaction in_place(3);
    in_place.record("4111 1111", "X");
    const auto written = in_place.rewrite(content_of(c.blocks), c.strategy,
                                          [&](std::string_view path, std::string_view kept) {
                                            asked_in_place.emplace_back(kept);
                                            return judge(path, kept);
                                          });
    JsonRedaction ahead(3);
    ahead.record("4111 1111", "X");
    JsonRedaction::Unjudged unjudged;
    bool scan_only = false;
    auto first = ahead.rewrite_judged(content_of(c.blocks), c.strategy, unjudged, scan_only);
    if (unjudged.empty()) {
      EXPECT_TRUE(asked_in_place.empty()) << c.blocks[0];
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(text_of(**first), text_of(*written)) << c.blocks[0];
      continue;
    }
    EXPECT_FALSE(first.has_value());
    std::vector<std::string> asked_ahead;
    while (const std::string* kept = unjudged.next(ahead)) {
      asked_ahead.push_back(*kept);
      ahead.record(*kept, judge({}, *kept));
    }
    EXPECT_EQ(asked_ahead, asked_in_place) << c.blocks[0];
    const JsonRedaction::Judge none = [&](std::string_view, std::string_view kept) -> std::optional<std::string> {
      ADD_FAILURE() << "asked again: " << kept;
      return std::nullopt;
    };
    EXPECT_EQ(text_of(*ahead.rewrite_again(content_of(c.blocks), c.strategy, none, scan_only)), text_of(*written))
        << c.blocks[0];
    EXPECT_EQ(ahead.redacted(), in_place.redacted());
  }
}

TEST(JsonRedactionRewrite, AnUnreadableBodyWithRedactionsIsOneMarker) {
  auto& sink = log::capture();
  const auto by_values = config::RedactionStrategy::by_values();
  JsonRedaction redaction(3);
  redaction.record("Card 4111-1111-1111-1111", "X");
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"card": "Card 4111-1111-1111-1111" "pin"})",
       R"(Failed to parse JSON: syntax error at byte 36: expected ',' or '}', found String [3 bytes])"},
      {R"({"card": "Card 4111-1111-1111-1111)", R"(Failed to parse JSON: unterminated String [24 bytes] at byte 9)"},
  };
  for (const auto& c : cases) {
    sink.clear();
    auto out = redaction.rewrite(content_of({c.body}), by_values, {});
    // Still a JSON text, with nothing of the body in clear.
    EXPECT_EQ(text_of(*out), "\"" + dodidod::streaming_core::obo::redaction_marker_text(c.body.size()) + "\"");
    // The warnings name values by kind and size, never by their text.
    EXPECT_EQ(sink.messages(kTarget, log::Level::Warn),
              std::vector<std::string>{"Path-based redaction failed: " + c.error + ". Redacting entire content."});
  }
  // With nothing redacted a failed scan keeps the body.
  JsonRedaction nothing(3);
  const std::string broken = R"({"card": "4111)";
  auto out = nothing.rewrite(content_of({broken}), config::RedactionStrategy::by_keys({}), {});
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
