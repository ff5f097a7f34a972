/*
 * Tests apply_config_value, which writes one JSON value into a LoadedConfig field named by a
 * dotted target. Each case copies the fixture's base_ (the built-in defaults), applies values and
 * compares fields, or checks log lines captured through log::capture. The conversion table covers
 * most of the work: a row that expects no change checks that a rejected value leaves the field as
 * it is in base_. The other tests cover a target that sets three fields, unknown targets kept in
 * extra_settings, absent optional sections, the chunker type and the redaction strategy.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base_utils/log_capture.hpp"
#include "config_env_guard.hpp"
#include "streaming_core/config/apply.hpp"
#include "streaming_core/config/loader.hpp"

namespace dodidod::streaming_core::config {
namespace {

namespace log = base_utils::log;
using nlohmann::json;

// Turns an optional field into JSON, with an empty optional as null, so a table row can compare
// any field type as one JSON value.
template <typename T>
json J(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

class ConfigApplyTest : public ::testing::Test {
 protected:
  // Declared before base_ and so built first: the environment the configuration reads is cleared
  // before default_loaded_config runs, and put back when the fixture is destroyed.
  testing::ConfigEnvGuard env_;
  LoadedConfig base_ = default_loaded_config();
};

// The largest value the 64-bit unsigned fields accept unchanged from an integer.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// 2^32 = 4294967296. Adding it to a small number shows truncation to the low 32 bits, for example
// kTwo32 + 12 stored as 12.
const std::uint64_t kTwo32 = 1ULL << 32;

// One row per conversion case: the value given, the field read back, and what
// it holds afterwards (nullopt: unchanged).
struct Case {
  std::string target;
  json value;
  // Reads back the field a row targets as JSON, so a single vector can hold rows for fields of
  // different C++ types.
  std::function<json(const LoadedConfig&)> field;
  std::optional<json> expected;
};

// For a bad input the same field can be rejected or clamped depending on its kind. For example,
// 4096.5 is refused for max_block_size but 2.9 becomes 2 for buffer_size.
TEST_F(ConfigApplyTest, ConversionTable) {
  const auto max_block = [](const LoadedConfig& c) { return J(c.chunker.max_block_size); };
  const auto buffer = [](const LoadedConfig& c) { return J(c.buffer_size); };
  const auto slots = [](const LoadedConfig& c) { return J(c.cqf.log2_slots); };
  const auto unwrap = [](const LoadedConfig& c) { return J(c.content_typer.max_unwrap_iterations); };
  // link_data is an optional section reached through ->. It is present in the defaults, so these
  // rows can dereference it.
  const auto threads = [](const LoadedConfig& c) { return J(c.link_data->num_threads); };
  const auto build = [](const LoadedConfig& c) { return J(c.record_processor.default_build_number); };
  const auto obo_gzip = [](const LoadedConfig& c) { return J(c.obo.gzip_threshold); };
  // Read with json() rather than J, because J only takes a std::optional and this field is a plain
  // value.
  const auto api_gzip = [](const LoadedConfig& c) { return json(c.api.connection.gzip_threshold); };
  const auto port = [](const LoadedConfig& c) { return J(c.obo.postgres_port); };
  const auto ignore = [](const LoadedConfig& c) { return J(c.content_typer.ignore_types); };
  const auto jaccard = [](const LoadedConfig& c) { return J(c.transformer.jaccard_threshold); };
  const auto hf_home = [](const LoadedConfig& c) { return J(c.doc_parser->hf_home); };
  const auto timeout = [](const LoadedConfig& c) { return json(c.api.connection.timeout_secs); };

  // Worked values: 1e20 exceeds the u64 maximum (about 1.8e19), so max_block_size rejects it,
  // while buffer_size clamps 1e30 to kU64Max. For u32, 1e12 clamps to kTwo32 - 1 = 4294967295. For
  // i32, 1ULL << 31 = 2147483648 keeps its low 32 bits read as signed, which is INT32_MIN. 2^63
  // does not fit the signed 64-bit range and is refused. A gzip threshold of 100 or 0 is raised to
  // 256. An hf_home such as "/models" gets "/huggingface" appended, and the comparison is
  // case-sensitive.
  const std::vector<Case> cases = {
      // unsigned 64-bit from integer; an integral float is taken too.
      {"chunker.max_block_size", 4096, max_block, 4096},
      {"chunker.max_block_size", 4096.0, max_block, 4096},
      {"chunker.max_block_size", 4096.5, max_block, std::nullopt},
      {"chunker.max_block_size", "4096", max_block, std::nullopt},
      {"chunker.max_block_size", -1, max_block, std::nullopt},
      {"chunker.max_block_size", -1.0, max_block, std::nullopt},
      {"chunker.max_block_size", 1e20, max_block, std::nullopt},
      {"chunker.max_block_size", nullptr, max_block, std::nullopt},
      {"chunker.max_block_size", kU64Max, max_block, kU64Max},
      {"api.connection.timeout_secs", 3.0, timeout, 3},
      // unsigned 64-bit from number: truncated and clamped.
      {"buffer_size", 2.9, buffer, 2},
      {"buffer_size", -3, buffer, 0},
      {"buffer_size", -3.5, buffer, 0},
      {"buffer_size", 1e30, buffer, kU64Max},
      {"buffer_size", true, buffer, std::nullopt},
      // unsigned 32-bit: integers keep their low 32 bits; from number, the rest is clamped.
      {"cqf.log2_slots", kTwo32 + 12, slots, 12},
      {"cqf.log2_slots", 20.0, slots, 20},
      {"cqf.log2_slots", -1, slots, std::nullopt},
      {"content_typer.max_unwrap_iterations", kTwo32 + 12, unwrap, 12},
      {"content_typer.max_unwrap_iterations", 1e12, unwrap, kTwo32 - 1},
      {"content_typer.max_unwrap_iterations", -5, unwrap, 0},
      {"content_typer.max_unwrap_iterations", 7.9, unwrap, 7},
      // signed 32-bit from integer: low 32 bits read as signed.
      {"link_data.num_threads", -1, threads, -1},
      {"link_data.num_threads", kTwo32 + 4, threads, 4},
      {"link_data.num_threads", 1ULL << 31, threads, std::numeric_limits<std::int32_t>::min()},
      {"link_data.num_threads", 9223372036854775808ULL, threads, std::nullopt},
      {"link_data.num_threads", -2.0, threads, -2},
      {"link_data.num_threads", 1.5, threads, std::nullopt},
      // signed 64-bit from integer.
      {"record_processor.default_build_number", -5, build, -5},
      {"record_processor.default_build_number", 9223372036854775808ULL, build, std::nullopt},
      {"record_processor.default_build_number", 9223372036854775807LL, build, 9223372036854775807LL},
      // threshold: at least 256.
      {"obo.gzip_threshold", 100, obo_gzip, 256},
      {"obo.gzip_threshold", 0, obo_gzip, 256},
      {"obo.gzip_threshold", 257, obo_gzip, 257},
      {"obo.gzip_threshold", 2048.0, obo_gzip, 2048},
      {"api.connection.gzip_threshold", 100, api_gzip, 256},
      {"api.connection.gzip_threshold", 257, api_gzip, 257},
      {"api.connection.gzip_threshold", "4096", api_gzip, std::nullopt},
      // port text: a string, or an integer written in decimal.
      {"obo.postgres_port", 5433, port, "5433"},
      {"obo.postgres_port", "5433", port, "5433"},
      {"obo.postgres_port", 5433.0, port, "5433"},
      {"obo.postgres_port", 5433.5, port, std::nullopt},
      {"obo.postgres_port", -1, port, std::nullopt},
      {"obo.postgres_port", "", port, ""},
      // float
      {"transformer.jaccard_threshold", 1, jaccard, 1.0},
      {"transformer.jaccard_threshold", 0.25, jaccard, 0.25},
      {"transformer.jaccard_threshold", "0.25", jaccard, std::nullopt},
      // list: string elements only; an array replaces the list, anything else is ignored.
      {"content_typer.ignore_types", json::array({"a", 1, "b"}), ignore, json::array({"a", "b"})},
      {"content_typer.ignore_types", json::array({1, 2}), ignore, json::array()},
      {"content_typer.ignore_types", "a", ignore, std::nullopt},
      // bools and their negated twins
      {"chunker.no_skip_whitespace", true, [](const LoadedConfig& c) { return J(c.chunker.no_skip_whitespace); },
       false},
      {"sha256.skip_sha_list", false, [](const LoadedConfig& c) { return J(c.sha256.skip_sha_list); }, true},
      {"obo.enable_obo", true, [](const LoadedConfig& c) { return J(c.obo.enable_obo); }, true},
      {"obo.enable_obo", 1, [](const LoadedConfig& c) { return J(c.obo.enable_obo); }, std::nullopt},
      // strings, one reached under another section's name
      {"api_body.file_suffix", ".body", [](const LoadedConfig& c) { return J(c.cqf.api_body_suffix); }, ".body"},
      {"api.endpoints.opensearch", "/search", [](const LoadedConfig& c) { return json(c.api.endpoints.opensearch); },
       "/search"},
      {"ruva.file_path", "", [](const LoadedConfig& c) { return J(c.ruva.file_path); }, ""},
      {"global.filename_suffixes.hashes", ".h",
       [](const LoadedConfig& c) { return json(c.global->filename_suffixes.hashes); }, ".h"},
      {"global.filename_suffixes.hashes", 5,
       [](const LoadedConfig& c) { return json(c.global->filename_suffixes.hashes); }, std::nullopt},
      // the model cache directory lives below the data prefix
      {"doc_parser.hf_home", "/models", hf_home, "/models/huggingface"},
      {"doc_parser.hf_home", "/data/huggingface/cache", hf_home, "/data/huggingface/cache"},
      {"doc_parser.hf_home", "", hf_home, "/huggingface"},
      {"doc_parser.hf_home", "/data/HuggingFace", hf_home, "/data/HuggingFace/huggingface"},
  };

  for (const Case& c : cases) {
    // Names the target and value in any failure message, since every row runs inside this single
    // loop.
    SCOPED_TRACE(c.target + " <- " + c.value.dump());
    // A fresh copy per row keeps one row's change from leaking into the next row's comparison.
    LoadedConfig config = base_;
    apply_config_value(config, c.target, c.value);
    // A row with no expected value must leave the field equal to base_, which is how a rejected or
    // ignored input is checked.
    EXPECT_EQ(c.field(config), c.expected.value_or(c.field(base_)));
    // Every table target maps to a real field, so nothing may reach extra_settings, not even when
    // the value is refused.
    EXPECT_TRUE(config.extra_settings.empty());
  }
}

// One target writes the top-level, chunker and json copies of min_object_length together.
TEST_F(ConfigApplyTest, MinObjectLengthSetsThreeFields) {
  LoadedConfig config = base_;
  apply_config_value(config, "min_object_length", 100);
  EXPECT_EQ(config.min_object_length, 100u);
  EXPECT_EQ(config.chunker.min_object_length, 100u);
  EXPECT_EQ(config.json.min_object_length, 100u);
}

// Targets without a field are stored verbatim under their full name, null included. A second write
// to the same key replaces the first ("second" wins), and the like-named sections stay untouched.
TEST_F(ConfigApplyTest, TargetsWithoutAFieldLandInExtraSettings) {
  LoadedConfig config = base_;
  apply_config_value(config, "coordinator.neo4j_uri", "bolt://127.0.0.1:7687");
  apply_config_value(config, "v2_pipeline.threshold_bytes", nullptr);
  apply_config_value(config, "graph_analyzer.neo4j_user", "first");
  apply_config_value(config, "graph_analyzer.neo4j_user", "second");
  EXPECT_EQ(config.coordinator, base_.coordinator);
  EXPECT_EQ(config.graph_analyzer, base_.graph_analyzer);
  EXPECT_EQ(config.extra_settings, (JsonMap{{"coordinator.neo4j_uri", "bolt://127.0.0.1:7687"},
                                             {"v2_pipeline.threshold_bytes", nullptr},
                                             {"graph_analyzer.neo4j_user", "second"}}));
}

// With link_data, global and doc_parser reset, targets for their fields change nothing, not even
// extra_settings. Of these writes, the test checks only the redaction_strategy one for a log
// message.
TEST_F(ConfigApplyTest, AbsentSectionsIgnoreTheirTargets) {
  auto& sink = log::capture();
  LoadedConfig config = base_;
  config.link_data.reset();
  config.global.reset();
  config.doc_parser.reset();
  // Snapshot taken after the resets, so the comparison below checks only the effect of the five
  // writes.
  const LoadedConfig before = config;
  apply_config_value(config, "link_data.num_threads", 8);
  apply_config_value(config, "global.token", "|");
  apply_config_value(config, "doc_parser.hf_home", "/models");
  apply_config_value(config, "doc_parser.parser_profile", "mineru");
  apply_config_value(config, "global.redaction_strategy", "by_values");
  EXPECT_EQ(config, before);
  EXPECT_TRUE(sink.contains("dodidod::config", "config.global is None when setting redaction_strategy"));
  // Keys with no field at all are kept whether or not the section is there.
  apply_config_value(config, "link_data.workspace_dir", "/w");
  EXPECT_EQ(config.extra_settings.at("link_data.workspace_dir"), "/w");
}

// "  AE " (with spaces) and the non-string 5 are both accepted or ignored silently. Only an
// unknown name warns, and it is quoted exactly as given. Because AE is the default, the
// configuration equals base_ after all three writes.
TEST_F(ConfigApplyTest, ChunkerTypeAcceptsOnlyAe) {
  auto& sink = log::capture();
  LoadedConfig config = base_;
  apply_config_value(config, "chunker.chunker_type", "  AE ");
  apply_config_value(config, "chunker.chunker_type", 5);
  // Checks every level for this target, so even a debug line from the first two writes would fail
  // here.
  EXPECT_TRUE(sink.messages("dodidod::config").empty());
  apply_config_value(config, "chunker.chunker_type", " rabin");
  EXPECT_EQ(sink.messages("dodidod::config", log::Level::Warn),
            (std::vector<std::string>{"Unknown chunker type ' rabin', using default AE chunker"}));
  EXPECT_EQ(config, base_);
}

// Covers three outcomes for redaction_strategy. A parsable string is stored, with two debug lines.
// A non-string is logged and the previous strategy is kept. An unparsable string warns and resets
// the strategy to by_nmers.
TEST_F(ConfigApplyTest, RedactionStrategyParsedLoggedOrDefaulted) {
  auto& sink = log::capture();
  LoadedConfig config = base_;
  apply_config_value(config, "global.redaction_strategy", "by_keys[(a,b),c]");
  // Parentheses group keys: "(a,b)" becomes one KeyGroup with two keys, and the bare "c" becomes
  // its own group.
  EXPECT_EQ(config.global->redaction_strategy, RedactionStrategy::by_keys({KeyGroup{{"a", "b"}}, KeyGroup{{"c"}}}));
  EXPECT_EQ(sink.messages("dodidod::config", log::Level::Debug),
            (std::vector<std::string>{
                "Processing redaction_strategy with value: 'by_keys[(a,b),c]'",
                R"(Successfully parsed redaction strategy: ByKeys([KeyGroup { keys: ["a", "b"] }, KeyGroup { keys: ["c"] }]))"}));

  // Cleared before each step, so each expectation sees only the messages of its own write.
  sink.clear();
  apply_config_value(config, "global.redaction_strategy", 5);
  EXPECT_EQ(sink.messages("dodidod::config"),
            (std::vector<std::string>{"redaction_strategy value is not a string: Number(5)"}));
  // The rejected number left the ByKeys strategy from the first write in place.
  EXPECT_EQ(config.global->redaction_strategy->kind(), RedactionStrategy::Kind::ByKeys);

  sink.clear();
  apply_config_value(config, "global.redaction_strategy", "by_key");
  const auto warnings = sink.messages("dodidod::config", log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  // The middle of the warning is the parser's own error text, so only its fixed start and end are
  // compared.
  EXPECT_TRUE(warnings[0].starts_with("Invalid redaction_strategy 'by_key': ")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(". Using default (by_nmers)")) << warnings[0];
  // Unlike the non-string case, an invalid string does not keep the previous strategy; it falls
  // back to by_nmers.
  EXPECT_EQ(config.global->redaction_strategy, RedactionStrategy::by_nmers());
}

}  // namespace
}  // namespace dodidod::streaming_core::config
