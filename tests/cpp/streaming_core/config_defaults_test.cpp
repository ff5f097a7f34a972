/*
 * Tests the built-in defaults: default_processor_config must log every section's values at debug
 * level in a fixed order, with passwords masked. default_obo_config must take PostgreSQL settings
 * from the environment. The fixture saves and unsets the ten PostgreSQL variables before each
 * case, then restores them and the maximum log level afterwards. Further cases check that the log
 * level does not change the values built and that several sections share the default filename
 * suffixes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base_utils/log.hpp"
#include "base_utils/log_capture.hpp"
#include "streaming_core/config/defaults.hpp"

namespace dodidod::streaming_core::config {
namespace {

namespace log = base_utils::log;

// The plain POSTGRES_ names and their VYR_POSTGRES_ twins. default_obo_config consults each plain
// name before its twin.
const char* const kPostgresVars[] = {
    "POSTGRES_HOST",     "POSTGRES_PORT",     "POSTGRES_USER",     "POSTGRES_PASSWORD",
    "POSTGRES_DATABASE", "VYR_POSTGRES_HOST", "VYR_POSTGRES_PORT", "VYR_POSTGRES_USER",
    "VYR_POSTGRES_PASSWORD", "VYR_POSTGRES_DATABASE"};

// Starts every case with the PostgreSQL variables unset and puts the caller's
// environment back afterwards.
class ConfigDefaults : public ::testing::Test {
 protected:
  // Records only the variables that were set, then unsets all ten, so each case starts without
  // PostgreSQL settings.
  void SetUp() override {
    for (const char* name : kPostgresVars) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
  }
  // Unsets everything a case may have set, then restores only the saved variables, so any left
  // unset stay unset. It also raises the process-wide log level back to Trace, which
  // NothingListedAboveDebugAndSameValues lowers to Info; otherwise later cases would capture no
  // debug lines.
  void TearDown() override {
    for (const char* name : kPostgresVars) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    log::set_max_level(log::Level::Trace);
  }

 private:
  // Holds values only for variables that were set before the case, keyed by name.
  std::map<std::string, std::string> saved_;
};

// With the variables cleared, postgres_host lists as None and the password as "****". The lines
// must match in number and order, so adding, removing or reordering a logged field breaks this
// test.
TEST_F(ConfigDefaults, ProcessorConfigListingInOrder) {
  auto& sink = log::capture();
  const ProcessorConfig config = default_processor_config();
  const std::vector<std::string> expected = {
      "Setting default Sha256Config:",
      "  include_chunk_size: Some(false)",
      "  skip_sha_list: Some(false)",
      "  null_msg_sha256s: Some([])",
      "Setting default JsonConfig:",
      "  max_buffer_size: Some(16777216)",
      "  min_object_length: Some(64)",
      "  parse_nested: Some(true)",
      "  enable_json: Some(true)",
      "Setting default ChunkerConfig:",
      "  chunker_type: AE",
      "  min_object_length: Some(64)",
      "  max_block_size: Some(192)",
      "  min_block_size: Some(64)",
      "  avg_block_size: Some(128)",
      "  no_skip_whitespace: Some(false)",
      "  key_bits: Some(32)",
      "  ae_window: Some(64)",
      "Setting default OboConfig:",
      "  postgres_host: None",
      "  postgres_port: Some(\"5432\")",
      "  postgres_user: Some(\"postgres\")",
      "  postgres_password: Some(\"****\")",
      "  postgres_database: Some(\"obo_db\")",
      "  max_wait_seconds: Some(30)",
      "  poll_seconds: Some(5)",
      "  enable_obo: Some(false)",
      "Setting default CqfConfig:",
      "  enable_cqf: Some(true) (always true when dezav feature compiled in)",
      "  push_cqf: Some(false)",
      "  enable_morva: Some(false)",
      "  file_path: None",
      "  file_suffix: Some(\".pcqfb\")",
      "  key_bits: Some(32)",
      "  value_bits: Some(12)",
      "  log2_slots: Some(12)",
      "  debug: Some(false)",
      "  auto_resize_cqf: Some(true)",
      "Setting default TransformerConfig:",
      "  cos_similarity_threshold: Some(0.48)",
      "  append_metadata: Some(false)",
      "  redact_junk: Some(false)",
      "  redact_dupes: Some(false)",
      "  jaccard_threshold: Some(0.13)",
      "Setting default GraphBuilderConfig:",
      "  enable_processor: Some(false)",
      "  csv_output_dir: Some(\"./output/neo4j_csv\")",
      "  batch_size: Some(10000)",
      "Setting default GraphAnalyzerConfig:",
      "  enable_processor: Some(false)",
      "  neo4j_uri: Some(\"bolt://localhost:7687\")",
      "  connection_pool_size: Some(10)",
      "Setting default ProcessorConfig:",
      "  buffer_size: Some(16777216)",
      "  debug_mode: Some(false)",
      "  max_chunk_size: Some(4096)",
      "  min_object_length: Some(64)",
  };
  EXPECT_EQ(sink.messages("dodidod::config", log::Level::Debug), expected);
  // Every record must come from the config target and module path. None may contain the real
  // default password that the check on config.obo.postgres_password below expects, so the masking
  // is checked on the raw records.
  for (const auto& r : sink.records()) {
    EXPECT_EQ(r.target, "dodidod::config");
    EXPECT_EQ(r.module_path, "streaming_core::config");
    EXPECT_EQ(r.message.find("wobnifle"), std::string::npos);
  }

  // Every optional section is present in the built-in default.
  EXPECT_TRUE(config.metadata_enrichment && config.global && config.object_sources &&
              config.event_mapper && config.event_mapper_3 && config.version_tracker &&
              config.s3_scanner && config.link_data && config.graph_builder &&
              config.graph_analyzer && config.doc_parser);
  EXPECT_EQ(config.buffer_size, 16777216u);
  EXPECT_EQ(config.max_chunk_size, 4096u);
  EXPECT_EQ(config.obo.postgres_password, "wobnifle");
  EXPECT_EQ(config.obo.max_pool_size, 10u);
  EXPECT_EQ(config.cqf.api_body_suffix, ".pbdy");
  EXPECT_EQ(config.cqf.api_body_prefix, "ATAP");
  EXPECT_EQ(config.global->token, "\u22ca\u22c9");
  EXPECT_EQ(config.global->obj_vers_separator, "\u24e5");
  EXPECT_EQ(config.global->redaction_strategy, RedactionStrategy::by_nmers());
  EXPECT_EQ(config.s3_scanner->file_prefix, "S3SC");
  EXPECT_EQ(config.object_sources->default_prefix, "gss");
  EXPECT_EQ(config.ruva.enabled, true);
  // ruva is enabled by default but has no file path set.
  EXPECT_FALSE(config.ruva.file_path);
  EXPECT_EQ(config.content_typer, ContentTyperOverrides{});
  EXPECT_TRUE(config.extra_settings.empty());
  EXPECT_EQ(config.chunker.chunker_type, ChunkerType::AE);
}

// Each setting takes the plain variable when set, even if empty, and otherwise its VYR_ twin. A
// value that is not UTF-8 counts as unset, so the twin is used. POSTGRES_PORT and
// POSTGRES_PASSWORD are unset here, so the port "6543" and the password come from the twins.
TEST_F(ConfigDefaults, PostgresVariablesBeforeVyrTwins) {
  setenv("POSTGRES_HOST", "admin:SE1a@db.primary", 1);
  setenv("VYR_POSTGRES_HOST", "db.fallback", 1);
  setenv("VYR_POSTGRES_PORT", "6543", 1);
  setenv("POSTGRES_USER", "", 1);  // empty counts as set
  setenv("VYR_POSTGRES_USER", "ignored", 1);
  setenv("POSTGRES_DATABASE", "\xff\xfe", 1);  // not UTF-8: skipped
  setenv("VYR_POSTGRES_DATABASE", "vyr_db", 1);
  setenv("VYR_POSTGRES_PASSWORD", "s3cret\"", 1);
  auto& sink = log::capture();

  const OboConfig obo = default_obo_config();
  // The stored host keeps its user information. Only the log line masks the part before '@'.
  EXPECT_EQ(obo.postgres_host, "admin:SE1a@db.primary");
  EXPECT_EQ(obo.postgres_port, "6543");
  EXPECT_EQ(obo.postgres_user, "");
  EXPECT_EQ(obo.postgres_database, "vyr_db");
  EXPECT_EQ(obo.postgres_password, "s3cret\"");

  const std::vector<std::string> expected = {
      "Setting default OboConfig:",
      // The host as given, its user information masked.
      "  postgres_host: Some(\"****@db.primary\")",
      "  postgres_port: Some(\"6543\")",
      "  postgres_user: Some(\"\")",
      "  postgres_password: Some(\"****\")",
      "  postgres_database: Some(\"vyr_db\")",
      "  max_wait_seconds: Some(30)",
      "  poll_seconds: Some(5)",
      "  enable_obo: Some(false)",
  };
  // No level filter here, so this checks that default_obo_config writes nothing for this target
  // beyond this debug listing.
  EXPECT_EQ(sink.messages("dodidod::config"), expected);
}

// The listing is written only at debug level or finer. At Info no record is captured at all, yet
// the configuration built is equal to the listed one.
TEST_F(ConfigDefaults, NothingListedAboveDebugAndSameValues) {
  auto& sink = log::capture();
  const ProcessorConfig listed = default_processor_config();
  log::set_max_level(log::Level::Info);
  // Drops the first call's listing, so the emptiness check sees only the quiet call.
  sink.clear();
  const ProcessorConfig quiet = default_processor_config();
  EXPECT_TRUE(sink.records().empty());
  EXPECT_EQ(quiet, listed);
}

// Five default suffixes. The CQF and link_data sections copy index_b (".pcqfb"), and the global
// section holds the whole set.
TEST_F(ConfigDefaults, SuffixesAndTheirCopies) {
  const FilenameSuffixes s = default_filename_suffixes();
  EXPECT_EQ(s, (FilenameSuffixes{".pcqfb", ".pcqfk", ".rbixb", ".rbixk", ".pnmr"}));
  EXPECT_EQ(default_cqf_config().file_suffix, s.index_b);
  EXPECT_EQ(default_link_data_config().file_suffix, s.index_b);
  EXPECT_EQ(default_global_config().filename_suffixes, s);
}

}  // namespace
}  // namespace dodidod::streaming_core::config
