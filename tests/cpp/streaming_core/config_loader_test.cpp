#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base_utils/log_capture.hpp"
#include "config_env_guard.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/config/loader.hpp"

namespace dodidod::streaming_core::config {
namespace {

namespace log = base_utils::log;
using nlohmann::json;
using testing::ConfigEnvGuard;

constexpr const char* kTarget = "dodidod::config";
constexpr const char* kLoaderModule = "streaming_core::config::loader";

ConfigSchema schema_now() {
  ConfigSchema schema;
  build_config_schema(schema);
  return schema;
}

std::vector<log::CapturedRecord> loader_records(const log::CaptureSink& sink) {
  std::vector<log::CapturedRecord> out;
  for (auto& r : sink.records())
    if (r.module_path == kLoaderModule) out.push_back(r);
  return out;
}

class ConfigLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { sink_ = &log::capture(); }

  LoadedConfig load_ok(const json& deployment) {
    auto loaded = load_config(schema_now(), deployment);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().display());
    return loaded ? *loaded : LoadedConfig{};
  }

  ConfigEnvGuard env_;
  log::CaptureSink* sink_ = nullptr;
};

TEST_F(ConfigLoaderTest, EmptyDocumentAndCleanEnvironmentGiveTheBuiltInDefaults) {
  const ConfigSchema schema = schema_now();
  sink_->clear();
  auto loaded = load_config(schema, json::object());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, default_loaded_config());
  EXPECT_EQ(loaded->chunker.max_block_size, 192u);
  EXPECT_EQ(loaded->chunker.avg_block_size, 128u);
  EXPECT_EQ(loaded->cqf.key_bits, 32u);
  EXPECT_EQ(loaded->cqf.log2_slots, 12u);
  EXPECT_FALSE(loaded->api.base_url);

  std::size_t required = 0;
  for (const auto& row : schema.rows) required += !row.empty_ok;
  std::size_t not_found = 0;
  for (const auto& r : loader_records(*sink_))
    if (r.level == log::Level::Debug && r.message.starts_with("Configuration key '")) ++not_found;
  EXPECT_EQ(not_found, required);
  EXPECT_TRUE(sink_->contains(
      kTarget, "Configuration key 'buffer_size' (resolved from 'buffer_size') not found in JSON for target 'buffer_size'"));
}

TEST_F(ConfigLoaderTest, DocumentMustBeAnObject) {
  for (const json& doc : {json::array({1}), json("x"), json(nullptr), json(3)}) {
    auto loaded = load_config(schema_now(), doc);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), "Configuration error: Expected a JSON object");
  }
}

TEST_F(ConfigLoaderTest, FlatteningKeepsLeavesAndArraysWhole) {
  const json doc = json::parse(R"({
    "a": {"b": {"c": 1}, "list": [{"x": 1}, 2], "empty": {}, "n": null},
    "a.b": {"c": 2},
    "top": "t"
  })");
  auto flat = json_object_to_map(doc);
  ASSERT_TRUE(flat);
  // "a" sorts before "a.b", so the member whose name holds a dot is stored last.
  EXPECT_EQ(*flat, (FlatConfig{{"a.b.c", 2},
                               {"a.list", json::parse(R"([{"x": 1}, 2])")},
                               {"a.n", nullptr},
                               {"top", "t"}}));
  EXPECT_FALSE(json_object_to_map(json::array()));

  // Deep nesting is walked without recursion.
  json deep = 1;
  for (int i = 0; i < 20000; ++i) deep = json{{"k", std::move(deep)}};
  auto deep_flat = json_object_to_map(deep);
  ASSERT_TRUE(deep_flat);
  EXPECT_EQ(deep_flat->size(), 1u);
}

TEST_F(ConfigLoaderTest, TemplateResolution) {
  const FlatConfig flat = {
      {"Dependencies.postgres-db.useTarget", "primary"},
      {"Dependencies.neo4j.UseTarget", "main"},
      {"Dependencies.seven.useTarget", 7},
      {"Dependencies.blank.useTarget", ""},
      {"Dependencies.nothing.useTarget", nullptr},
      {"Dependencies.Folded.USETARGET", json::array({"a"})},
      {"a{b", "nested"},
  };
  struct Case {
    std::string json_config;
    std::string expected;  // the resolved path, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"Dependencies.postgres-db.targets.{Dependencies.postgres-db.useTarget}.host",
       "Dependencies.postgres-db.targets.primary.host", true},
      {"Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.url", "Dependencies.neo4j.targets.main.url", true},
      {"x.{ Dependencies.postgres-db.useTarget }", "x.primary", true},
      {"plain}text", "plain}text", true},
      {"{a{b}", "nested", true},
      {"{Dependencies.seven.useTarget}", "Template 'Dependencies.seven.useTarget' resolved to non-string or empty value: Number(7)", false},
      {"{Dependencies.blank.useTarget}", R"(Template 'Dependencies.blank.useTarget' resolved to non-string or empty value: String(""))", false},
      {"{Dependencies.nothing.useTarget}", "Template 'Dependencies.nothing.useTarget' resolved to non-string or empty value: Null", false},
      {"{Dependencies.folded.useTarget}",
       R"(Template 'Dependencies.folded.useTarget' (case-insensitive) resolved to non-string or empty value: Array [String("a")])",
       false},
      {"{Dependencies.missing.useTarget}.host", "Template key 'Dependencies.missing.useTarget' not found in flattened JSON", false},
      {"Dependencies.{Dependencies.postgres-db.useTarget", "Unclosed '{' in json_config template", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_config);
    auto resolved = resolve_config_template(c.json_config, flat);
    ASSERT_EQ(resolved.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *resolved : resolved.error(), c.expected);
  }
}

TEST_F(ConfigLoaderTest, UnresolvableTemplateIsWarnedAndLookedUpAsWritten) {
  const json doc = json::parse(R"({"Dependencies": {"postgres-db": {"useTarget": 7,
      "targets": {"7": {"host": "127.0.0.1"}}}}})");
  const LoadedConfig loaded = load_ok(doc);
  EXPECT_FALSE(loaded.obo.postgres_host);
  const std::string tpl = "Dependencies.postgres-db.targets.{Dependencies.postgres-db.useTarget}.host";
  EXPECT_TRUE(sink_->contains(kTarget, "json_config template resolution failed for '" + tpl +
                                           "': Template 'Dependencies.postgres-db.useTarget' resolved to non-string "
                                           "or empty value: Number(7) (target 'obo.postgres_host')"));
  EXPECT_TRUE(sink_->contains(kTarget, "Configuration key '" + tpl + "' (resolved from '" + tpl +
                                           "') not found in JSON for target 'obo.postgres_host'"));
}

TEST_F(ConfigLoaderTest, PathLookupIsExactAndEmptyValuesAreWarnedButApplied) {
  const json doc = json::parse(R"({"dezav": {"maxchunksize": 4096}, "buffer_size": null,
      "DEZAV": {"chunkerType": "  ", "debugCqf": null}})");
  const LoadedConfig loaded = load_ok(doc);
  EXPECT_EQ(loaded.chunker.max_block_size, 192u);
  EXPECT_EQ(loaded.buffer_size, 16777216u);
  const auto warnings = sink_->messages(kTarget, log::Level::Warn);
  auto has = [&](const std::string& text) { return std::find(warnings.begin(), warnings.end(), text) != warnings.end(); };
  EXPECT_TRUE(has("Configuration 'buffer_size' (resolved from 'buffer_size', target 'buffer_size') is empty/null but "
                  "'empty_ok' is false"));
  EXPECT_TRUE(has("Configuration 'DEZAV.chunkerType' (resolved from 'DEZAV.chunkerType', target "
                  "'chunker.chunker_type') is empty/null but 'empty_ok' is false"));
  // The blank chunker type was applied all the same: it is no known type.
  EXPECT_TRUE(has("Unknown chunker type '  ', using default AE chunker"));
  // DEZAV.debugCqf may be empty.
  for (const auto& w : warnings) EXPECT_EQ(w.find("debugCqf"), std::string::npos) << w;
  // The members under the wrong spelling are kept as leftovers.
  EXPECT_EQ(loaded.extra_settings.at("dezav.maxchunksize"), 4096);
}

const char* const kExternalDocument = R"({
  "tazel_host": "https://127.0.0.1:8443",
  "buffer_size": 8388608,
  "debug_mode": true,
  "GLOBAL": {
    "minObjSize": 32, "localPrefix": "/var/lib/vyr", "token": "~", "objVersSeperator": "@",
    "redactionStrategy": "by_values", "extraFlag": "kept",
    "filenameSuffixes": {"index": ".idx", "body": ".bdy", "index_b": ".ib", "index_k": ".ik",
                         "index_rb": ".rb", "index_rk": ".rk", "hashes": ".hs"},
    "struct_types": ["application/json", 5], "pipelineMode": {"docParserProfile": "pymupdf"}
  },
  "DEZAV": {
    "maxBlockSize": 8192, "chunkerType": "AE", "maxChunkSize": 256, "minChunkSize": 32, "avgChunkSize": 96,
    "skipWhitespace": true, "keyBits": 64, "aeWindow": 48, "valueBits": 10, "log2Slots": 16,
    "debugCqf": true, "autoResize": false, "includeChunkSize": true, "enterSha256nmers": true
  },
  "vyr_genai_lib": {
    "processPipeline": {"pushCQF": true, "enableMORVA": true, "enableJSON": false, "parseNested": false,
                        "enableOBO": true},
    "maxBodyLen": 1048576, "maxWaitSecs": 60, "pollSecs": 2, "maxPoolSize": 20, "gzipThreshold": 100,
    "transformer": {"cosineThreshold": 0.5, "jaccardThreshold": 0.2, "appendMetadata": true},
    "api": {
      "endpoints": {"config": "/v2/config", "graph_query": "/v2/graph", "s3_event_queue": "/v2/q/s3",
                    "api_event_queue": "/v2/q/api", "storage": "/v2/storage", "logs": "/v2/logs",
                    "opensearch": "/v2/search"},
      "connection": {"timeout_secs": 30, "max_retries": 3, "max_pool_size": 4, "gzip_threshold": 2048,
                     "initial_backoff": 0.5, "backoff_factor": 2}
    },
    "v2Pipeline": {"enable": true}
  },
  "API_Tap": {"filePrefix": "ATP2"},
  "Dependencies": {
    "postgres-db": {
      "useTarget": "primary",
      "targets": {"primary": {"host": "127.0.0.1", "port": 6543, "accessKey": "obo_user", "secretKey": "pg-secret-1"},
                  "replica": {"host": "127.0.0.2"}},
      "tables": {"oboDatabaseName": "obo_prod"}
    },
    "shared-storage": {"useTarget": "S3", "prefix": "pfx",
                       "targets": {"S3": {"vyrBucket": "bucket-1", "host_full": "http://127.0.0.1:9000"}}},
    "neo4j": {"UseTarget": "main",
              "targets": {"main": {"url": "bolt://127.0.0.1:7687", "database": "graphdb", "secretKey": "neo-secret"}}}
  },
  "linkData": {"numThreads": 8, "scale": 500},
  "ContentTyper": {"maxUnwrapIterations": 3},
  "DocParser": {"generateFullTextWithTitles": false},
  "coordinator": {"dedupTtlSeconds": 60},
  "recordProcessor": {"defaultBuildNumber": -2},
  "metadataEnrichment": {"apiKey": "me-secret"}
})";

TEST_F(ConfigLoaderTest, ExternalDeploymentDocumentLandsEveryValue) {
  const LoadedConfig loaded = load_ok(json::parse(kExternalDocument));

  LoadedConfig e = default_loaded_config();
  e.api.base_url = "https://127.0.0.1:8443";
  e.buffer_size = 8388608;
  e.debug_mode = true;
  e.min_object_length = e.chunker.min_object_length = e.json.min_object_length = 32;
  e.cqf.file_path = e.ruva.file_path = "/var/lib/vyr";
  e.doc_parser->hf_home = "/var/lib/vyr/huggingface";
  e.global->token = "~";
  e.global->obj_vers_separator = "@";
  e.global->redaction_strategy = RedactionStrategy::by_values();
  e.cqf.file_suffix = ".idx";
  e.link_data->file_suffix = ".idx";
  e.cqf.api_body_suffix = ".bdy";
  e.global->filename_suffixes = {".ib", ".ik", ".rb", ".rk", ".hs"};
  e.content_typer.struct_types = std::vector<std::string>{"application/json"};
  e.doc_parser->parser_profile = "pymupdf";
  e.max_chunk_size = 8192;
  e.chunker.max_block_size = 256;
  e.chunker.min_block_size = 32;
  e.chunker.avg_block_size = 96;
  e.chunker.no_skip_whitespace = false;
  e.chunker.key_bits = 64;
  e.cqf.key_bits = 64;
  e.chunker.ae_window = 48;
  e.cqf.value_bits = 10;
  e.cqf.log2_slots = 16;
  e.cqf.debug = true;
  e.cqf.auto_resize_cqf = false;
  e.sha256.include_chunk_size = true;
  e.sha256.skip_sha_list = false;
  e.cqf.push_cqf = true;
  e.cqf.enable_morva = true;
  e.json.enable_json = false;
  e.json.parse_nested = false;
  e.obo.enable_obo = true;
  e.json.max_buffer_size = 1048576;
  e.obo.max_wait_seconds = 60;
  e.obo.poll_seconds = 2;
  e.obo.max_pool_size = 20;
  e.obo.gzip_threshold = 256;
  e.transformer.cos_similarity_threshold = 0.5;
  e.transformer.jaccard_threshold = 0.2;
  e.transformer.append_metadata = true;
  e.api.endpoints = {"/v2/config", "/v2/graph", "/v2/q/s3", "/v2/q/api", "/v2/storage", "/v2/logs", "/v2/search"};
  e.api.connection = {30, 3, 4, 2048, 0.5, 2.0};
  e.cqf.api_body_prefix = "ATP2";
  e.obo.postgres_host = "127.0.0.1";
  e.obo.postgres_port = "6543";
  e.obo.postgres_user = "obo_user";
  e.obo.postgres_password = "pg-secret-1";
  e.obo.postgres_database = "obo_prod";
  e.global->shared_bucket = "bucket-1";
  e.link_data->num_threads = 8;
  e.link_data->scale = 500.0;
  e.content_typer.max_unwrap_iterations = 3;
  e.doc_parser->generate_full_text_with_titles = false;
  e.record_processor.default_build_number = -2;
  e.extra_settings = {
      // targets without a field of their own
      {"v2_pipeline.enable", true},
      {"object_sources.default_prefix", "pfx"},
      {"graph_builder.neo4j_database_name", "graphdb"},
      {"graph_analyzer.neo4j_database", "graphdb"},
      {"graph_analyzer.neo4j_uri", "bolt://127.0.0.1:7687"},
      {"graph_analyzer.neo4j_password", "neo-secret"},
      {"coordinator.dedup_ttl_seconds", 60},
      {"metadata_enrichment.api_key", "me-secret"},
      // members no template names as written, resolved paths included
      {"GLOBAL.extraFlag", "kept"},
      {"Dependencies.postgres-db.useTarget", "primary"},
      {"Dependencies.postgres-db.targets.primary.host", "127.0.0.1"},
      {"Dependencies.postgres-db.targets.primary.port", 6543},
      {"Dependencies.postgres-db.targets.primary.accessKey", "obo_user"},
      {"Dependencies.postgres-db.targets.primary.secretKey", "pg-secret-1"},
      {"Dependencies.postgres-db.targets.replica.host", "127.0.0.2"},
      {"Dependencies.shared-storage.useTarget", "S3"},
      {"Dependencies.shared-storage.targets.S3.vyrBucket", "bucket-1"},
      {"Dependencies.shared-storage.targets.S3.host_full", "http://127.0.0.1:9000"},
      {"Dependencies.neo4j.UseTarget", "main"},
      {"Dependencies.neo4j.targets.main.url", "bolt://127.0.0.1:7687"},
      {"Dependencies.neo4j.targets.main.database", "graphdb"},
      {"Dependencies.neo4j.targets.main.secretKey", "neo-secret"},
  };
  EXPECT_EQ(loaded, e);
  EXPECT_TRUE(sink_->messages(kTarget, log::Level::Warn).empty());
}

TEST_F(ConfigLoaderTest, InternalDeploymentDocumentAndApiAdjustments) {
  ConfigEnvGuard::set("VYR_CONFIG_FILE", "/etc/vyr/deployment.json");
  ConfigEnvGuard::set("VYR_DEPLOYMENT_ID", "dep-7");
  const json doc = json::parse(R"({
    "internal": {"deployment_id": "dep-from-doc", "api": {"endpoints": {"logs": ""}}},
    "vyr_genai_lib": {"api": {"endpoints": {"graph_query": "http://127.0.0.1:7001/graph"}}},
    "Dependencies": {
      "message-queue": {"queues": {"S3eventQueue": "s3-q", "APIshdwQueue": "api-q"}},
      "shared-storage": {"useTarget": "minio",
                         "targets": {"minio": {"host_full": "http://127.0.0.1:9000", "vyrBucket": "b2"}}},
      "elastic-search": {"useTarget": "es", "targets": {"es": "http://127.0.0.1:9200"}},
      "postgres-db": {"useTarget": "local",
                      "targets": {"local": {"host": "127.0.0.1", "port": "5432", "accessKey": "u", "secretKey": "p"}}},
      "neo4j": {"useTarget": "n",
                "targets": {"n": {"url": "bolt://127.0.0.1:7687", "accessKey": "neo4j", "secretKey": "s",
                                  "database": "d", "connectionPoolSize": 5, "queryTimeoutSecs": 60}}}
    }
  })");
  const ConfigSchema schema = schema_now();
  ASSERT_EQ(schema.size(), 184u);
  auto loaded = load_config(schema, doc);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->api.base_url);
  EXPECT_EQ(loaded->api.deployment_id, "dep-7");
  EXPECT_EQ(loaded->api.endpoints,
            (ApiEndpointsConfig{"/etc/vyr/deployment.json", "http://127.0.0.1:7001/graph", "s3-q", "api-q",
                                "http://127.0.0.1:9000", "", "http://127.0.0.1:9200"}));
  EXPECT_EQ(loaded->global->shared_bucket, "b2");
  EXPECT_EQ(loaded->obo.postgres_host, "127.0.0.1");
  EXPECT_TRUE(sink_->contains(
      kTarget, "Configuration key '' (resolved from '') not found in JSON for target 'api.endpoints.config'"));
  for (const auto& w : sink_->messages(kTarget, log::Level::Warn)) ADD_FAILURE() << w;
}

TEST_F(ConfigLoaderTest, ApiAdjustmentsByDeploymentMode) {
  // With no rows only the adjustments act.
  const std::span<const ConfigEntry> no_rows;
  ConfigEnvGuard::set("VYR_TAZEL_HOST", "https://127.0.0.1:8443");
  auto external = load_config(no_rows, json::object());
  ASSERT_TRUE(external);
  EXPECT_EQ(external->api.base_url, "https://127.0.0.1:8443");

  ConfigEnvGuard::set("VYR_TAZEL_HOST", "");
  auto empty_host = load_config(no_rows, json::object());
  ASSERT_TRUE(empty_host);
  EXPECT_FALSE(empty_host->api.base_url);

  ConfigEnvGuard::unset("VYR_TAZEL_HOST");
  ConfigEnvGuard::set("VYR_CONFIG_FILE", "");
  ConfigEnvGuard::set("VYR_DEPLOYMENT_ID", "dep-9");
  auto internal = load_config(no_rows, json::object());
  ASSERT_TRUE(internal);
  EXPECT_FALSE(internal->api.base_url);
  EXPECT_EQ(internal->api.deployment_id, "dep-9");
  EXPECT_EQ(internal->api.endpoints.config, "");

  // A base URL from the document keeps the internal values out.
  const ConfigEntry base_url_row[] = {{ConfigDefault::string(""), "base_url", "tazel_host", "api.base_url", "", "api",
                                       std::nullopt, true}};
  auto with_host = load_config(base_url_row, json{{"tazel_host", "https://127.0.0.1:9443"}});
  ASSERT_TRUE(with_host);
  EXPECT_EQ(with_host->api.base_url, "https://127.0.0.1:9443");
  EXPECT_FALSE(with_host->api.deployment_id);
  EXPECT_EQ(with_host->api.endpoints.config, "/v1/config");
}

// One environment override per case, on an empty document.
TEST_F(ConfigLoaderTest, EnvironmentOverrides) {
  struct Case {
    const char* var;
    std::string value;
    std::function<json(const LoadedConfig&)> field;
    json expected;
  };
  const auto debug_mode = [](const LoadedConfig& c) { return json(c.debug_mode.value()); };
  const std::vector<Case> cases = {
      {"DEBUG_MODE", "True", debug_mode, true},
      {"DEBUG_MODE", "1", debug_mode, true},
      {"DEBUG_MODE", "yes", debug_mode, false},
      {"DEBUG_MODE", "0", debug_mode, false},
      {"DEBUG_MODE", " true", debug_mode, false},
      {"DEBUG_MODE", "", debug_mode, false},
      {"ENABLE_OBO", "TRUE", [](const LoadedConfig& c) { return json(c.obo.enable_obo.value()); }, true},
      {"CHUNKER_SKIP_WHITESPACE", "true",
       [](const LoadedConfig& c) { return json(c.chunker.no_skip_whitespace.value()); }, false},
      {"SHA256_SKIP_SHA_LIST", "true", [](const LoadedConfig& c) { return json(c.sha256.skip_sha_list.value()); },
       false},
      {"BUFFER_SIZE", "1048576", [](const LoadedConfig& c) { return json(c.buffer_size.value()); }, 1048576},
      {"BUFFER_SIZE", "1e3", [](const LoadedConfig& c) { return json(c.buffer_size.value()); }, 1000},
      {"BUFFER_SIZE", "+12.5", [](const LoadedConfig& c) { return json(c.buffer_size.value()); }, 12},
      {"BUFFER_SIZE", "inf", [](const LoadedConfig& c) { return json(c.buffer_size.value()); }, 16777216},
      {"CHUNKER_MAX_BLOCK_SIZE", "8192",
       [](const LoadedConfig& c) { return json{c.max_chunk_size.value(), c.chunker.max_block_size.value()}; },
       json{8192, 8192}},
      // Integer settings take an integral number from the environment.
      {"CQF_KEY_BITS", "64",
       [](const LoadedConfig& c) { return json{c.chunker.key_bits.value(), c.cqf.key_bits.value()}; },
       json{64, 64}},
      {"CQF_LOG2_SLOTS", "20", [](const LoadedConfig& c) { return json(c.cqf.log2_slots.value()); }, 20},
      {"OBO_MAX_WAIT_SECONDS", "45", [](const LoadedConfig& c) { return json(c.obo.max_wait_seconds.value()); }, 45},
      {"OBO_MAX_WAIT_SECONDS", "45.5", [](const LoadedConfig& c) { return json(c.obo.max_wait_seconds.value()); }, 30},
      {"TAZEL_API_TIMEOUT_SECS", "3", [](const LoadedConfig& c) { return json(c.api.connection.timeout_secs); }, 3},
      {"TAZEL_API_GZIP_THRESHOLD", "64", [](const LoadedConfig& c) { return json(c.api.connection.gzip_threshold); },
       256},
      {"LINK_DATA_NUM_THREADS", "-2", [](const LoadedConfig& c) { return json(c.link_data->num_threads.value()); }, -2},
      {"RECORD_PROCESSOR_BUILD_NUMBER", "7",
       [](const LoadedConfig& c) { return json(c.record_processor.default_build_number.value()); }, 7},
      {"RESULT_JACCARD_THRESHOLD", "0.25",
       [](const LoadedConfig& c) { return json(c.transformer.jaccard_threshold.value()); }, 0.25},
      {"VYR_POSTGRES_PORT", "6543", [](const LoadedConfig& c) { return json(c.obo.postgres_port.value()); }, "6543"},
      {"VYR_LOCAL_DATA_DIR", "",
       [](const LoadedConfig& c) { return json{c.cqf.file_path.value(), c.ruva.file_path.value()}; }, json{"", ""}},
      {"HF_HOME", "/models", [](const LoadedConfig& c) { return json(c.doc_parser->hf_home.value()); },
       "/models/huggingface"},
      {"VYR_REDACTION_STRATEGY", "by_values",
       [](const LoadedConfig& c) { return json(c.global->redaction_strategy->display()); }, "by_values"},
      // Keys without a field keep the parsed value, numbers as floats.
      {"INTERSECTOR_INCLUDE_REGIONS", "1",
       [](const LoadedConfig& c) { return c.extra_settings.at("intersector.include_regions"); }, true},
      {"V2_PIPELINE_THRESHOLD_BYTES", "2048",
       [](const LoadedConfig& c) { return c.extra_settings.at("v2_pipeline.threshold_bytes"); }, 2048.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    ConfigEnvGuard::set(c.var, c.value);
    auto loaded = load_config(schema_now(), json::object());
    ConfigEnvGuard::unset(c.var);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(c.field(*loaded), c.expected);
  }
  // The stored float is a float, not an integer.
  ConfigEnvGuard::set("V2_PIPELINE_THRESHOLD_BYTES", "2048");
  auto loaded = load_config(schema_now(), json::object());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->extra_settings.at("v2_pipeline.threshold_bytes").is_number_float());
}

TEST_F(ConfigLoaderTest, EnvironmentOverrideLogLines) {
  ConfigEnvGuard::set("BUFFER_SIZE", "1024");
  ConfigEnvGuard::set("GRAPH_BUILDER_NEO4J_HOME", "/opt/\"neo\"");
  load_ok(json::object());
  EXPECT_TRUE(sink_->contains(kTarget, "Env override: BUFFER_SIZE = '1024' (target: 'buffer_size', default: "
                                       "Number(16777216.0))"));
  EXPECT_TRUE(sink_->contains(kTarget, "Env override parsed: BUFFER_SIZE -> Number(1024.0)"));
  EXPECT_TRUE(sink_->contains(kTarget, R"(Env override: GRAPH_BUILDER_NEO4J_HOME = '/opt/"neo"' (target: 'graph_builder.neo4j_home', default: String("/var/lib/neo4j")))"));
  EXPECT_TRUE(sink_->contains(kTarget, R"(Env override parsed: GRAPH_BUILDER_NEO4J_HOME -> String("/opt/\"neo\""))"));
}

TEST_F(ConfigLoaderTest, ArrayOverridesSplitAtCommas) {
  // No registered row takes a list from the environment; a row of our own does.
  const ConfigEntry rows[] = {{ConfigDefault::array({"text/plain"}), "list", "", "content_typer.string_types", "",
                               "content_typer", "DODIDOD_TEST_LIST", true}};
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a, b,,c", {"a", "b", "", "c"}},
      {"", {""}},
      {" text/csv ", {"text/csv"}},
  };
  for (const auto& [value, expected] : cases) {
    ConfigEnvGuard::set("DODIDOD_TEST_LIST", value);
    sink_->clear();
    auto loaded = load_config(rows, json::object());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->content_typer.string_types, expected);
  }
  EXPECT_TRUE(sink_->contains(kTarget, R"(Env override parsed: DODIDOD_TEST_LIST -> Array(["text/csv"]))"));
}

TEST_F(ConfigLoaderTest, NumberParseErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "invalid float literal"},
      {"", "cannot parse float from empty string"},
      {" 5", "invalid float literal"},
      {"5 ", "invalid float literal"},
      {"0x10", "invalid float literal"},
      {"1,5", "invalid float literal"},
      {"+-5", "invalid float literal"},
      {"-", "invalid float literal"},
      {"1e", "invalid float literal"},
      {"nan(1)", "invalid float literal"},
      {"infinit", "invalid float literal"},
  };
  for (const auto& [value, reason] : cases) {
    SCOPED_TRACE(value);
    ConfigEnvGuard::set("BUFFER_SIZE", value);
    auto loaded = load_config(schema_now(), json::object());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), InitError::Kind::Configuration);
    // The variable is named; its value is the caller's to look at.
    EXPECT_EQ(loaded.error().display(),
              "Configuration error: Failed to parse number from environment variable 'BUFFER_SIZE': " + reason);
  }
  // The first failing variable in row order is reported.
  ConfigEnvGuard::set("BUFFER_SIZE", "first");
  ConfigEnvGuard::set("CHUNKER_AE_WINDOW", "second");
  auto loaded = load_config(schema_now(), json::object());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "Failed to parse number from environment variable 'BUFFER_SIZE': invalid float literal");

  // Accepted spellings.
  ConfigEnvGuard::unset("CHUNKER_AE_WINDOW");
  for (const char* ok : {"-0", ".5", "5.", "1E2", "-inf", "Infinity", "NaN", "1e400"}) {
    ConfigEnvGuard::set("BUFFER_SIZE", ok);
    EXPECT_TRUE(load_config(schema_now(), json::object())) << ok;
  }
}

TEST_F(ConfigLoaderTest, CqfValidation) {
  struct Case {
    json dezav;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{{"keyBits", 48}}, "CQF configuration validation failed: CQF key_bits must be exactly 32 or 64, got 48"},
      {{{"keyBits", 48}, {"log2Slots", 10}},
       "CQF configuration validation failed: CQF key_bits must be exactly 32 or 64, got 48"},
      {{{"log2Slots", 10}}, "CQF configuration validation failed: CQF log2_slots must be at least 11, got 10"},
      {{{"log2Slots", 11}}, std::nullopt},
      {{{"keyBits", 64}}, std::nullopt},
      {{{"keyBits", 32}, {"log2Slots", 30}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dezav.dump());
    auto loaded = load_config(schema_now(), json{{"DEZAV", c.dezav}});
    ASSERT_EQ(loaded.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(loaded.error().display(), "Configuration error: " + *c.error);
    }
  }
  ConfigEnvGuard::set("CQF_LOG2_SLOTS", "8");
  auto from_env = load_config(schema_now(), json::object());
  ASSERT_FALSE(from_env);
  EXPECT_EQ(from_env.error().message(), "CQF configuration validation failed: CQF log2_slots must be at least 11, got 8");
}

TEST_F(ConfigLoaderTest, OboEnabledWithoutHostIsWarnedOnly) {
  const std::string warning =
      "OBO is enabled but postgres_host is missing in configuration. OBO decisions will go on without the "
      "database.";
  const LoadedConfig loaded = load_ok(json::parse(R"({"vyr_genai_lib": {"processPipeline": {"enableOBO": true}}})"));
  EXPECT_EQ(loaded.obo.enable_obo, true);
  EXPECT_TRUE(sink_->contains(kTarget, warning));

  sink_->clear();
  ConfigEnvGuard::set("POSTGRES_HOST", "127.0.0.1");
  const LoadedConfig with_host = load_ok(json::parse(R"({"vyr_genai_lib": {"processPipeline": {"enableOBO": true}}})"));
  EXPECT_EQ(with_host.obo.postgres_host, "127.0.0.1");
  EXPECT_FALSE(sink_->contains(kTarget, warning));
}

TEST_F(ConfigLoaderTest, NoLogLineCarriesASecret) {
  const std::vector<std::string> secrets = {"pg-secret-1", "neo-secret",  "me-secret",   "env-pg-pass",
                                            "env-pg-pass-2", "env-me-key", "env-neo-pass", "wobnifle"};
  ConfigEnvGuard::set("VYR_POSTGRES_PASSWORD", "env-pg-pass");
  ConfigEnvGuard::set("POSTGRES_PASSWORD", "env-pg-pass-2");
  ConfigEnvGuard::set("METADATA_ENRICHMENT_API_KEY", "env-me-key");
  ConfigEnvGuard::set("GRAPH_ANALYZER_NEO4J_PASSWORD", "env-neo-pass");
  sink_->clear();
  const LoadedConfig loaded = load_ok(json::parse(kExternalDocument));
  EXPECT_EQ(loaded.obo.postgres_password, "env-pg-pass");
  EXPECT_EQ(loaded.extra_settings.at("metadata_enrichment.api_key"), "env-me-key");

  const auto records = sink_->records();
  ASSERT_FALSE(records.empty());
  for (const auto& r : records)
    for (const auto& secret : secrets) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
  EXPECT_TRUE(sink_->contains(kTarget, R"(Env override: VYR_POSTGRES_PASSWORD = '****' (target: 'obo.postgres_password', default: String("****")))"));
  EXPECT_TRUE(sink_->contains(kTarget, R"(Env override parsed: VYR_POSTGRES_PASSWORD -> String("****"))"));
  EXPECT_TRUE(sink_->contains(kTarget, R"(Env override: METADATA_ENRICHMENT_API_KEY = '****' (target: 'metadata_enrichment.api_key', default: String("****")))"));
}

TEST_F(ConfigLoaderTest, OverrideLinesMaskUrlCredentialsAndShowTheSeparator) {
  ConfigEnvGuard::set("GRAPH_ANALYZER_NEO4J_URI", "bolt://neo:url-pass@127.0.0.1:7687/db");
  ConfigEnvGuard::set("GLOBAL_TOKEN", "::");
  ConfigEnvGuard::set("METADATA_ENRICHMENT_API_ENDPOINT", "http://me@127.0.0.1:8080/?next=a://b:c@d");
  // A host without a scheme, as VYR_TAZEL_HOST is often written.
  ConfigEnvGuard::set("VYR_TAZEL_HOST", "bob:url-pass@h.example:8443");
  sink_->clear();
  const LoadedConfig loaded = load_ok(json::object());
  EXPECT_EQ(loaded.extra_settings.at("graph_analyzer.neo4j_uri"), "bolt://neo:url-pass@127.0.0.1:7687/db");
  EXPECT_EQ(loaded.api.base_url, "bob:url-pass@h.example:8443");
  for (const auto& r : sink_->records()) EXPECT_EQ(r.message.find("url-pass"), std::string::npos) << r.message;
  const std::vector<std::string> expected = {
      R"(Env override: GRAPH_ANALYZER_NEO4J_URI = 'bolt://****@127.0.0.1:7687/db' (target: 'graph_analyzer.neo4j_uri', default: String("bolt://localhost:7687")))",
      R"(Env override parsed: GRAPH_ANALYZER_NEO4J_URI -> String("bolt://****@127.0.0.1:7687/db"))",
      R"(Env override: GLOBAL_TOKEN = '::' (target: 'global.token', default: String("⋊⋉")))",
      R"(Env override parsed: GLOBAL_TOKEN -> String("::"))",
      R"(Env override: VYR_TAZEL_HOST = '****@h.example:8443' (target: 'api.base_url', default: String("")))",
      // A user name alone is user information too; query values are masked whole.
      R"(Env override parsed: METADATA_ENRICHMENT_API_ENDPOINT -> String("http://****@127.0.0.1:8080/?next=****"))",
  };
  for (const auto& line : expected) EXPECT_TRUE(sink_->contains(kTarget, line)) << line;
}

TEST_F(ConfigLoaderTest, OverrideLinesShowEndpointsUrisAndFilesAsLocators) {
  // Endpoints and URIs without a scheme, and texts whose names are credential
  // names; numbers under such a name show as they are.
  const struct {
    const char* variable;
    const char* value;
    const char* shown;
  } cases[] = {
      {"COORDINATOR_OPENSEARCH_ENDPOINT", "admin:SH1a@opensearch.internal:9200", "****@opensearch.internal:9200"},
      {"GRAPH_ANALYZER_NEO4J_URI", "neo4j:SH1d@graph.internal:7687", "****@graph.internal:7687"},
      {"TAZEL_API_STORAGE_ENDPOINT", "/v1/storage?sig=SH1c", "/v1/storage?sig=****"},
      {"METADATA_ENRICHMENT_API_ENDPOINT", "enrich.example/v1?api_key=SH1b", "enrich.example/v1?api_key=****"},
      {"GRAPH_BUILDER_NEO4J_HOME", "/srv/neo4j;jsessionid=SH1e", "/srv/neo4j;jsessionid=****"},
      {"LINK_DATA_OUTPUT_DIR", "/srv/out%3FX-Amz-Signature=SH1f", "/srv/out%3FX-Amz-Signature=****"},
      {"CQF_KEY_BITS", "32", "32"},
  };
  for (const auto& c : cases) ConfigEnvGuard::set(c.variable, c.value);
  sink_->clear();
  const LoadedConfig loaded = load_ok(json::object());
  EXPECT_EQ(loaded.extra_settings.at("coordinator.opensearch_endpoint"), "admin:SH1a@opensearch.internal:9200");
  EXPECT_EQ(loaded.api.endpoints.storage, "/v1/storage?sig=SH1c");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    bool found = false;
    for (const auto& r : sink_->records()) {
      EXPECT_EQ(r.message.find("SH1"), std::string::npos) << r.message;
      found = found || r.message.starts_with(fmt::format("Env override: {} = '{}' (target: ", c.variable, c.shown));
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(ConfigLoaderTest, SecretRows) {
  ConfigSchema schema = schema_now();
  std::vector<std::string> secret;
  for (const auto& row : schema.rows)
    if (is_secret_entry(row)) secret.emplace_back(row.target);
  EXPECT_EQ(secret, (std::vector<std::string>{"obo.postgres_password", "metadata_enrichment.api_key",
                                              "graph_analyzer.neo4j_password"}));
}

TEST_F(ConfigLoaderTest, InstalledConfigDropsApiAndFillsAbsentSections) {
  LoadedConfig loaded = load_ok(json::parse(R"({"coordinator": {"opensearchBulkSize": 5}, "extra": 1})"));
  loaded.api.base_url = "https://127.0.0.1:8443";
  loaded.buffer_size = 4096;
  loaded.metadata_enrichment.reset();
  loaded.event_mapper.reset();
  loaded.event_mapper_3.reset();
  loaded.version_tracker.reset();
  loaded.link_data.reset();
  loaded.graph_builder.reset();
  loaded.graph_analyzer.reset();
  loaded.doc_parser.reset();
  loaded.global.reset();
  loaded.s3_scanner.reset();
  loaded.object_sources.reset();

  const ProcessorConfig installed = processor_config_from_loaded(loaded);
  EXPECT_EQ(installed.buffer_size, 4096u);
  EXPECT_EQ(installed.extra_settings, loaded.extra_settings);
  EXPECT_EQ(installed.extra_settings.at("coordinator.opensearch_bulk_size"), 5);
  EXPECT_EQ(installed.metadata_enrichment, default_metadata_enrichment_config());
  EXPECT_EQ(installed.event_mapper, default_event_mapper_config());
  EXPECT_EQ(installed.event_mapper_3, default_event_mapper_3_config());
  EXPECT_EQ(installed.version_tracker, default_version_tracker_config());
  EXPECT_EQ(installed.link_data, default_link_data_config());
  EXPECT_EQ(installed.graph_builder, default_graph_builder_config());
  EXPECT_EQ(installed.graph_analyzer, default_graph_analyzer_config());
  EXPECT_EQ(installed.doc_parser, default_doc_parser_config());
  EXPECT_FALSE(installed.global);
  EXPECT_FALSE(installed.s3_scanner);
  EXPECT_FALSE(installed.object_sources);

  // Present sections are carried as they are.
  LoadedConfig full = load_ok(json::parse(R"({"linkData": {"numThreads": 3}})"));
  const ProcessorConfig carried = processor_config_from_loaded(full);
  EXPECT_EQ(carried, static_cast<const ProcessorConfig&>(full));
}

}  // namespace
}  // namespace dodidod::streaming_core::config
