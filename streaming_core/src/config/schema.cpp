/*
 * Holds the table of every configuration setting and turns it into schema entries. Each row joins
 * a path in the flattened deployment JSON (which may hold {placeholders}), a dotted target in the
 * loaded configuration, an optional environment variable that overrides it, a documented default
 * whose kind types that override, an empty_ok flag and a description. build_config_schema filters
 * the rows by deployment mode, which is_internal_deployment reads from the environment, and
 * appends them to a ConfigSchema in table order. The loader then walks those entries in that same
 * order: deployment values first, environment overrides after. ConfigDefault::debug renders a
 * default in the notation that the loader's log lines use.
 */
#include "streaming_core/config/schema.hpp"

#include <fmt/format.h>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/env.hpp"
#include "base_utils/made_once.hpp"

namespace dodidod::streaming_core::config {

// The loader logs this text next to each environment override. It also calls it on substitute
// defaults holding the mask text, so a masked secret's log line keeps the same Kind(value) shape
// as a plain one.
std::string ConfigDefault::debug() const {
  // kind() chooses the accessor, and each case reads only the accessor that matches its own kind.
  switch (kind()) {
    case Kind::String:
      // Strings go through base_utils::debug_str, so a value such as ".pcqfb" is shown in that
      // helper's quoted notation and not as raw text.
      return "String(" + base_utils::debug_str(as_string()) + ")";
    case Kind::Number:
      // Numbers are held as doubles, including whole counts such as 4096, and
      // base_utils::debug_float decides how they are printed.
      return "Number(" + base_utils::debug_float(as_number()) + ")";
    case Kind::Boolean:
      // fmt prints a bool as true or false, so B(true) renders as "Boolean(true)".
      return fmt::format("Boolean({})", as_boolean());
    case Kind::Array:
      // The array's items are rendered by base_utils::debug_value, the same helper that
      // debug_key_groups uses for a group's keys.
      return "Array(" + base_utils::debug_value(as_array()) + ")";
  }
  // Reached only for a kind value outside the four enumerators, and it gives an empty string.
  return {};
}

// Appends with no check for duplicates, so two entries with the same target or variable are both
// kept. Because the loader applies entries in sequence, the later one is applied after the
// earlier. Calling this, or build_config_schema, twice on one schema repeats every entry.
void register_config_entry(ConfigSchema& schema, ConfigEntry entry) { schema.rows.push_back(std::move(entry)); }

// Nothing is cached: every call reads the environment again. build_config_schema and the loader's
// API adjustment therefore agree only while the environment stays unchanged between their calls.
bool is_internal_deployment() {
  // Tests only whether env_lookup reports the variable as set; the value itself is never looked at
  // here.
  const auto is_set = [](std::string_view name) { return base_utils::env_lookup(name).is_set(); };
  // The configuration-file variable and the deployment-id variable must both be present. Without
  // either one the deployment counts as external.
  if (!is_set("VYR_CONFIG_FILE")) return false;
  if (!is_set("VYR_DEPLOYMENT_ID")) return false;
  // An API key makes the deployment external even when both of the variables above are set and no
  // host is given.
  if (is_set("VYR_API_KEY")) return false;
  // Last test: with the file and id variables set and no API key, a host variable alone still
  // makes the deployment external.
  return !is_set("VYR_TAZEL_HOST");
}

namespace {

// Which deployments register a row: the api section differs between the two.
enum Mode { Both, Ext, Int };

// One line of the settings table. Its text fields point at string literals, which have static
// storage, so the string_views that build_config_schema makes from them stay valid for the whole
// program.
struct Row {
  // Both rows are registered in every deployment, Ext rows only when is_internal_deployment is
  // false, and Int rows only when it is true. The same target can therefore come from different
  // sources in each mode, as api.endpoints.config, logs, storage, the two queues and opensearch
  // do.
  Mode mode;
  // A grouping label that is copied into the entry. It plays no part in the target path, which
  // already spells out its own section, such as "cqf.file_path".
  const char* section;
  // Not unique: "config" and "logs" each appear in an Ext row and an Int row, and "key_bits"
  // appears under both chunker and cqf. is_secret_entry tests this name, the target and the
  // variable with base_utils::is_credential_name.
  const char* name;
  // Dotted path into the flattened deployment JSON, where nested keys are joined with '.'. Text in
  // braces is replaced by the non-empty string found at that path. For example, with useTarget set
  // to "prod", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.url" becomes
  // "Dependencies.neo4j.targets.prod.url". If resolution fails, the loader warns and looks up the
  // template text as written. keep_leftovers skips only keys equal to the template as written, so
  // a resolved templated member is also kept in extra_settings.
  const char* json_config;
  // The dotted member handed to apply_config_value. holds_no_secret treats "global.token" and
  // every target ending in "_user" as non-secret, so the postgres and neo4j user values are logged
  // unmasked and are left out of the deployment secrets registered for scrubbing.
  const char* target;
  // Runs in the environment layer, which comes after the deployment layer, so a set variable
  // overrides the JSON value. One variable can feed several rows. CHUNKER_MAX_BLOCK_SIZE sets both
  // max_chunk_size and chunker.max_block_size. CQF_FILE_SUFFIX sets three suffix targets, and
  // CQF_KEY_BITS and VYR_LOCAL_DATA_DIR set two targets each.
  const char* env_var;  // nullptr: no override variable
  // Its kind decides how an override is parsed. A String is taken as given. A Number goes through
  // the strict float parse, so "4096" gives 4096.0, "inf" gives JSON null and "4k" fails the whole
  // load. A Boolean is true only for "1" or "true" in any case. An Array is split on commas and
  // trimmed, so " a, b ,c" gives ["a","b","c"]. Only String and Array rows can count as secrets.
  ConfigDefault default_value;
  // When false, the loader debug-logs a JSON member that is missing and warns about one that is
  // null, an empty array or a blank string. When true, both messages are silenced. A present value
  // is applied in either case.
  bool empty_ok;
  // Appears in the loader's warning when a Boolean row's variable holds text other than 1, 0, true
  // or false, and that text was taken as false.
  const char* description;
};

// These one-letter constructors keep each table row to two lines. N takes a double, so integral
// settings such as sizes and counts are Number defaults, and their overrides go through float
// parsing.
ConfigDefault S(const char* text) { return ConfigDefault::string(text); }
ConfigDefault N(double value) { return ConfigDefault::number(value); }
ConfigDefault B(bool value) { return ConfigDefault::boolean(value); }
// The vector is moved into the default, so the brace lists in the table cost no second copy here.
ConfigDefault A(std::vector<std::string> items) { return ConfigDefault::array(std::move(items)); }

// Every configuration key, in registration order. The documented defaults are
// shown in logs and type the environment overrides; the effective defaults are
// the built-in section defaults.
const std::vector<Row>& schema_rows() {
  // constinit forces the holder to be initialised at compile time. A caller that reaches
  // schema_rows during another file's static initialisation therefore never finds the holder
  // itself unconstructed.
  static constinit base_utils::MadeOnce<const std::vector<Row>> made;
  // get receives a factory that returns a heap-allocated table. The table's order is both the
  // order of registration and the order in which the loader applies values. The two graph_query
  // rows share one path and one target and have no variable, so in either mode the JSON value is
  // applied twice and only their documented defaults differ. Rows whose variable is nullptr can be
  // set from the deployment JSON alone.
  return made.get([] { return new std::vector<Row>{
    // system
    {Both, "system", "buffer_size", "buffer_size", "buffer_size", "BUFFER_SIZE", N(16777216.0), false,
     "Buffer size in bytes for incoming data"},
    {Both, "system", "min_object_length", "GLOBAL.minObjSize", "min_object_length", "MIN_OBJECT_LENGTH", N(64.0), false,
     "Minimum object size in bytes"},
    {Both, "system", "debug_mode", "debug_mode", "debug_mode", "DEBUG_MODE", B(false), true,
     "Debug mode for connectivity testing and detailed logging"},
    {Both, "system", "max_chunk_size", "DEZAV.maxBlockSize", "max_chunk_size", "CHUNKER_MAX_BLOCK_SIZE", N(16384.0), false,
     "Largest run of data processed in one step, in bytes"},
    // chunker
    {Both, "chunker", "chunker_type", "DEZAV.chunkerType", "chunker.chunker_type", "CHUNKER_TYPE", S("ae"), false,
     "Chunking algorithm"},
    {Both, "chunker", "max_block_size", "DEZAV.maxChunkSize", "chunker.max_block_size", "CHUNKER_MAX_BLOCK_SIZE", N(4096.0), false,
     "Largest block of the content-defined chunker, in bytes"},
    {Both, "chunker", "min_block_size", "DEZAV.minChunkSize", "chunker.min_block_size", "CHUNKER_MIN_BLOCK_SIZE", N(64.0), false,
     "Smallest block of the content-defined chunker, in bytes"},
    {Both, "chunker", "avg_block_size", "DEZAV.avgChunkSize", "chunker.avg_block_size", "CHUNKER_AVG_BLOCK_SIZE", N(1024.0), false,
     "Average block of the content-defined chunker, in bytes"},
    {Both, "chunker", "no_skip_whitespace", "DEZAV.skipWhitespace", "chunker.no_skip_whitespace", "CHUNKER_SKIP_WHITESPACE", B(false), true,
     "Skip white space while chunking (stored inverted)"},
    {Both, "chunker", "key_bits", "DEZAV.keyBits", "chunker.key_bits", "CQF_KEY_BITS", N(32.0), false,
     "Bits kept of each chunk hash"},
    {Both, "chunker", "ae_window", "DEZAV.aeWindow", "chunker.ae_window", "CHUNKER_AE_WINDOW", N(64.0), false,
     "Window of the AE chunker, in bytes"},
    // cqf
    {Both, "cqf", "push_cqf", "vyr_genai_lib.processPipeline.pushCQF", "cqf.push_cqf", "CQF_PUSH_CQF", B(false), true,
     "Push index files to the configured storage"},
    {Both, "cqf", "enable_morva", "vyr_genai_lib.processPipeline.enableMORVA", "cqf.enable_morva", "CQF_ENABLE_MORVA", B(false), true,
     "Look nmers up in MORVA"},
    {Both, "cqf", "file_path", "GLOBAL.localPrefix", "cqf.file_path", "VYR_LOCAL_DATA_DIR", S(""), false,
     "Local directory of index files"},
    {Both, "cqf", "file_suffix", "GLOBAL.filenameSuffixes.index", "cqf.file_suffix", "CQF_FILE_SUFFIX", S(".pcqfb"), false,
     "Index file suffix (superseded by index_b_suffix)"},
    {Both, "cqf", "api_body_suffix", "GLOBAL.filenameSuffixes.body", "api_body.file_suffix", "CQF_FILE_SUFFIX", S(".pbdy"), false,
     "File suffix of uploaded API bodies"},
    {Both, "cqf", "api_body_prefix", "API_Tap.filePrefix", "cqf.api_body_prefix", "API_TAP_FILE_PREFIX", S("ATAP"), false,
     "Module prefix of the storage paths of API bodies"},
    {Both, "cqf", "key_bits", "DEZAV.keyBits", "cqf.key_bits", "CQF_KEY_BITS", N(32.0), false,
     "Key bits of the index, 32 or 64"},
    {Both, "cqf", "value_bits", "DEZAV.valueBits", "cqf.value_bits", "CQF_VALUE_BITS", N(12.0), false,
     "Value bits of the index"},
    {Both, "cqf", "log2_slots", "DEZAV.log2Slots", "cqf.log2_slots", "CQF_LOG2_SLOTS", N(12.0), false,
     "Base-2 logarithm of the number of index slots"},
    {Both, "cqf", "debug", "DEZAV.debugCqf", "cqf.debug", "CQF_DEBUG", B(false), true,
     "Index debug mode"},
    {Both, "cqf", "auto_resize_cqf", "DEZAV.autoResize", "cqf.auto_resize_cqf", "CQF_AUTO_RESIZE", B(true), true,
     "Grow the index when it is full"},
    // ruva
    {Both, "ruva", "ruva_file_path", "GLOBAL.localPrefix", "ruva.file_path", "VYR_LOCAL_DATA_DIR", S(""), true,
     "Output directory of RUVA files"},
    // intersector
    {Both, "intersector", "intersector_include_regions", "intersector.includeRegions", "intersector.include_regions", "INTERSECTOR_INCLUDE_REGIONS", B(false), true,
     "Include region data in structured query results"},
    // json
    {Both, "json", "enable_json", "vyr_genai_lib.processPipeline.enableJSON", "json.enable_json", "ENABLE_JSON", B(true), true,
     "Extract JSON key/value pairs"},
    {Both, "json", "max_buffer_size", "vyr_genai_lib.maxBodyLen", "json.max_buffer_size", "JSON_MAX_BUFFER_SIZE", N(16777216.0), false,
     "Largest buffer of JSON processing, in bytes"},
    {Both, "json", "parse_nested", "vyr_genai_lib.processPipeline.parseNested", "json.parse_nested", "JSON_PARSE_NESTED", B(true), true,
     "Parse JSON nested inside string values"},
    // sha256
    {Both, "sha256", "include_chunk_size", "DEZAV.includeChunkSize", "sha256.include_chunk_size", "SHA256_INCLUDE_CHUNK_SIZE", B(false), true,
     "Include the chunk size in SHA-256 processing"},
    {Both, "sha256", "skip_sha_list", "DEZAV.enterSha256nmers", "sha256.skip_sha_list", "SHA256_SKIP_SHA_LIST", B(true), true,
     "Enter SHA-256 nmers (stored inverted as skip_sha_list)"},
    // obo
    {Both, "obo", "enable_obo", "vyr_genai_lib.processPipeline.enableOBO", "obo.enable_obo", "ENABLE_OBO", B(false), true,
     "OBO processing switch"},
    {Both, "obo", "postgres_host", "Dependencies.postgres-db.targets.{Dependencies.postgres-db.useTarget}.host", "obo.postgres_host", "VYR_POSTGRES_HOST", S("postgres"), false,
     "PostgreSQL host of the OBO database"},
    {Both, "obo", "postgres_port", "Dependencies.postgres-db.targets.{Dependencies.postgres-db.useTarget}.port", "obo.postgres_port", "VYR_POSTGRES_PORT", S("5432"), false,
     "PostgreSQL port of the OBO database"},
    {Both, "obo", "postgres_user", "Dependencies.postgres-db.targets.{Dependencies.postgres-db.useTarget}.accessKey", "obo.postgres_user", "VYR_POSTGRES_USER", S("postgres"), false,
     "PostgreSQL user of the OBO database"},
    {Both, "obo", "postgres_password", "Dependencies.postgres-db.targets.{Dependencies.postgres-db.useTarget}.secretKey", "obo.postgres_password", "VYR_POSTGRES_PASSWORD", S("wobnifle"), true,
     "PostgreSQL password of the OBO database"},
    {Both, "obo", "postgres_database", "Dependencies.postgres-db.tables.oboDatabaseName", "obo.postgres_database", "VYR_POSTGRES_DATABASE", S("obo_db"), false,
     "Name of the OBO database"},
    {Both, "obo", "max_wait_seconds", "vyr_genai_lib.maxWaitSecs", "obo.max_wait_seconds", "OBO_MAX_WAIT_SECONDS", N(30.0), false,
     "Longest wait of an OBO operation, in seconds"},
    {Both, "obo", "poll_seconds", "vyr_genai_lib.pollSecs", "obo.poll_seconds", "OBO_POLL_SECONDS", N(5.0), false,
     "Polling interval of OBO operations, in seconds"},
    {Both, "obo", "max_pool_size", "vyr_genai_lib.maxPoolSize", "obo.max_pool_size", nullptr, N(10.0), false,
     "Largest OBO connection pool"},
    {Both, "obo", "gzip_threshold", "vyr_genai_lib.gzipThreshold", "obo.gzip_threshold", nullptr, N(16384.0), false,
     "Gzip threshold of the OBO section, in bytes"},
    // transformer
    {Both, "transformer", "cos_similarity_threshold", "vyr_genai_lib.transformer.cosineThreshold", "transformer.cos_similarity_threshold", "RESULT_COS_SIMILARITY_THRESHOLD", N(0.48), false,
     "Cosine similarity threshold of duplicate detection"},
    {Both, "transformer", "append_metadata", "vyr_genai_lib.transformer.appendMetadata", "transformer.append_metadata", "RESULT_APPEND_METADATA", B(true), true,
     "Append metadata to results"},
    {Both, "transformer", "redact_junk", "vyr_genai_lib.transformer.redactJunk", "transformer.redact_junk", "RESULT_REDACT_JUNK", B(false), true,
     "Redact junk content"},
    {Both, "transformer", "redact_dupes", "vyr_genai_lib.transformer.redactDupes", "transformer.redact_dupes", "RESULT_REDACT_DUPES", B(false), true,
     "Redact duplicate content"},
    {Both, "transformer", "jaccard_threshold", "vyr_genai_lib.transformer.jaccardThreshold", "transformer.jaccard_threshold", "RESULT_JACCARD_THRESHOLD", N(0.13), false,
     "Jaccard similarity threshold of duplicate detection"},
    // record_processor
    {Both, "record_processor", "record_processor_enable", "recordProcessor.enabled", "record_processor.enable_processor", "RECORD_PROCESSOR_ENABLE", B(true), true,
     "Record processor switch"},
    {Both, "record_processor", "record_processor_batch_size", "recordProcessor.batchSize", "record_processor.batch_size", "RECORD_PROCESSOR_BATCH_SIZE", N(100.0), false,
     "Records per batch"},
    {Both, "record_processor", "record_processor_max_records", "recordProcessor.maxRecordsInMemory", "record_processor.max_records_in_memory", "RECORD_PROCESSOR_MAX_RECORDS", N(10000.0), false,
     "Records kept in memory"},
    {Both, "record_processor", "record_processor_api_tap", "recordProcessor.enableApiTap", "record_processor.enable_api_tap", "RECORD_PROCESSOR_API_TAP", B(true), true,
     "Process API tap records"},
    {Both, "record_processor", "record_processor_minio_s3", "recordProcessor.enableMinioS3", "record_processor.enable_minio_s3", "RECORD_PROCESSOR_MINIO_S3", B(true), true,
     "Process object-store records"},
    {Both, "record_processor", "record_processor_streaming_core", "recordProcessor.enableStreamingCore", "record_processor.enable_streaming_core", "RECORD_PROCESSOR_STREAMING_CORE", B(true), true,
     "Process records of the core"},
    {Both, "record_processor", "record_processor_skip_invalid", "recordProcessor.skipInvalidRecords", "record_processor.skip_invalid_records", "RECORD_PROCESSOR_SKIP_INVALID", B(true), true,
     "Skip records that lack required fields"},
    {Both, "record_processor", "record_processor_auto_ids", "recordProcessor.autoGenerateIds", "record_processor.auto_generate_ids", "RECORD_PROCESSOR_AUTO_IDS", B(true), true,
     "Generate missing record identifiers"},
    {Both, "record_processor", "record_processor_build_number", "recordProcessor.defaultBuildNumber", "record_processor.default_build_number", "RECORD_PROCESSOR_BUILD_NUMBER", N(1.0), false,
     "Default build number"},
    {Both, "record_processor", "record_processor_debug", "recordProcessor.debug", "record_processor.debug", "RECORD_PROCESSOR_DEBUG", B(false), true,
     "Record processor debug output"},
    // metadata_enrichment
    {Both, "metadata_enrichment", "metadata_enrichment_enable", "metadataEnrichment.enabled", "metadata_enrichment.enable_processor", "METADATA_ENRICHMENT_ENABLE", B(false), true,
     "Metadata enrichment switch"},
    {Both, "metadata_enrichment", "metadata_enrichment_api_endpoint", "metadataEnrichment.apiEndpoint", "metadata_enrichment.api_endpoint", "METADATA_ENRICHMENT_API_ENDPOINT", S("https://api.tazel.io/v1/enrich"), false,
     "URL of the enrichment service"},
    {Both, "metadata_enrichment", "metadata_enrichment_api_key", "metadataEnrichment.apiKey", "metadata_enrichment.api_key", "METADATA_ENRICHMENT_API_KEY", S(""), true,
     "Key of the enrichment service"},
    {Both, "metadata_enrichment", "metadata_enrichment_timeout", "metadataEnrichment.requestTimeoutSeconds", "metadata_enrichment.request_timeout_seconds", "METADATA_ENRICHMENT_TIMEOUT_SECONDS", N(30.0), false,
     "Enrichment request timeout, in seconds"},
    {Both, "metadata_enrichment", "metadata_enrichment_max_concurrent", "metadataEnrichment.maxConcurrentRequests", "metadata_enrichment.max_concurrent_requests", "METADATA_ENRICHMENT_MAX_CONCURRENT", N(10.0), false,
     "Concurrent enrichment requests"},
    {Both, "metadata_enrichment", "metadata_enrichment_batch_size", "metadataEnrichment.batchSize", "metadata_enrichment.batch_size", "METADATA_ENRICHMENT_BATCH_SIZE", N(50.0), false,
     "Items per enrichment batch"},
    {Both, "metadata_enrichment", "metadata_enrichment_enable_caching", "metadataEnrichment.enableCaching", "metadata_enrichment.enable_caching", "METADATA_ENRICHMENT_ENABLE_CACHING", B(true), true,
     "Cache enrichment results"},
    {Both, "metadata_enrichment", "metadata_enrichment_cache_ttl", "metadataEnrichment.cacheTtlSeconds", "metadata_enrichment.cache_ttl_seconds", "METADATA_ENRICHMENT_CACHE_TTL_SECONDS", N(3600.0), false,
     "Lifetime of a cached enrichment result, in seconds"},
    {Both, "metadata_enrichment", "metadata_enrichment_max_cache_size", "metadataEnrichment.maxCacheSize", "metadata_enrichment.max_cache_size", "METADATA_ENRICHMENT_MAX_CACHE_SIZE", N(10000.0), false,
     "Cached enrichment results, in entries"},
    {Both, "metadata_enrichment", "metadata_enrichment_worker_threads", "metadataEnrichment.workerThreads", "metadata_enrichment.worker_threads", "METADATA_ENRICHMENT_WORKER_THREADS", N(4.0), false,
     "Enrichment worker threads"},
    {Both, "metadata_enrichment", "metadata_enrichment_debug", "metadataEnrichment.debug", "metadata_enrichment.debug", "METADATA_ENRICHMENT_DEBUG", B(false), true,
     "Enrichment debug logging"},
    {Both, "metadata_enrichment", "metadata_enrichment_min_confidence", "metadataEnrichment.minConfidenceThreshold", "metadata_enrichment.min_confidence_threshold", "METADATA_ENRICHMENT_MIN_CONFIDENCE", N(0.7), false,
     "Least confidence at which an enrichment result is accepted"},
    {Both, "metadata_enrichment", "metadata_enrichment_max_retries", "metadataEnrichment.maxRetryAttempts", "metadata_enrichment.max_retry_attempts", "METADATA_ENRICHMENT_MAX_RETRY_ATTEMPTS", N(3.0), false,
     "Retries of a failed enrichment request"},
    {Both, "metadata_enrichment", "metadata_enrichment_retry_backoff", "metadataEnrichment.retryBackoffMs", "metadata_enrichment.retry_backoff_ms", "METADATA_ENRICHMENT_RETRY_BACKOFF_MS", N(1000.0), false,
     "Delay between enrichment retries, in milliseconds"},
    {Both, "metadata_enrichment", "metadata_enrichment_fail_on_error", "metadataEnrichment.failOnEnrichmentError", "metadata_enrichment.fail_on_enrichment_error", "METADATA_ENRICHMENT_FAIL_ON_ERROR", B(false), true,
     "Fail processing when enrichment fails"},
    {Both, "metadata_enrichment", "metadata_enrichment_output_dir", "metadataEnrichment.outputDirectory", "metadata_enrichment.output_directory", "METADATA_ENRICHMENT_OUTPUT_DIR", S("./output/metadata_enrichment"), false,
     "Output directory of metadata enrichment"},
    {Both, "metadata_enrichment", "metadata_enrichment_temp_dir", "metadataEnrichment.tempDirectory", "metadata_enrichment.temp_directory", "METADATA_ENRICHMENT_TEMP_DIR", S("/tmp/metadata_enrichment"), false,
     "Temporary directory of metadata enrichment"},
    // api
    {Both, "api", "base_url", "tazel_host", "api.base_url", "VYR_TAZEL_HOST", S(""), true,
     "Base URL of the back end (external deployments)"},
    {Ext, "api", "config", "vyr_genai_lib.api.endpoints.config", "api.endpoints.config", "TAZEL_API_CONFIG_ENDPOINT", S("/v1/config"), false,
     "Path of the configuration endpoint"},
    {Int, "api", "config", "", "api.endpoints.config", "VYR_CONFIG_FILE", S(""), false,
     "Location of the deployment configuration file"},
    {Both, "api", "graph_query_internal", "vyr_genai_lib.api.endpoints.graph_query", "api.endpoints.graph_query", nullptr, S(""), true,
     "Graph-query endpoint, direct address (internal form)"},
    {Both, "api", "graph_query_external", "vyr_genai_lib.api.endpoints.graph_query", "api.endpoints.graph_query", nullptr, S("/v1/graph/query"), false,
     "Graph-query endpoint, path under the base URL (external form)"},
    {Int, "api", "s3_event_queue_internal", "Dependencies.message-queue.queues.S3eventQueue", "api.endpoints.s3_event_queue", nullptr, S("vyr-s3event-q"), true,
     "Name of the S3 event queue"},
    {Int, "api", "api_event_queue_internal", "Dependencies.message-queue.queues.APIshdwQueue", "api.endpoints.api_event_queue", nullptr, S("vyr-apishdw-q"), true,
     "Name of the API shadow event queue"},
    {Int, "api", "storage_internal", "Dependencies.shared-storage.targets.{Dependencies.shared-storage.useTarget}.host_full", "api.endpoints.storage", nullptr, S(""), false,
     "Storage endpoint of the shared-storage dependency"},
    {Int, "api", "logs", "internal.api.endpoints.logs", "api.endpoints.logs", nullptr, S(""), true,
     "Logs endpoint (internal deployments have none)"},
    {Int, "api", "opensearch_internal", "Dependencies.elastic-search.targets.{Dependencies.elastic-search.useTarget}", "api.endpoints.opensearch", nullptr, S(""), true,
     "Search endpoint of the elastic-search dependency"},
    {Int, "api", "deployment_id", "internal.deployment_id", "api.deployment_id", "VYR_DEPLOYMENT_ID", S(""), false,
     "Identifier of the deployment"},
    {Ext, "api", "s3_event_queue_external", "vyr_genai_lib.api.endpoints.s3_event_queue", "api.endpoints.s3_event_queue", nullptr, S("/v1/queue/vyr-s3event-q"), false,
     "Path of the S3 event queue endpoint"},
    {Ext, "api", "api_event_queue_external", "vyr_genai_lib.api.endpoints.api_event_queue", "api.endpoints.api_event_queue", nullptr, S("/v1/queue/vyr-apishdw-q"), false,
     "Path of the API event queue endpoint"},
    {Ext, "api", "storage_external", "vyr_genai_lib.api.endpoints.storage", "api.endpoints.storage", "TAZEL_API_STORAGE_ENDPOINT", S("/v1/storage"), false,
     "Path of the storage endpoint"},
    {Ext, "api", "logs", "vyr_genai_lib.api.endpoints.logs", "api.endpoints.logs", "TAZEL_API_LOGS_ENDPOINT", S("/v1/logs"), false,
     "Path of the logs endpoint"},
    {Ext, "api", "opensearch_external", "vyr_genai_lib.api.endpoints.opensearch", "api.endpoints.opensearch", "TAZEL_API_OPENSEARCH_ENDPOINT", S("/v1/opensearch"), false,
     "Path of the search endpoint"},
    {Both, "api", "timeout_secs", "vyr_genai_lib.api.connection.timeout_secs", "api.connection.timeout_secs", "TAZEL_API_TIMEOUT_SECS", N(10.0), false,
     "Back-end request timeout, in seconds"},
    {Both, "api", "max_retries", "vyr_genai_lib.api.connection.max_retries", "api.connection.max_retries", "TAZEL_API_MAX_RETRIES", N(10.0), false,
     "Retries of a failed back-end request"},
    {Both, "api", "max_pool_size", "vyr_genai_lib.api.connection.max_pool_size", "api.connection.max_pool_size", "TAZEL_API_MAX_POOL_SIZE", N(10.0), false,
     "Back-end connection pool size"},
    {Both, "api", "gzip_threshold", "vyr_genai_lib.api.connection.gzip_threshold", "api.connection.gzip_threshold", "TAZEL_API_GZIP_THRESHOLD", N(1024.0), false,
     "Least request body size that is gzip-compressed, in bytes"},
    {Both, "api", "initial_backoff", "vyr_genai_lib.api.connection.initial_backoff", "api.connection.initial_backoff", "TAZEL_API_INITIAL_BACKOFF", N(1.0), false,
     "Initial delay between retries, in seconds"},
    {Both, "api", "backoff_factor", "vyr_genai_lib.api.connection.backoff_factor", "api.connection.backoff_factor", "TAZEL_API_BACKOFF_FACTOR", N(1.5), false,
     "Multiplier of the delay between retries"},
    // v2_pipeline
    {Both, "v2_pipeline", "v2_enable", "vyr_genai_lib.v2Pipeline.enable", "v2_pipeline.enable", "V2_PIPELINE_ENABLE", B(false), true,
     "Second pipeline switch"},
    {Both, "v2_pipeline", "v2_auto_detect", "vyr_genai_lib.v2Pipeline.autoDetect", "v2_pipeline.auto_detect", "V2_PIPELINE_AUTO_DETECT", B(true), true,
     "Choose the second pipeline by input size"},
    {Both, "v2_pipeline", "v2_threshold_bytes", "vyr_genai_lib.v2Pipeline.thresholdBytes", "v2_pipeline.threshold_bytes", "V2_PIPELINE_THRESHOLD_BYTES", N(1048576.0), false,
     "Input size above which the second pipeline is chosen, in bytes"},
    {Both, "v2_pipeline", "v2_force", "vyr_genai_lib.v2Pipeline.force", "v2_pipeline.force", "V2_PIPELINE_FORCE", B(false), true,
     "Use the second pipeline for every operation"},
    {Both, "v2_pipeline", "v2_compatibility_mode", "vyr_genai_lib.v2Pipeline.compatibilityMode", "v2_pipeline.compatibility_mode", "V2_PIPELINE_COMPATIBILITY_MODE", B(false), true,
     "Materialise the second pipeline's results"},
    {Both, "v2_pipeline", "v2_debug", "vyr_genai_lib.v2Pipeline.debug", "v2_pipeline.debug", "V2_PIPELINE_DEBUG", B(false), true,
     "Second pipeline debug output"},
    // global
    {Both, "global", "global_token", "GLOBAL.token", "global.token", "GLOBAL_TOKEN", S("⋊⋉"), false,
     "Token separator of WEXU identifiers"},
    {Both, "global", "global_obj_vers_separator", "GLOBAL.objVersSeperator", "global.obj_vers_separator", "GLOBAL_OBJ_VERS_SEPARATOR", S("ⓥ"), false,
     "Object-version separator of WEXU identifiers"},
    {Both, "global", "global_bucket", "Dependencies.shared-storage.targets.{Dependencies.shared-storage.useTarget}.vyrBucket", "global.shared_bucket", "GLOBAL_SHARED_BUCKET", S("vyr_shared_bucket"), false,
     "Bucket shared by the services of the deployment"},
    {Both, "global", "redaction_strategy", "GLOBAL.redactionStrategy", "global.redaction_strategy", "VYR_REDACTION_STRATEGY", S("by_nmers"), false,
     "How redacted content is rebuilt"},
    {Both, "global", "index_b_suffix", "GLOBAL.filenameSuffixes.index_b", "global.filename_suffixes.index_b", "SUFFIX_INDEX_B", S(".pcqfb"), false,
     "Suffix of raw-bytes index files"},
    {Both, "global", "index_k_suffix", "GLOBAL.filenameSuffixes.index_k", "global.filename_suffixes.index_k", "SUFFIX_INDEX_K", S(".pcqfk"), false,
     "Suffix of JSON-value index files"},
    {Both, "global", "index_rb_suffix", "GLOBAL.filenameSuffixes.index_rb", "global.filename_suffixes.index_rb", "SUFFIX_INDEX_RB", S(".rbixb"), false,
     "Suffix of raw-bytes RUVA files"},
    {Both, "global", "index_rk_suffix", "GLOBAL.filenameSuffixes.index_rk", "global.filename_suffixes.index_rk", "SUFFIX_INDEX_RK", S(".rbixk"), false,
     "Suffix of JSON-value RUVA files"},
    {Both, "global", "suffix_hashes", "GLOBAL.filenameSuffixes.hashes", "global.filename_suffixes.hashes", "SUFFIX_HASHES", S(".pnmr"), false,
     "Suffix of hash files"},
    // object_sources
    {Both, "object_sources", "object_sources_default_prefix", "Dependencies.shared-storage.prefix", "object_sources.default_prefix", "OBJECT_SOURCES_DEFAULT_PREFIX", S("gss"), false,
     "Default prefix of object sources"},
    // event_mapper
    {Both, "event_mapper", "event_mapper_max_batch_size", "eventMapper.maxBatchSize", "event_mapper.max_batch_size", "EVENT_MAPPER_MAX_BATCH_SIZE", N(1000.0), false,
     "Largest event batch"},
    {Both, "event_mapper", "event_mapper_validation_strict", "eventMapper.validationStrict", "event_mapper.validation_strict", "EVENT_MAPPER_VALIDATION_STRICT", B(true), false,
     "Validate events strictly"},
    {Both, "event_mapper", "event_mapper_generate_r_id", "eventMapper.generateRID", "event_mapper.generate_r_id", "EVENT_MAPPER_GENERATE_R_ID", B(true), false,
     "Generate an R.ID for events without one"},
    {Both, "event_mapper", "event_mapper_debug", "eventMapper.debug", "event_mapper.debug", "EVENT_MAPPER_DEBUG", B(false), false,
     "Event mapper debug output"},
    // event_mapper_2
    {Both, "event_mapper_2", "event_mapper_2_debug", "eventMapper2.debug", "event_mapper_2.debug", "EVENT_MAPPER_2_DEBUG", B(false), false,
     "Second event mapper debug output"},
    // event_mapper_3
    {Both, "event_mapper_3", "event_mapper_3_output_format", "eventMapper3.outputFormat", "event_mapper_3.output_format", "EVENT_MAPPER_3_OUTPUT_FORMAT", S("csv"), false,
     "Output format: csv, json or parquet"},
    {Both, "event_mapper_3", "event_mapper_3_csv_delimiter", "eventMapper3.csvDelimiter", "event_mapper_3.csv_delimiter", "EVENT_MAPPER_3_CSV_DELIMITER", S(","), false,
     "CSV delimiter"},
    {Both, "event_mapper_3", "event_mapper_3_neo4j_compliance", "eventMapper3.neo4jCompliance", "event_mapper_3.neo4j_compliance", "EVENT_MAPPER_3_NEO4J_COMPLIANCE", B(true), false,
     "Neo4j-compliant output"},
    {Both, "event_mapper_3", "event_mapper_3_output_dir", "eventMapper3.outputDir", "event_mapper_3.output_dir", "EVENT_MAPPER_3_OUTPUT_DIR", S("output"), false,
     "Output directory of the third event mapper"},
    // version_tracker
    {Both, "version_tracker", "version_tracker_max_versions", "versionTracker.maxVersionsPerObject", "version_tracker.max_versions_per_object", "VERSION_TRACKER_MAX_VERSIONS", N(10.0), false,
     "Versions retained per object"},
    {Both, "version_tracker", "version_tracker_prune_old", "versionTracker.pruneOldVersions", "version_tracker.prune_old_versions", "VERSION_TRACKER_PRUNE_OLD", B(true), false,
     "Prune old versions"},
    {Both, "version_tracker", "version_tracker_track_checksums", "versionTracker.trackChecksums", "version_tracker.track_checksums", "VERSION_TRACKER_TRACK_CHECKSUMS", B(true), false,
     "Record SHA-256 checksums of versions"},
    {Both, "version_tracker", "version_tracker_debug", "versionTracker.debug", "version_tracker.debug", "VERSION_TRACKER_DEBUG", B(false), false,
     "Version tracker debug output"},
    // s3_scanner
    {Both, "s3_scanner", "s3_scanner_file_prefix", "S3_Scanner.filePrefix", "s3_scanner.file_prefix", "S3_SCANNER_FILE_PREFIX", S("S3SC"), false,
     "Prefix of generated R.ID values"},
    // link_data
    {Both, "link_data", "link_data_min_build_cqfs", "linkData.minBuildCqfs", "link_data.min_build_cqfs", "LINK_DATA_MIN_BUILD_CQFS", N(5.0), false,
     "Index files that trigger an intersector build"},
    {Both, "link_data", "link_data_min_nmer_matches", "linkData.minNmerMatches", "link_data.min_nmer_matches", "LINK_DATA_MIN_NMER_MATCHES", N(1.0), false,
     "Nmer matches needed to keep a relationship"},
    {Both, "link_data", "link_data_file_prefix", "linkData.filePrefix", "link_data.file_prefix", "LINK_DATA_FILE_PREFIX", S("LNKD"), false,
     "Prefix of generated edge node ids"},
    {Both, "link_data", "link_data_use_eqclass_categories", "linkData.useEqclassCategories", "link_data.use_eqclass_categories", "LINK_DATA_USE_EQCLASS_CATEGORIES", B(false), true,
     "Equivalence-class categories in link scores"},
    {Both, "link_data", "link_data_keep_above_score", "linkData.keepAboveScore", "link_data.keep_above_score", "LINK_DATA_KEEP_ABOVE_SCORE", N(0.0), false,
     "Lowest link score kept, 0 to 9000"},
    {Both, "link_data", "link_data_quotient_bits", "linkData.quotientBits", "link_data.quotient_bits", "LINK_DATA_QUOTIENT_BITS", N(20.0), false,
     "Quotient bits of the index"},
    {Both, "link_data", "link_data_num_threads", "linkData.numThreads", "link_data.num_threads", "LINK_DATA_NUM_THREADS", N(4.0), false,
     "Link-data worker threads"},
    {Both, "link_data", "link_data_enable", "linkData.enable", "link_data.enable_processor", "LINK_DATA_ENABLE", B(false), false,
     "Link-data processor switch"},
    {Both, "link_data", "link_data_scale", "linkData.scale", "link_data.scale", "LINK_DATA_SCALE", N(1000.0), false,
     "Scale factor of link scores"},
    {Both, "link_data", "link_data_min_nmer_threshold", "linkData.minNmerThreshold", "link_data.min_nmer_threshold", "LINK_DATA_MIN_NMER_THRESHOLD", N(1.0), false,
     "Least nmer count of a relationship"},
    {Both, "link_data", "link_data_edge_prefix", "linkData.edgePrefix", "link_data.edge_prefix", "LINK_DATA_EDGE_PREFIX", S("LNKD"), false,
     "Prefix of edge node ids"},
    {Both, "link_data", "link_data_batch_size", "linkData.batchSize", "link_data.batch_size", "LINK_DATA_BATCH_SIZE", N(10000.0), false,
     "Relationships per batch"},
    {Both, "link_data", "link_data_flush_eqclass_dist", "linkData.flushEqclassDist", "link_data.flush_eqclass_dist", "LINK_DATA_FLUSH_EQCLASS_DIST", B(true), true,
     "Write the equivalence-class distribution file"},
    {Both, "link_data", "link_data_max_relationships_per_record", "linkData.maxRelationshipsPerRecord", "link_data.max_relationships_per_record", "LINK_DATA_MAX_RELATIONSHIPS", N(100.0), false,
     "Relationships kept per record"},
    {Both, "link_data", "link_data_output_directory", "linkData.outputDirectory", "link_data.output_directory", "LINK_DATA_OUTPUT_DIR", S("./output/link_data"), false,
     "Output directory of link data"},
    {Both, "link_data", "link_data_temp_directory", "linkData.tempDirectory", "link_data.temp_directory", "LINK_DATA_TEMP_DIR", S("/tmp/link_data"), false,
     "Temporary directory of link data"},
    {Both, "link_data", "link_data_cqf_file_suffix", "GLOBAL.filenameSuffixes.index", "link_data.file_suffix", "CQF_FILE_SUFFIX", S(".pcqf"), false,
     "Index file suffix of link data"},
    {Both, "link_data", "link_data_debug", "linkData.debug", "link_data.debug", "LINK_DATA_DEBUG", B(false), true,
     "Link-data debug output"},
    {Both, "link_data", "link_data_workspace_dir", "linkData.workspaceDir", "link_data.workspace_dir", "LINK_DATA_WORKSPACE_DIR", S("/data/intersector/workspace"), false,
     "Staging directory of intersector builds"},
    {Both, "link_data", "link_data_builds_dir", "linkData.buildsDir", "link_data.builds_dir", "LINK_DATA_BUILDS_DIR", S("/data/intersector/builds"), false,
     "Directory of versioned intersector builds"},
    {Both, "link_data", "link_data_current_dir", "linkData.currentDir", "link_data.current_dir", "LINK_DATA_CURRENT_DIR", S("/data/intersector/current"), false,
     "Link to the active intersector build"},
    {Both, "link_data", "link_data_max_build_versions", "linkData.maxBuildVersions", "link_data.max_build_versions", "LINK_DATA_MAX_BUILD_VERSIONS", N(10.0), false,
     "Intersector build versions retained"},
    {Both, "link_data", "link_data_min_retention_hours", "linkData.minRetentionHours", "link_data.min_retention_hours", "LINK_DATA_MIN_RETENTION_HOURS", N(1.0), false,
     "Least hours an old intersector build remains"},
    // graph_builder
    {Both, "graph_builder", "graph_builder_enable", "graphBuilder.enable", "graph_builder.enable_processor", "GRAPH_BUILDER_ENABLE", B(true), false,
     "Graph builder switch"},
    {Both, "graph_builder", "graph_builder_csv_output_dir", "graphBuilder.csvOutputDir", "graph_builder.csv_output_dir", "GRAPH_BUILDER_CSV_OUTPUT_DIR", S("./output/neo4j_csv"), false,
     "Output directory of Neo4j import CSV files"},
    {Both, "graph_builder", "graph_builder_node_id_space", "graphBuilder.nodeIdSpace", "graph_builder.node_id_space", "GRAPH_BUILDER_NODE_ID_SPACE", S("standalone"), false,
     "Node id space"},
    {Both, "graph_builder", "graph_builder_batch_size", "graphBuilder.batchSize", "graph_builder.batch_size", "GRAPH_BUILDER_BATCH_SIZE", N(10000.0), false,
     "Graph builder batch size"},
    {Both, "graph_builder", "graph_builder_enable_compression", "graphBuilder.enableCompression", "graph_builder.enable_compression", "GRAPH_BUILDER_ENABLE_COMPRESSION", B(false), true,
     "Gzip-compress the CSV files"},
    {Both, "graph_builder", "graph_builder_database_name", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.database", "graph_builder.neo4j_database_name", "GRAPH_BUILDER_NEO4J_DATABASE", S("standalone"), false,
     "Neo4j database of the graph builder"},
    {Both, "graph_builder", "graph_builder_neo4j_home", "graphBuilder.neo4j.home", "graph_builder.neo4j_home", "GRAPH_BUILDER_NEO4J_HOME", S("/var/lib/neo4j"), false,
     "Neo4j home directory"},
    {Both, "graph_builder", "graph_builder_debug", "graphBuilder.debug", "graph_builder.debug", "GRAPH_BUILDER_DEBUG", B(false), true,
     "Graph builder debug output"},
    // graph_analyzer
    {Both, "graph_analyzer", "graph_analyzer_enable", "graphAnalyzer.enable", "graph_analyzer.enable_processor", "GRAPH_ANALYZER_ENABLE", B(true), false,
     "Graph analyzer switch"},
    {Both, "graph_analyzer", "graph_analyzer_neo4j_uri", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.url", "graph_analyzer.neo4j_uri", "GRAPH_ANALYZER_NEO4J_URI", S("bolt://localhost:7687"), false,
     "Neo4j URI of the graph analyzer"},
    {Both, "graph_analyzer", "graph_analyzer_neo4j_user", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.accessKey", "graph_analyzer.neo4j_user", "GRAPH_ANALYZER_NEO4J_USER", S("neo4j"), false,
     "Neo4j user of the graph analyzer"},
    {Both, "graph_analyzer", "graph_analyzer_neo4j_password", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.secretKey", "graph_analyzer.neo4j_password", "GRAPH_ANALYZER_NEO4J_PASSWORD", S(""), true,
     "Neo4j password of the graph analyzer"},
    {Both, "graph_analyzer", "graph_analyzer_neo4j_database", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.database", "graph_analyzer.neo4j_database", "GRAPH_ANALYZER_NEO4J_DATABASE", S("neo4j"), true,
     "Neo4j database of the graph analyzer"},
    {Both, "graph_analyzer", "graph_analyzer_connection_pool_size", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.connectionPoolSize", "graph_analyzer.connection_pool_size", "GRAPH_ANALYZER_CONNECTION_POOL_SIZE", N(10.0), false,
     "Neo4j connection pool size"},
    {Both, "graph_analyzer", "graph_analyzer_query_timeout", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.queryTimeoutSecs", "graph_analyzer.query_timeout_secs", "GRAPH_ANALYZER_QUERY_TIMEOUT", N(300.0), false,
     "Neo4j query timeout, in seconds"},
    {Both, "graph_analyzer", "graph_analyzer_enable_auth_analysis", "Auth_Analyzer.enableAuthAnalysis", "graph_analyzer.enable_auth_analysis", "GRAPH_ANALYZER_ENABLE_AUTH", B(true), true,
     "Analyse authorisation paths"},
    {Both, "graph_analyzer", "graph_analyzer_enable_data_flow", "Auth_Analyzer.enableDataFlow", "graph_analyzer.enable_data_flow_analysis", "GRAPH_ANALYZER_ENABLE_DATA_FLOW", B(true), true,
     "Analyse data flow"},
    {Both, "graph_analyzer", "graph_analyzer_max_path_length", "Auth_Analyzer.maxPathLength", "graph_analyzer.max_path_length", "GRAPH_ANALYZER_MAX_PATH_LENGTH", N(10.0), false,
     "Longest path analysed"},
    {Both, "graph_analyzer", "graph_analyzer_debug", "Auth_Analyzer.debug", "graph_analyzer.debug", "GRAPH_ANALYZER_DEBUG", B(false), true,
     "Graph analyzer debug output"},
    {Both, "graph_analyzer", "graph_analyzer_edge_retention_policy", "graphAnalyzer.edgeRetentionPolicy", "graph_analyzer.edge_retention_policy", "EDGE_RETENTION_POLICY", S("archive"), false,
     "What happens to stale edges: archive or delete"},
    {Both, "graph_analyzer", "graph_analyzer_edge_archive_ttl_days", "graphAnalyzer.edgeArchiveTtlDays", "graph_analyzer.edge_archive_ttl_days", "EDGE_ARCHIVE_TTL_DAYS", N(90.0), false,
     "Days before archived edges are deleted"},
    // content_typer
    {Both, "content_typer", "content_typer_struct_types", "GLOBAL.struct_types", "content_typer.struct_types", nullptr, A({"application/json", "*yaml*", "text/xml", "application/xml", "text/html", "application/xhtml+xml"}), true,
     "MIME patterns of structured content"},
    {Both, "content_typer", "content_typer_script_types", "GLOBAL.script_types", "content_typer.script_types", nullptr, A({"application/javascript", "*ecmascript*"}), true,
     "MIME patterns of scripts"},
    {Both, "content_typer", "content_typer_string_types", "GLOBAL.string_types", "content_typer.string_types", nullptr, A({"text/plain", "text/csv"}), true,
     "MIME patterns of plain strings"},
    {Both, "content_typer", "content_typer_media_types", "GLOBAL.media_types", "content_typer.media_types", nullptr, A({"image/*", "audio/*", "video/*"}), true,
     "MIME patterns of media"},
    {Both, "content_typer", "content_typer_compressed_types", "GLOBAL.compressed_types", "content_typer.compressed_types", nullptr, A({"application/gzip", "application/x-gzip", "application/x-bzip2", "application/x-xz", "application/zstd"}), true,
     "MIME patterns of compressed content"},
    {Both, "content_typer", "content_typer_always_check_types", "GLOBAL.alwaysCheckTypes", "content_typer.always_check_types", nullptr, A({"application/octet-stream", "binary/octet-stream"}), true,
     "MIME types always re-detected by magic bytes"},
    {Both, "content_typer", "content_typer_ignore_types", "GLOBAL.ignore_types", "content_typer.ignore_types", nullptr, A({"application/x-empty"}), true,
     "MIME types ignored"},
    {Both, "content_typer", "content_typer_parse_structured", "ContentTyper.parseStructured", "content_typer.parse_structured", "CONTENT_TYPER_PARSE_STRUCTURED", B(false), false,
     "Parse structured content during classification"},
    {Both, "content_typer", "content_typer_max_unwrap_iterations", "ContentTyper.maxUnwrapIterations", "content_typer.max_unwrap_iterations", "CONTENT_TYPER_MAX_UNWRAP_ITERATIONS", N(5.0), false,
     "Largest number of unwrap iterations"},
    {Both, "content_typer", "content_typer_max_expansion_ratio", "ContentTyper.maxExpansionRatio", "content_typer.max_expansion_ratio", "CONTENT_TYPER_MAX_EXPANSION_RATIO", N(100.0), false,
     "Largest expansion ratio of a decode"},
    {Both, "content_typer", "content_typer_max_output_size", "ContentTyper.maxOutputSize", "content_typer.max_output_size", "CONTENT_TYPER_MAX_OUTPUT_SIZE", N(268435456.0), false,
     "Largest decoded output, in bytes"},
    // doc_parser
    {Both, "doc_parser", "doc_parser_full_text_with_titles", "DocParser.generateFullTextWithTitles", "doc_parser.generate_full_text_with_titles", "VYR_DOC_PARSER_FULL_TEXT_WITH_TITLES", B(true), true,
     "Generate full text with titles"},
    {Both, "doc_parser", "doc_parser_full_text_without_titles", "DocParser.generateFullTextWithoutTitles", "doc_parser.generate_full_text_without_titles", "VYR_DOC_PARSER_FULL_TEXT_WITHOUT_TITLES", B(true), true,
     "Generate full text without titles"},
    {Both, "doc_parser", "doc_parser_profile", "GLOBAL.pipelineMode.docParserProfile", "doc_parser.parser_profile", "VYR_DOC_PARSER_PROFILE", S("docling"), false,
     "Document parser back end"},
    {Both, "doc_parser", "doc_parser_hf_home", "GLOBAL.localPrefix", "doc_parser.hf_home", "HF_HOME", S("/var/tmp/huggingface"), true,
     "Model cache directory"},
    // coordinator
    {Both, "coordinator", "coordinator_dedup_ttl_seconds", "coordinator.dedupTtlSeconds", "coordinator.dedup_ttl_seconds", "COORDINATOR_DEDUP_TTL_SECONDS", N(600.0), false,
     "Deduplication lifetime, in seconds"},
    {Both, "coordinator", "coordinator_enrichment_timeout_seconds", "coordinator.enrichmentTimeoutSeconds", "coordinator.enrichment_timeout_seconds", "COORDINATOR_ENRICHMENT_TIMEOUT_SECONDS", N(30.0), false,
     "Longest wait for enrichment before a partial write, in seconds"},
    {Both, "coordinator", "coordinator_consumer_batch_size", "coordinator.consumerBatchSize", "coordinator.consumer_batch_size", "COORDINATOR_CONSUMER_BATCH_SIZE", N(10.0), false,
     "Consumer batch size"},
    {Both, "coordinator", "coordinator_consumer_poll_timeout_ms", "coordinator.consumerPollTimeoutMs", "coordinator.consumer_poll_timeout_ms", "COORDINATOR_CONSUMER_POLL_TIMEOUT_MS", N(1000.0), false,
     "Consumer poll timeout, in milliseconds"},
    {Both, "coordinator", "coordinator_opensearch_endpoint", "coordinator.opensearchEndpoint", "coordinator.opensearch_endpoint", "COORDINATOR_OPENSEARCH_ENDPOINT", S("http://localhost:9200"), false,
     "Search service endpoint for final writes"},
    {Both, "coordinator", "coordinator_opensearch_index_prefix", "coordinator.opensearchIndexPrefix", "coordinator.opensearch_index_prefix", "COORDINATOR_OPENSEARCH_INDEX_PREFIX", S("vyr_"), false,
     "Index prefix of final writes"},
    {Both, "coordinator", "coordinator_opensearch_bulk_size", "coordinator.opensearchBulkSize", "coordinator.opensearch_bulk_size", "COORDINATOR_OPENSEARCH_BULK_SIZE", N(100.0), false,
     "Bulk size of final writes"},
    {Both, "coordinator", "coordinator_neo4j_uri", "coordinator.neo4j.uri", "coordinator.neo4j_uri", "COORDINATOR_NEO4J_URI", S(""), true,
     "Neo4j URI for audit records; empty means none"},
  }; });
}

}  // namespace

void build_config_schema(ConfigSchema& schema) {
  // Exactly one of Ext and Int is skipped, and Both never equals the skipped mode, so Both rows
  // always pass.
  const Mode skipped = is_internal_deployment() ? Ext : Int;
  // The first call builds the table. Later calls, and later schemas, reuse the same rows.
  for (const Row& row : schema_rows()) {
    if (row.mode == skipped) continue;
    // C++20 designated initialisers must follow the declaration order of ConfigEntry's members, so
    // this list has to change if those members are reordered. A null variable pointer becomes
    // nullopt, because building a string_view from a null char pointer is undefined.
    register_config_entry(schema, ConfigEntry{
                                      .default_value = row.default_value,
                                      .name = row.name,
                                      .json_config = row.json_config,
                                      .target = row.target,
                                      .description = row.description,
                                      .section = row.section,
                                      .env_var = row.env_var ? std::optional<std::string_view>(row.env_var)
                                                             : std::nullopt,
                                      .empty_ok = row.empty_ok,
                                  });
  }
}

}  // namespace dodidod::streaming_core::config
