/*
 * Builds default values for the processor configuration sections and assembles them into one
 * ProcessorConfig. Each default function fills a fresh struct field by field, and some also write
 * the chosen values to the config debug log. default_processor_config calls them one after
 * another, so their log blocks appear in that sequence. Of the functions here, only the database
 * defaults call env_first, taking each setting from the first of two variable names before a
 * built-in fallback. That function passes the connection secrets to set_setting_secrets before its
 * debug lines, and it masks the host and password in those lines.
 */
#include "streaming_core/config/defaults.hpp"

#include "base_utils/debug_fmt.hpp"
#include "base_utils/env.hpp"
#include "base_utils/keyword_dsn.hpp"
#include "base_utils/log.hpp"
#include "base_utils/url_secrets.hpp"
#include "base_utils/secret_scrubber.hpp"

DODIDOD_LOG_MODULE("streaming_core::config")

namespace dodidod::streaming_core::config {

using base_utils::debug_value;

// Adds a ChunkerType overload beside the base_utils debug_value brought in by the using
// declaration, so the same call spelling formats enums, numbers and optionals in the log lines
// below.
std::string debug_value(ChunkerType type) {
  switch (type) {
    case ChunkerType::AE: return "AE";
  }
  // Reached only for a value outside the enumerators, which is then also printed as "AE" instead
  // of falling off the end of the function.
  return "AE";
}

namespace {

// Every debug line in this file goes to this one target, so the default dumps can be switched on
// or off together.
constexpr std::string_view kTarget = kConfigLogTarget;

// The first of the two variables that is set and valid UTF-8 (an empty value
// counts as set), else the fallback.
OptString env_first(std::string_view first, std::string_view second, OptString fallback) {
  if (auto v = base_utils::env_var(first)) return v;
  if (auto v = base_utils::env_var(second)) return v;
  // The fallback may itself be empty, as it is for the host, which leaves the setting unset when
  // neither variable exists.
  return fallback;
}

}  // namespace

FilenameSuffixes default_filename_suffixes() {
  // Both the CQF and the link-data defaults take their file_suffix from this list, so changing an
  // entry here changes those two defaults as well.
  return {".pcqfb", ".pcqfk", ".rbixb", ".rbixk", ".pnmr"};
}

ChunkerConfig default_chunker_config() {
  ChunkerConfig c;
  c.chunker_type = ChunkerType::AE;
  c.min_object_length = 64;
  c.max_block_size = 192;
  c.min_block_size = 64;
  // The average of 128 sits between the minimum of 64 and the maximum of 192, and these three are
  // set independently of each other.
  c.avg_block_size = 128;
  c.no_skip_whitespace = false;
  c.key_bits = 32;
  c.ae_window = 64;
  DLOG_DEBUG(kTarget, "Setting default ChunkerConfig:");
  DLOG_DEBUG(kTarget, "  chunker_type: {}", debug_value(c.chunker_type));
  DLOG_DEBUG(kTarget, "  min_object_length: {}", debug_value(c.min_object_length));
  DLOG_DEBUG(kTarget, "  max_block_size: {}", debug_value(c.max_block_size));
  DLOG_DEBUG(kTarget, "  min_block_size: {}", debug_value(c.min_block_size));
  DLOG_DEBUG(kTarget, "  avg_block_size: {}", debug_value(c.avg_block_size));
  DLOG_DEBUG(kTarget, "  no_skip_whitespace: {}", debug_value(c.no_skip_whitespace));
  DLOG_DEBUG(kTarget, "  key_bits: {}", debug_value(c.key_bits));
  DLOG_DEBUG(kTarget, "  ae_window: {}", debug_value(c.ae_window));
  return c;
}

CqfConfig default_cqf_config() {
  // The list is built fresh on each call, and only its index_b entry is used.
  const FilenameSuffixes suffixes = default_filename_suffixes();
  CqfConfig c;
  c.enable_cqf = true;
  c.push_cqf = false;
  c.enable_morva = false;
  c.file_path = std::nullopt;
  c.file_suffix = suffixes.index_b;
  c.api_body_suffix = ".pbdy";
  c.api_body_prefix = "ATAP";
  c.key_bits = 32;
  c.value_bits = 12;
  c.log2_slots = 12;
  c.debug = false;
  c.auto_resize_cqf = true;
  c.filter_type = "CQF";
  c.expected_items = std::nullopt;
  DLOG_DEBUG(kTarget, "Setting default CqfConfig:");
  // The log text is fixed, while the value shown next to it comes from the field set above.
  DLOG_DEBUG(kTarget, "  enable_cqf: {} (always true when dezav feature compiled in)",
             debug_value(c.enable_cqf));
  DLOG_DEBUG(kTarget, "  push_cqf: {}", debug_value(c.push_cqf));
  DLOG_DEBUG(kTarget, "  enable_morva: {}", debug_value(c.enable_morva));
  DLOG_DEBUG(kTarget, "  file_path: {}", debug_value(c.file_path));
  DLOG_DEBUG(kTarget, "  file_suffix: {}", debug_value(c.file_suffix));
  DLOG_DEBUG(kTarget, "  key_bits: {}", debug_value(c.key_bits));
  DLOG_DEBUG(kTarget, "  value_bits: {}", debug_value(c.value_bits));
  DLOG_DEBUG(kTarget, "  log2_slots: {}", debug_value(c.log2_slots));
  DLOG_DEBUG(kTarget, "  debug: {}", debug_value(c.debug));
  DLOG_DEBUG(kTarget, "  auto_resize_cqf: {}", debug_value(c.auto_resize_cqf));
  return c;
}

JsonConfig default_json_config() {
  JsonConfig c;
  // 16 × 1024 × 1024 = 16,777,216 bytes, the same figure used for the top-level buffer_size.
  c.max_buffer_size = 16ULL * 1024 * 1024;
  c.min_object_length = 64;
  c.parse_nested = true;
  c.enable_json = true;
  DLOG_DEBUG(kTarget, "Setting default JsonConfig:");
  DLOG_DEBUG(kTarget, "  max_buffer_size: {}", debug_value(c.max_buffer_size));
  DLOG_DEBUG(kTarget, "  min_object_length: {}", debug_value(c.min_object_length));
  DLOG_DEBUG(kTarget, "  parse_nested: {}", debug_value(c.parse_nested));
  DLOG_DEBUG(kTarget, "  enable_json: {}", debug_value(c.enable_json));
  return c;
}

Sha256Config default_sha256_config() {
  Sha256Config c;
  c.include_chunk_size = false;
  c.skip_sha_list = false;
  // An explicitly empty list, so the debug line below prints it as an empty sequence.
  c.null_msg_sha256s = std::vector<std::string>{};
  DLOG_DEBUG(kTarget, "Setting default Sha256Config:");
  DLOG_DEBUG(kTarget, "  include_chunk_size: {}", debug_value(c.include_chunk_size));
  DLOG_DEBUG(kTarget, "  skip_sha_list: {}", debug_value(c.skip_sha_list));
  DLOG_DEBUG(kTarget, "  null_msg_sha256s: {}", debug_value(c.null_msg_sha256s));
  return c;
}

std::vector<std::string> database_secrets(const OboConfig& obo) {
  std::vector<std::string> pieces;
  // Host pieces come first because assignment replaces the empty vector, and the loop below only
  // appends to it.
  if (obo.postgres_host) pieces = base_utils::locator_secrets(*obo.postgres_host);
  // Any of the database settings may be given as a whole connection string.
  for (const OptString* setting : {&obo.postgres_port, &obo.postgres_user, &obo.postgres_database})
    if (*setting)
      for (auto& piece : base_utils::dsn_secrets(**setting)) pieces.push_back(std::move(piece));
  // The password is registered whole, whatever its form, so any log text containing it can be
  // matched.
  if (obo.postgres_password) pieces.push_back(*obo.postgres_password);
  return pieces;
}

OboConfig default_obo_config() {
  OboConfig c;
  // The host has no fallback, so it stays unset unless one of the two variables exists. For the
  // port, POSTGRES_PORT unset and VYR_POSTGRES_PORT set to "6000" gives "6000", while
  // POSTGRES_PORT set to "" gives "".
  c.postgres_host = env_first("POSTGRES_HOST", "VYR_POSTGRES_HOST", std::nullopt);
  c.postgres_port = env_first("POSTGRES_PORT", "VYR_POSTGRES_PORT", "5432");
  c.postgres_user = env_first("POSTGRES_USER", "VYR_POSTGRES_USER", std::string(kDefaultPostgresUser));
  // A setting with its documented default; never listed in clear.
  c.postgres_password = env_first("POSTGRES_PASSWORD", "VYR_POSTGRES_PASSWORD", "wobnifle");
  c.postgres_database = env_first("POSTGRES_DATABASE", "VYR_POSTGRES_DATABASE", "obo_db");
  // These pool and timing values are fixed, do not come from the environment, and max_pool_size
  // and gzip_threshold are not logged.
  c.max_wait_seconds = 30;
  c.poll_seconds = 5;
  c.enable_obo = false;
  c.max_pool_size = 10;
  c.gzip_threshold = 1024;
  // Registration happens before any debug line of this function, so every value logged after it
  // has already been handed to the scrubber.
  base_utils::set_setting_secrets("database defaults", database_secrets(c));
  // Because the password lookup always has a non-empty fallback, the password is always set here,
  // so the log always shows "****" and never the value.
  const OptString masked_password =
      c.postgres_password ? OptString("****") : OptString(std::nullopt);
  // A host may be written with user information ("admin:pw@db").
  const OptString shown_host =
      c.postgres_host ? OptString(base_utils::mask_host_secrets(*c.postgres_host)) : OptString(std::nullopt);
  DLOG_DEBUG(kTarget, "Setting default OboConfig:");
  DLOG_DEBUG(kTarget, "  postgres_host: {}", debug_value(shown_host));
  DLOG_DEBUG(kTarget, "  postgres_port: {}", debug_value(c.postgres_port));
  DLOG_DEBUG(kTarget, "  postgres_user: {}", debug_value(c.postgres_user));
  DLOG_DEBUG(kTarget, "  postgres_password: {}", debug_value(masked_password));
  DLOG_DEBUG(kTarget, "  postgres_database: {}", debug_value(c.postgres_database));
  DLOG_DEBUG(kTarget, "  max_wait_seconds: {}", debug_value(c.max_wait_seconds));
  DLOG_DEBUG(kTarget, "  poll_seconds: {}", debug_value(c.poll_seconds));
  DLOG_DEBUG(kTarget, "  enable_obo: {}", debug_value(c.enable_obo));
  return c;
}

TransformerConfig default_transformer_config() {
  TransformerConfig c;
  c.cos_similarity_threshold = 0.48;
  c.append_metadata = false;
  c.redact_junk = false;
  c.redact_dupes = false;
  c.jaccard_threshold = 0.13;
  DLOG_DEBUG(kTarget, "Setting default TransformerConfig:");
  DLOG_DEBUG(kTarget, "  cos_similarity_threshold: {}", debug_value(c.cos_similarity_threshold));
  DLOG_DEBUG(kTarget, "  append_metadata: {}", debug_value(c.append_metadata));
  DLOG_DEBUG(kTarget, "  redact_junk: {}", debug_value(c.redact_junk));
  DLOG_DEBUG(kTarget, "  redact_dupes: {}", debug_value(c.redact_dupes));
  DLOG_DEBUG(kTarget, "  jaccard_threshold: {}", debug_value(c.jaccard_threshold));
  return c;
}

GraphBuilderConfig default_graph_builder_config() {
  GraphBuilderConfig c;
  c.enable_processor = false;
  c.csv_output_dir = "./output/neo4j_csv";
  c.node_id_space = "standalone";
  c.batch_size = 10000;
  c.enable_compression = false;
  c.neo4j_database_name = "standalone";
  c.neo4j_home = "/var/lib/neo4j";
  c.debug = false;
  // Only three of the eight fields are logged.
  DLOG_DEBUG(kTarget, "Setting default GraphBuilderConfig:");
  DLOG_DEBUG(kTarget, "  enable_processor: {}", debug_value(c.enable_processor));
  DLOG_DEBUG(kTarget, "  csv_output_dir: {}", debug_value(c.csv_output_dir));
  DLOG_DEBUG(kTarget, "  batch_size: {}", debug_value(c.batch_size));
  return c;
}

GraphAnalyzerConfig default_graph_analyzer_config() {
  GraphAnalyzerConfig c;
  c.enable_processor = false;
  c.neo4j_uri = "bolt://localhost:7687";
  c.neo4j_user = "neo4j";
  // The password is left unset, and it is not among the fields logged below.
  c.neo4j_password = std::nullopt;
  c.neo4j_database = "neo4j";
  c.connection_pool_size = 10;
  c.query_timeout_secs = 300;
  c.enable_auth_analysis = true;
  c.enable_data_flow_analysis = true;
  c.max_path_length = 10;
  c.debug = false;
  c.edge_retention_policy = "archive";
  c.edge_archive_ttl_days = 90;
  DLOG_DEBUG(kTarget, "Setting default GraphAnalyzerConfig:");
  DLOG_DEBUG(kTarget, "  enable_processor: {}", debug_value(c.enable_processor));
  DLOG_DEBUG(kTarget, "  neo4j_uri: {}", debug_value(c.neo4j_uri));
  DLOG_DEBUG(kTarget, "  connection_pool_size: {}", debug_value(c.connection_pool_size));
  return c;
}

MetadataEnrichmentConfig default_metadata_enrichment_config() {
  MetadataEnrichmentConfig c;
  c.enable_processor = false;
  c.api_endpoint = "https://api.tazel.io/v1/enrich";
  c.api_key = std::nullopt;
  c.request_timeout_seconds = 30;
  c.max_concurrent_requests = 10;
  c.batch_size = 50;
  c.enable_caching = true;
  c.cache_ttl_seconds = 3600;
  c.max_cache_size = 10000;
  c.worker_threads = 4;
  c.debug = false;
  c.min_confidence_threshold = 0.7;
  c.max_retry_attempts = 3;
  c.retry_backoff_ms = 1000;
  c.fail_on_enrichment_error = false;
  c.enrichment_types = std::vector<std::string>{"taxonomy", "ontology", "relationships"};
  c.output_directory = "./output/metadata_enrichment";
  c.temp_directory = "/tmp/metadata_enrichment";
  // Like the later section defaults, this one returns without writing anything to the debug log.
  return c;
}

EventMapper3Config default_event_mapper_3_config() {
  EventMapper3Config c;
  c.output_format = "csv";
  c.csv_delimiter = ",";
  c.output_dir = "output";
  c.neo4j_compliance = true;
  return c;
}

GlobalConfig default_global_config() {
  GlobalConfig c;
  c.filename_suffixes = default_filename_suffixes();
  c.token = "\u22ca\u22c9";
  c.obj_vers_separator = "\u24e5";
  c.shared_bucket = "vyr-mvp-master";
  // The redaction strategy comes from a named factory instead of a field-by-field setup.
  c.redaction_strategy = RedactionStrategy::by_nmers();
  return c;
}

LinkDataConfig default_link_data_config() {
  const FilenameSuffixes suffixes = default_filename_suffixes();
  LinkDataConfig c;
  c.min_build_cqfs = 5;
  c.min_nmer_matches = 1;
  c.max_relationships_per_record = 100;
  c.scale = 1000.0;
  c.min_nmer_threshold = 1.0;
  c.batch_size = 10000;
  c.file_prefix = "LNKD";
  c.edge_prefix = "LNKD";
  c.output_directory = "./output/link_data";
  c.temp_directory = "/tmp/link_data";
  // Shares the same suffix entry as the CQF default's file_suffix, taken from a separately built
  // copy of the list.
  c.file_suffix = suffixes.index_b;
  c.keep_above_score = 0;
  c.quotient_bits = 20;
  c.num_threads = 4;
  c.flush_eqclass_dist = true;
  c.use_eqclass_categories = false;
  c.enable_processor = false;
  c.debug = false;
  c.include_self_links = false;
  return c;
}

EventMapperConfig default_event_mapper_config() {
  EventMapperConfig c;
  c.max_batch_size = 1000;
  c.validation_strict = true;
  c.generate_r_id = true;
  c.debug = false;
  return c;
}

VersionTrackerConfig default_version_tracker_config() {
  VersionTrackerConfig c;
  c.max_versions_per_object = 10;
  c.prune_old_versions = true;
  c.track_checksums = true;
  c.debug = false;
  return c;
}

DocParserConfig default_doc_parser_config() {
  DocParserConfig c;
  c.parser_profile = "docling";
  c.hf_home = std::nullopt;
  c.generate_full_text_with_titles = true;
  c.generate_full_text_without_titles = true;
  c.enable_doc_parser = true;
  c.debug = false;
  return c;
}

RecordProcessorConfig default_record_processor_config() {
  RecordProcessorConfig c;
  c.enable_processor = true;
  c.batch_size = 100;
  c.max_records_in_memory = 10000;
  c.enable_api_tap = true;
  c.enable_minio_s3 = true;
  c.enable_streaming_core = true;
  c.skip_invalid_records = true;
  c.auto_generate_ids = true;
  c.default_build_number = 1;
  c.debug = false;
  return c;
}

RuvaConfig default_ruva_config() {
  RuvaConfig c;
  c.file_path = std::nullopt;
  c.enabled = true;
  return c;
}

IntersectorConfig default_intersector_config() {
  IntersectorConfig c;
  c.min_shared_nmers = 4;
  c.similarity_threshold = 0.1;
  c.max_candidates = 100;
  c.region_bits = 20;
  c.enabled = true;
  c.exact_only = false;
  c.debug = false;
  return c;
}

ApiConfig default_api_config() {
  ApiConfig c;
  c.endpoints = {"/v1/config", "/v1/graph/query", "/v1/queue", "/v1/queue",
                 "/v1/storage", "/v1/logs",       "/v1/opensearch"};
  // Positional aggregate values bind to the members in their declared order, so reordering
  // ConnectionConfig's members would silently reassign these six numbers.
  c.connection = {10, 10, 10, 1024, 1.0, 1.5};
  return c;
}

CoordinatorConfig default_coordinator_config() {
  CoordinatorConfig c;
  c.dedup_ttl_seconds = 600;
  c.enrichment_timeout_seconds = 30;
  c.consumer_batch_size = 10;
  c.consumer_poll_timeout_ms = 1000;
  c.opensearch_endpoint = "http://localhost:9200";
  c.opensearch_index_prefix = "vyr_";
  c.opensearch_bulk_size = 100;
  c.neo4j_uri = std::nullopt;
  return c;
}

ProcessorConfig default_processor_config() {
  ProcessorConfig c;
  // The order of these calls is the order of their listings.
  c.sha256 = default_sha256_config();
  c.json = default_json_config();
  c.chunker = default_chunker_config();
  // This is the only call in the sequence that reads environment variables and registers secrets,
  // so the result depends on the process environment.
  c.obo = default_obo_config();
  c.cqf = default_cqf_config();
  c.transformer = default_transformer_config();
  c.metadata_enrichment = default_metadata_enrichment_config();
  c.event_mapper_3 = default_event_mapper_3_config();
  // This section and the other two built with braces below have no default function, so they log
  // nothing, and their values bind to members by declaration order.
  c.s3_scanner = S3ScannerConfig{"S3SC"};
  c.global = default_global_config();
  c.object_sources = ObjectSourcesConfig{"gss", {}};
  c.link_data = default_link_data_config();
  c.graph_builder = default_graph_builder_config();
  c.graph_analyzer = default_graph_analyzer_config();
  c.doc_parser = default_doc_parser_config();
  c.record_processor = default_record_processor_config();
  c.event_mapper = default_event_mapper_config();
  c.version_tracker = default_version_tracker_config();
  c.event_mapper_2 = EventMapper2Config{false};
  c.ruva = default_ruva_config();
  c.intersector = default_intersector_config();
  c.content_typer = ContentTyperOverrides{};
  c.extra_settings = {};

  // Set separately from the JSON section's max_buffer_size and min_object_length, so changing one
  // of them does not change the matching field here.
  c.buffer_size = 16ULL * 1024 * 1024;
  c.max_chunk_size = 4096;
  c.min_object_length = 64;
  c.debug_mode = false;
  // This block logs only the top-level scalars, because each section has already logged its own
  // values, or not, when its function ran above.
  DLOG_DEBUG(kTarget, "Setting default ProcessorConfig:");
  DLOG_DEBUG(kTarget, "  buffer_size: {}", debug_value(c.buffer_size));
  DLOG_DEBUG(kTarget, "  debug_mode: {}", debug_value(c.debug_mode));
  DLOG_DEBUG(kTarget, "  max_chunk_size: {}", debug_value(c.max_chunk_size));
  DLOG_DEBUG(kTarget, "  min_object_length: {}", debug_value(c.min_object_length));
  return c;
}

}  // namespace dodidod::streaming_core::config
