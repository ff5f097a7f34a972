/*
 * Checks the configuration table that build_config_schema fills, in external and internal
 * deployment modes. The mode comes from environment variables, which the tests set through
 * ConfigEnvGuard before building a schema. The tests pin the mode decision, the row and kind
 * counts per mode, the api rows that differ between modes, and the sharing of names, variables and
 * JSON templates across sections. They also pin the debug notation of defaults. The last test
 * feeds a value to every row's target through apply_config_value and requires it to reach either a
 * typed field of LoadedConfig or extra_settings, never both and never neither.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config_env_guard.hpp"
#include "streaming_core/config/apply.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/config/loader.hpp"
#include "streaming_core/config/schema.hpp"

namespace dodidod::streaming_core::config {
namespace {

using testing::ConfigEnvGuard;
using Kind = ConfigDefault::Kind;

// Builds the table under whatever mode variables are set at the time of the call.
ConfigSchema external_schema() {
  ConfigSchema schema;
  build_config_schema(schema);
  return schema;
}

// Sets the two variables that, per the first test, make the deployment internal when no API key or
// host is set. It removes them after building, so a schema built afterwards falls back to external
// mode.
ConfigSchema internal_schema() {
  ConfigEnvGuard::set("VYR_CONFIG_FILE", "/etc/vyr/deployment.json");
  ConfigEnvGuard::set("VYR_DEPLOYMENT_ID", "dep-1");
  ConfigSchema schema;
  build_config_schema(schema);
  ConfigEnvGuard::unset("VYR_CONFIG_FILE");
  ConfigEnvGuard::unset("VYR_DEPLOYMENT_ID");
  return schema;
}

// Row names over the half-open index range [from, to).
std::vector<std::string> names(const ConfigSchema& schema, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.emplace_back(schema.rows[i].name);
  return out;
}

class ConfigSchemaTest : public ::testing::Test {
 protected:
  // Each test owns a guard instance that lives exactly as long as the test body.
  ConfigEnvGuard env_;
};

// The deployment is internal only when both the config file and the deployment id are present and
// neither the API key nor the host is. Presence is what counts, not content: an empty value counts
// as set, and a value that is not UTF-8 counts as unset. For example, the sixth case has a
// non-UTF-8 host and is internal, while the last case has a non-UTF-8 config file and is not.
TEST_F(ConfigSchemaTest, DeploymentModeFromTheFourVariables) {
  struct Case {
    std::optional<std::string> config_file, deployment_id, api_key, tazel_host;
    bool internal;
  };
  const std::string not_utf8 = "\xff\xfe";
  const std::vector<Case> cases = {
      {"/etc/d.json", "dep", std::nullopt, std::nullopt, true},
      {std::nullopt, "dep", std::nullopt, std::nullopt, false},
      {"/etc/d.json", std::nullopt, std::nullopt, std::nullopt, false},
      {"/etc/d.json", "dep", "", std::nullopt, false},         // an empty key counts as set
      {"/etc/d.json", "dep", std::nullopt, "https://h", false},
      {"/etc/d.json", "dep", std::nullopt, not_utf8, true},    // not UTF-8 counts as unset
      {"", "dep", std::nullopt, std::nullopt, true},           // empty counts as set
      {not_utf8, "dep", std::nullopt, std::nullopt, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // All four variables are written in every case, and nullopt unsets one, so no value carries
    // over from the previous case.
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {"VYR_CONFIG_FILE", &c.config_file},
        {"VYR_DEPLOYMENT_ID", &c.deployment_id},
        {"VYR_API_KEY", &c.api_key},
        {"VYR_TAZEL_HOST", &c.tazel_host}};
    for (const auto& [name, value] : vars) {
      if (*value) {
        ConfigEnvGuard::set(name, **value);
      } else {
        ConfigEnvGuard::unset(name);
      }
    }
    EXPECT_EQ(is_internal_deployment(), c.internal) << "case " << i;
  }
}

// The counts are per mode. Internal mode has one row more (184 against 183), and that row is a
// string. It also has three more rows without an environment variable and four more rows that
// accept an empty value. In each mode the four kinds add up to the row count: 60+63+53+7 = 183.
TEST_F(ConfigSchemaTest, RowCountsByModeAndKind) {
  struct Expect {
    std::size_t rows, strings, numbers, booleans, arrays, without_env, empty_ok;
  };
  const std::pair<ConfigSchema, Expect> modes[] = {
      {external_schema(), {183, 60, 63, 53, 7, 13, 57}},
      {internal_schema(), {184, 61, 63, 53, 7, 16, 61}},
  };
  for (const auto& [schema, e] : modes) {
    SCOPED_TRACE(schema.size());
    EXPECT_EQ(schema.size(), e.rows);
    std::map<Kind, std::size_t> kinds;
    std::size_t without_env = 0, empty_ok = 0;
    for (const auto& row : schema.rows) {
      ++kinds[row.default_value.kind()];
      // The optional converts to true when a variable is present, so !row.env_var adds 1 only for
      // rows without one.
      without_env += !row.env_var;
      empty_ok += row.empty_ok;
    }
    EXPECT_EQ(kinds[Kind::String], e.strings);
    EXPECT_EQ(kinds[Kind::Number], e.numbers);
    EXPECT_EQ(kinds[Kind::Boolean], e.booleans);
    EXPECT_EQ(kinds[Kind::Array], e.arrays);
    EXPECT_EQ(without_env, e.without_env);
    EXPECT_EQ(empty_ok, e.empty_ok);
    // Both modes begin and end on the same rows, and the last row defaults to an empty string.
    EXPECT_EQ(schema.rows.front().name, "buffer_size");
    EXPECT_EQ(schema.rows.back().name, "coordinator_neo4j_uri");
    EXPECT_EQ(schema.rows.back().default_value, ConfigDefault::string(""));
  }
}

// The api section starts at index 71 in both modes. External mode lists 17 rows. Internal mode
// swaps the queue, storage and opensearch rows to their _internal forms and adds deployment_id
// after opensearch, giving 18 rows.
TEST_F(ConfigSchemaTest, ApiRowsDifferByModeAndEverythingElseIsShared) {
  const ConfigSchema ext = external_schema();
  const ConfigSchema in = internal_schema();
  // Rows 72 to 93 of the table are the api section.
  EXPECT_EQ(names(ext, 71, 88),
            (std::vector<std::string>{"base_url", "config", "graph_query_internal", "graph_query_external",
                                      "s3_event_queue_external", "api_event_queue_external", "storage_external",
                                      "logs", "opensearch_external", "timeout_secs", "max_retries", "max_pool_size",
                                      "gzip_threshold", "initial_backoff", "backoff_factor", "v2_enable",
                                      "v2_auto_detect"}));
  EXPECT_EQ(names(in, 71, 89),
            (std::vector<std::string>{"base_url", "config", "graph_query_internal", "graph_query_external",
                                      "s3_event_queue_internal", "api_event_queue_internal", "storage_internal",
                                      "logs", "opensearch_internal", "deployment_id", "timeout_secs", "max_retries",
                                      "max_pool_size", "gzip_threshold", "initial_backoff", "backoff_factor",
                                      "v2_enable", "v2_auto_detect"}));

  // Index 72 is the config endpoint row. In external mode it reads a JSON path and
  // TAZEL_API_CONFIG_ENDPOINT. In internal mode it has no JSON path and reads VYR_CONFIG_FILE,
  // while still targeting api.endpoints.config.
  const ConfigEntry& ext_config = ext.rows[72];
  EXPECT_EQ(ext_config.json_config, "vyr_genai_lib.api.endpoints.config");
  EXPECT_EQ(ext_config.env_var, "TAZEL_API_CONFIG_ENDPOINT");
  const ConfigEntry& int_config = in.rows[72];
  EXPECT_EQ(int_config.json_config, "");
  EXPECT_EQ(int_config.env_var, "VYR_CONFIG_FILE");
  EXPECT_EQ(int_config.target, "api.endpoints.config");

  // Indexes 73 and 74 both write api.endpoints.graph_query in both modes and have no variable.
  // Only the _external row has a non-empty default.
  for (const ConfigSchema* schema : {&ext, &in}) {
    const ConfigEntry& internal_form = schema->rows[73];
    const ConfigEntry& external_form = schema->rows[74];
    EXPECT_EQ(internal_form.default_value, ConfigDefault::string(""));
    EXPECT_EQ(external_form.default_value, ConfigDefault::string("/v1/graph/query"));
    EXPECT_EQ(internal_form.target, "api.endpoints.graph_query");
    EXPECT_EQ(external_form.target, "api.endpoints.graph_query");
    EXPECT_FALSE(internal_form.env_var);
    EXPECT_FALSE(external_form.env_var);
  }

  // Outside the api section both modes register the same rows in the same order.
  auto row_key = [](const ConfigEntry& r) {
    // Joins every compared field into one string, with "-" for a missing variable, so any
    // difference shows as a readable string mismatch.
    return std::string(r.name) + "|" + std::string(r.json_config) + "|" + std::string(r.target) + "|" +
           std::string(r.env_var.value_or("-")) + "|" + r.default_value.debug() + "|" + (r.empty_ok ? "y" : "n");
  };
  std::vector<std::string> ext_rest, in_rest;
  // External rows 71 to 85 and internal rows 71 to 86 are skipped, because internal mode has one
  // extra row there. After the skip, external index 86 (v2_enable) lines up with internal index 87
  // (v2_enable).
  for (std::size_t i = 0; i < ext.size(); ++i)
    if (i < 71 || i >= 86) ext_rest.push_back(row_key(ext.rows[i]));
  for (std::size_t i = 0; i < in.size(); ++i)
    if (i < 71 || i >= 87) in_rest.push_back(row_key(in.rows[i]));
  EXPECT_EQ(ext_rest, in_rest);
}

// One name can appear in several sections, one variable can feed several targets, and one JSON
// template, including a {..} placeholder form, can serve several rows. Every list is compared in
// table order.
TEST_F(ConfigSchemaTest, SharedNamesTemplatesAndVariables) {
  const ConfigSchema schema = external_schema();
  // Collects the target of each matching row in table order.
  auto rows_where = [&](auto pred) {
    std::vector<std::string> targets;
    for (const auto& row : schema.rows)
      if (pred(row)) targets.emplace_back(row.target);
    return targets;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(rows_where([](const ConfigEntry& r) { return r.name == "key_bits"; }),
            (V{"chunker.key_bits", "cqf.key_bits"}));
  EXPECT_EQ(rows_where([](const ConfigEntry& r) { return r.name == "max_pool_size"; }),
            (V{"obo.max_pool_size", "api.connection.max_pool_size"}));
  EXPECT_EQ(rows_where([](const ConfigEntry& r) { return r.env_var == "CHUNKER_MAX_BLOCK_SIZE"; }),
            (V{"max_chunk_size", "chunker.max_block_size"}));
  EXPECT_EQ(rows_where([](const ConfigEntry& r) { return r.env_var == "CQF_FILE_SUFFIX"; }),
            (V{"cqf.file_suffix", "api_body.file_suffix", "link_data.file_suffix"}));
  EXPECT_EQ(rows_where([](const ConfigEntry& r) { return r.env_var == "VYR_LOCAL_DATA_DIR"; }),
            (V{"cqf.file_path", "ruva.file_path"}));
  EXPECT_EQ(rows_where([](const ConfigEntry& r) { return r.json_config == "GLOBAL.localPrefix"; }),
            (V{"cqf.file_path", "ruva.file_path", "doc_parser.hf_home"}));
  EXPECT_EQ(rows_where([](const ConfigEntry& r) {
              return r.json_config == "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.database";
            }),
            (V{"graph_builder.neo4j_database_name", "graph_analyzer.neo4j_database"}));

  // The seven MIME lists: Array defaults in their documented order, no variable.
  std::size_t lists = 0;
  // Array defaults occur only in content_typer rows, and none of them has a variable.
  for (const auto& row : schema.rows) {
    if (row.default_value.kind() != Kind::Array) continue;
    ++lists;
    EXPECT_FALSE(row.env_var) << row.name;
    EXPECT_EQ(row.section, "content_typer");
  }
  EXPECT_EQ(lists, 7u);
  const auto string_types = std::find_if(schema.rows.begin(), schema.rows.end(),
                                         [](const ConfigEntry& r) { return r.name == "content_typer_string_types"; });
  ASSERT_NE(string_types, schema.rows.end());
  // The string_types list keeps its element order in the debug form.
  EXPECT_EQ(string_types->default_value.debug(), R"(Array(["text/plain", "text/csv"]))");

  const auto token = std::find_if(schema.rows.begin(), schema.rows.end(),
                                  [](const ConfigEntry& r) { return r.name == "global_token"; });
  ASSERT_NE(token, schema.rows.end());
  // The token default is compared as exact UTF-8 bytes.
  EXPECT_EQ(token->default_value.as_string(), "\xE2\x8B\x8A\xE2\x8B\x89");
}

// Every number gets a decimal form: whole values get ".0", as in 16777216 and 0. Very large and
// very small values use an exponent with no plus sign or padding, as in 1e16 and 1e-5. Strings
// escape quote and backslash.
TEST_F(ConfigSchemaTest, DefaultDebugNotation) {
  const std::pair<ConfigDefault, std::string> cases[] = {
      {ConfigDefault::number(16777216), "Number(16777216.0)"},
      {ConfigDefault::number(0.48), "Number(0.48)"},
      {ConfigDefault::number(1e16), "Number(1e16)"},
      {ConfigDefault::number(1e-5), "Number(1e-5)"},
      {ConfigDefault::number(0), "Number(0.0)"},
      {ConfigDefault::boolean(false), "Boolean(false)"},
      {ConfigDefault::string("by_nmers"), R"(String("by_nmers"))"},
      {ConfigDefault::string("a\"b\\c"), R"(String("a\"b\\c"))"},
      {ConfigDefault::array({}), "Array([])"},
      {ConfigDefault::array({"text/plain", "text/csv"}), R"(Array(["text/plain", "text/csv"]))"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.debug(), text);
}

// Every row's target is known: it either reaches a field or, for the targets
// that have none, lands in extra_settings, and nothing else does.
TEST_F(ConfigSchemaTest, EveryTargetReachesAFieldOrExtraSettings) {
  // The targets that have no typed field in LoadedConfig, counted once even when both modes
  // register them.
  const std::set<std::string> expected_extra = {
      "intersector.include_regions",
      "metadata_enrichment.enable_processor", "metadata_enrichment.api_endpoint", "metadata_enrichment.api_key",
      "metadata_enrichment.request_timeout_seconds", "metadata_enrichment.max_concurrent_requests",
      "metadata_enrichment.batch_size", "metadata_enrichment.enable_caching", "metadata_enrichment.cache_ttl_seconds",
      "metadata_enrichment.max_cache_size", "metadata_enrichment.worker_threads", "metadata_enrichment.debug",
      "metadata_enrichment.min_confidence_threshold", "metadata_enrichment.max_retry_attempts",
      "metadata_enrichment.retry_backoff_ms", "metadata_enrichment.fail_on_enrichment_error",
      "metadata_enrichment.output_directory", "metadata_enrichment.temp_directory",
      "v2_pipeline.enable", "v2_pipeline.auto_detect", "v2_pipeline.threshold_bytes", "v2_pipeline.force",
      "v2_pipeline.compatibility_mode", "v2_pipeline.debug",
      "object_sources.default_prefix", "s3_scanner.file_prefix",
      "event_mapper.max_batch_size", "event_mapper.validation_strict", "event_mapper.generate_r_id",
      "event_mapper.debug", "event_mapper_2.debug", "event_mapper_3.output_format", "event_mapper_3.csv_delimiter",
      "event_mapper_3.neo4j_compliance", "event_mapper_3.output_dir",
      "version_tracker.max_versions_per_object", "version_tracker.prune_old_versions",
      "version_tracker.track_checksums", "version_tracker.debug",
      "link_data.workspace_dir", "link_data.builds_dir", "link_data.current_dir", "link_data.max_build_versions",
      "link_data.min_retention_hours",
      "graph_builder.enable_processor", "graph_builder.csv_output_dir", "graph_builder.node_id_space",
      "graph_builder.batch_size", "graph_builder.enable_compression", "graph_builder.neo4j_database_name",
      "graph_builder.neo4j_home", "graph_builder.debug",
      "graph_analyzer.enable_processor", "graph_analyzer.neo4j_uri", "graph_analyzer.neo4j_user",
      "graph_analyzer.neo4j_password", "graph_analyzer.neo4j_database", "graph_analyzer.connection_pool_size",
      "graph_analyzer.query_timeout_secs", "graph_analyzer.enable_auth_analysis",
      "graph_analyzer.enable_data_flow_analysis", "graph_analyzer.max_path_length", "graph_analyzer.debug",
      "graph_analyzer.edge_retention_policy", "graph_analyzer.edge_archive_ttl_days",
      "coordinator.dedup_ttl_seconds", "coordinator.enrichment_timeout_seconds", "coordinator.consumer_batch_size",
      "coordinator.consumer_poll_timeout_ms", "coordinator.opensearch_endpoint",
      "coordinator.opensearch_index_prefix", "coordinator.opensearch_bulk_size", "coordinator.neo4j_uri"};

  // Every trial starts from a fresh copy of this default configuration.
  const LoadedConfig base = default_loaded_config();

  std::set<std::string> landed_in_extra;
  for (const ConfigSchema& schema : {external_schema(), internal_schema()}) {
    for (const auto& row : schema.rows) {
      const std::string target(row.target);
      // Values of the row's kind that differ from every built-in default.
      std::vector<nlohmann::json> values;
      // Booleans try both values, so one of them always differs from the default. Strings try two,
      // the second being a text parse_redaction_strategy accepts, so a strategy field can also
      // change.
      switch (row.default_value.kind()) {
        case Kind::String: values = {"zz-test", "by_values"}; break;
        case Kind::Number: values = {7777}; break;
        case Kind::Boolean: values = {true, false}; break;
        case Kind::Array: values = {nlohmann::json::array({"x/y"})}; break;
      }
      bool field_changed = false;
      for (const auto& value : values) {
        LoadedConfig config = base;
        apply_config_value(config, target, value);
        // A value in extra_settings must be stored as given. It is then erased, so the comparison
        // with base sees only changes to typed fields.
        if (config.extra_settings.contains(target)) {
          landed_in_extra.insert(target);
          EXPECT_EQ(config.extra_settings.at(target), value) << target;
          config.extra_settings.erase(target);
        }
        // A target counts as reaching a field if any of its trial values changes the config.
        field_changed |= config != base;
      }
      // The only chunker type is AE, so no value changes it.
      if (target == "chunker.chunker_type") continue;
      // Exactly one of the two must hold: the target changed a field, or it is expected in
      // extra_settings.
      EXPECT_NE(field_changed, expected_extra.contains(target)) << target;
    }
  }
  // Also the reverse direction: every expected extra target did land in extra_settings in at least
  // one mode.
  EXPECT_EQ(landed_in_extra, expected_extra);
}

}  // namespace
}  // namespace dodidod::streaming_core::config
