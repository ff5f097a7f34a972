/*
 * Groups the configuration keys into one struct per section, nested inside ProcessorConfig, which
 * LoadedConfig extends with the api and coordinator sections. Sections held in std::optional can
 * be absent as a whole, while the others always exist, possibly with every leaf unset. Every
 * struct defaults operator==, so two records are equal only when every section, leaf and extra
 * setting matches, including which optionals are set.
 */
#pragma once
// The configuration record. Plain value types throughout: copying a record
// duplicates every string, list and map, so a copy never changes with a later
// install. Leaf fields are optional; each reader decides what unset means.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "streaming_core/config/redaction_strategy.hpp"

namespace dodidod::streaming_core::config {

using OptU64 = std::optional<std::uint64_t>;
using OptU32 = std::optional<std::uint32_t>;
using OptI32 = std::optional<std::int32_t>;
using OptI64 = std::optional<std::int64_t>;
using OptF64 = std::optional<double>;
using OptBool = std::optional<bool>;
using OptString = std::optional<std::string>;
using OptList = std::optional<std::vector<std::string>>;
// Keys sorted by bytes, as the system's JSON objects are.
using JsonMap = std::map<std::string, nlohmann::json>;

// Only one enumerator exists, so chunker_type can hold nothing but AE.
enum class ChunkerType { AE };

std::string debug_value(ChunkerType type);

struct ChunkerConfig {
  // Unlike the other leaves, this one is not optional and starts as AE.
  ChunkerType chunker_type = ChunkerType::AE;
  OptU64 max_block_size;
  OptU64 min_block_size;
  OptU64 avg_block_size;
  OptBool no_skip_whitespace;
  OptU32 key_bits;
  OptU64 ae_window;
  OptU64 min_object_length;

  bool operator==(const ChunkerConfig&) const = default;
};

struct CqfConfig {
  OptBool enable_cqf;
  OptBool push_cqf;
  OptBool enable_morva;
  OptString file_path;
  OptString file_suffix;
  OptString api_body_suffix;
  OptString api_body_prefix;
  OptU64 key_bits;
  OptU64 value_bits;
  OptU32 log2_slots;
  OptBool debug;
  OptBool auto_resize_cqf;
  // Not reached by any configuration key.
  OptString filter_type;
  OptU64 expected_items;

  bool operator==(const CqfConfig&) const = default;
};

struct RuvaConfig {
  OptString file_path;
  OptBool enabled;

  bool operator==(const RuvaConfig&) const = default;
};

// Not reached by any configuration key.
struct IntersectorConfig {
  OptU64 min_shared_nmers;
  OptF64 similarity_threshold;
  OptU64 max_candidates;
  OptU64 region_bits;
  OptBool enabled;
  OptBool exact_only;
  OptBool debug;

  bool operator==(const IntersectorConfig&) const = default;
};

struct JsonConfig {
  OptU64 max_buffer_size;
  // min_object_length also appears in ChunkerConfig and ProcessorConfig; the three are separate
  // fields, and setting one leaves the others unchanged.
  OptU64 min_object_length;
  OptBool parse_nested;
  OptBool enable_json;

  bool operator==(const JsonConfig&) const = default;
};

struct Sha256Config {
  OptBool include_chunk_size;
  OptBool skip_sha_list;
  // An unset list (nullopt) and a set but empty list compare unequal, so a reader that treats both
  // as none must check for both.
  OptList null_msg_sha256s;

  bool operator==(const Sha256Config&) const = default;
};

struct OboConfig {
  OptBool enable_obo;
  OptString postgres_host;
  // The port is held as text, not as a number; any conversion is left to its reader.
  OptString postgres_port;
  OptString postgres_user;
  // default_obo_config lists a set password as "****", and database_secrets collects it along with
  // the host's secrets.
  OptString postgres_password;
  OptString postgres_database;
  OptU64 max_wait_seconds;
  OptU64 poll_seconds;
  OptU64 max_pool_size;
  OptU64 gzip_threshold;

  bool operator==(const OboConfig&) const = default;
};

struct TransformerConfig {
  // Thresholds are plain doubles; this record enforces no range on them.
  OptF64 cos_similarity_threshold;
  OptBool append_metadata;
  OptBool redact_junk;
  OptBool redact_dupes;
  OptF64 jaccard_threshold;

  bool operator==(const TransformerConfig&) const = default;
};

struct RecordProcessorConfig {
  OptBool enable_processor;
  OptU64 batch_size;
  OptU64 max_records_in_memory;
  OptBool enable_api_tap;
  OptBool enable_minio_s3;
  OptBool enable_streaming_core;
  OptBool skip_invalid_records;
  OptBool auto_generate_ids;
  // This field is signed, unlike the other counts, so a negative build number can be stored.
  OptI64 default_build_number;
  OptBool debug;

  bool operator==(const RecordProcessorConfig&) const = default;
};

struct MetadataEnrichmentConfig {
  OptBool enable_processor;
  OptString api_endpoint;
  OptString api_key;
  OptU64 request_timeout_seconds;
  OptU64 max_concurrent_requests;
  OptU64 batch_size;
  OptBool enable_caching;
  OptU64 cache_ttl_seconds;
  OptU64 max_cache_size;
  OptU64 worker_threads;
  OptBool debug;
  OptF64 min_confidence_threshold;
  OptU32 max_retry_attempts;
  OptU64 retry_backoff_ms;
  OptBool fail_on_enrichment_error;
  OptList enrichment_types;
  OptString output_directory;
  OptString temp_directory;

  bool operator==(const MetadataEnrichmentConfig&) const = default;
};

// Always five strings.
struct FilenameSuffixes {
  // These are plain strings, so each always exists; an empty suffix is kept as empty text rather
  // than as unset.
  std::string index_b;   // raw bytes, also combined JSON and raw
  std::string index_k;   // JSON values
  std::string index_rb;  // RUVA raw bytes, also combined
  std::string index_rk;  // RUVA JSON values
  std::string hashes;

  bool operator==(const FilenameSuffixes&) const = default;
};

struct GlobalConfig {
  // get_filename_suffixes falls back to the built-in suffixes only when the whole global section
  // is absent, because this member cannot be unset on its own.
  FilenameSuffixes filename_suffixes;
  OptString token;
  OptString obj_vers_separator;
  OptString shared_bucket;
  // Unset is distinct from a set ByNmers strategy, even though a default-constructed
  // RedactionStrategy is ByNmers.
  std::optional<RedactionStrategy> redaction_strategy;

  bool operator==(const GlobalConfig&) const = default;
};

struct ObjectSourcesConfig {
  OptString default_prefix;
  // Not reached by any configuration key.
  std::map<std::string, std::string> source_prefixes;

  bool operator==(const ObjectSourcesConfig&) const = default;
};

struct EventMapperConfig {
  OptU64 max_batch_size;
  OptBool validation_strict;
  OptBool generate_r_id;
  OptBool debug;

  bool operator==(const EventMapperConfig&) const = default;
};

struct EventMapper2Config {
  OptBool debug;

  bool operator==(const EventMapper2Config&) const = default;
};

struct EventMapper3Config {
  OptString output_format;
  OptString csv_delimiter;
  OptString output_dir;
  OptBool neo4j_compliance;

  bool operator==(const EventMapper3Config&) const = default;
};

struct VersionTrackerConfig {
  OptU64 max_versions_per_object;
  OptBool prune_old_versions;
  OptBool track_checksums;
  OptBool debug;

  bool operator==(const VersionTrackerConfig&) const = default;
};

struct S3ScannerConfig {
  OptString file_prefix;

  bool operator==(const S3ScannerConfig&) const = default;
};

struct LinkDataConfig {
  OptU64 min_build_cqfs;
  OptU64 min_nmer_matches;
  OptString file_prefix;
  OptBool use_eqclass_categories;
  // keep_above_score, quotient_bits and num_threads are signed 32-bit values, so negative numbers
  // survive loading and are left to their readers.
  OptI32 keep_above_score;
  OptI32 quotient_bits;
  OptI32 num_threads;
  OptU64 max_relationships_per_record;
  OptBool enable_processor;
  OptF64 scale;
  OptF64 min_nmer_threshold;
  OptString edge_prefix;
  OptU64 batch_size;
  OptBool flush_eqclass_dist;
  OptString output_directory;
  OptString temp_directory;
  OptBool debug;
  OptString file_suffix;
  // Not reached by any configuration key.
  OptBool include_self_links;

  bool operator==(const LinkDataConfig&) const = default;
};

struct GraphBuilderConfig {
  OptBool enable_processor;
  OptString csv_output_dir;
  OptString node_id_space;
  OptU64 batch_size;
  OptBool enable_compression;
  OptString neo4j_database_name;
  OptString neo4j_home;
  OptBool debug;

  bool operator==(const GraphBuilderConfig&) const = default;
};

struct GraphAnalyzerConfig {
  OptBool enable_processor;
  OptString neo4j_uri;
  OptString neo4j_user;
  OptString neo4j_password;
  OptString neo4j_database;
  OptU64 connection_pool_size;
  OptU64 query_timeout_secs;
  OptBool enable_auth_analysis;
  OptBool enable_data_flow_analysis;
  OptU64 max_path_length;
  OptBool debug;
  OptString edge_retention_policy;  // "archive" or "delete"
  OptU64 edge_archive_ttl_days;

  bool operator==(const GraphAnalyzerConfig&) const = default;
};

// Each set field overrides the content typer's own default.
struct ContentTyperOverrides {
  // A set but empty list is still an override, replacing the default with nothing; only nullopt
  // keeps the content typer's default.
  OptList struct_types;
  OptList script_types;
  OptList string_types;
  OptList media_types;
  OptList compressed_types;
  OptList always_check_types;
  OptList ignore_types;
  OptBool parse_structured;
  OptU32 max_unwrap_iterations;
  OptF64 max_expansion_ratio;
  OptU64 max_output_size;

  bool operator==(const ContentTyperOverrides&) const = default;
};

struct DocParserConfig {
  OptString parser_profile;
  OptString hf_home;
  OptBool generate_full_text_with_titles;
  OptBool generate_full_text_without_titles;
  OptBool enable_doc_parser;
  OptBool debug;

  bool operator==(const DocParserConfig&) const = default;
};

struct ProcessorConfig {
  OptU64 buffer_size;
  OptU64 min_object_length;
  OptBool debug_mode;
  OptU64 max_chunk_size;

  // Sections declared without std::optional, such as this one, are present even in a record built
  // from nothing.
  ChunkerConfig chunker;
  CqfConfig cqf;
  RuvaConfig ruva;
  IntersectorConfig intersector;
  JsonConfig json;
  Sha256Config sha256;
  OboConfig obo;
  TransformerConfig transformer;
  RecordProcessorConfig record_processor;
  // Optional sections may be absent; processor_config_from_loaded fills the absent ones that have
  // a built-in default, but leaves global, s3_scanner and object_sources absent.
  std::optional<MetadataEnrichmentConfig> metadata_enrichment;
  std::optional<GlobalConfig> global;
  std::optional<ObjectSourcesConfig> object_sources;
  std::optional<EventMapperConfig> event_mapper;
  // Unlike event_mapper and event_mapper_3, this section is always present.
  EventMapper2Config event_mapper_2;
  std::optional<EventMapper3Config> event_mapper_3;
  std::optional<VersionTrackerConfig> version_tracker;
  std::optional<S3ScannerConfig> s3_scanner;
  std::optional<LinkDataConfig> link_data;
  std::optional<GraphBuilderConfig> graph_builder;
  std::optional<GraphAnalyzerConfig> graph_analyzer;
  // The section always exists; its unset fields are what leave the content typer's own defaults in
  // force.
  ContentTyperOverrides content_typer;
  std::optional<DocParserConfig> doc_parser;

  // Values of keys without a field of their own, and deployment members that no
  // key names.
  JsonMap extra_settings;

  // JsonMap is a sorted std::map, so two records with the same extra settings compare equal
  // regardless of the order in which the settings were added.
  bool operator==(const ProcessorConfig&) const = default;
};

struct ApiEndpointsConfig {
  // Endpoints are plain strings, not optional, so an endpoint is never unset; an empty one cannot
  // be told apart from one that was never configured.
  std::string config;
  std::string graph_query;
  std::string s3_event_queue;
  std::string api_event_queue;
  std::string storage;
  std::string logs;
  std::string opensearch;

  bool operator==(const ApiEndpointsConfig&) const = default;
};

struct ApiConnectionConfig {
  // These fields start at zero, so a record built without default_api_config carries zero
  // timeouts, retries and backoff.
  std::uint64_t timeout_secs = 0;
  std::uint64_t max_retries = 0;
  std::uint64_t max_pool_size = 0;
  std::uint64_t gzip_threshold = 0;
  double initial_backoff = 0.0;
  double backoff_factor = 0.0;

  bool operator==(const ApiConnectionConfig&) const = default;
};

struct ApiConfig {
  OptString base_url;       // external deployments
  OptString deployment_id;  // internal deployments
  // Not reached by any configuration key.
  OptString host;
  ApiEndpointsConfig endpoints;
  ApiConnectionConfig connection;

  bool operator==(const ApiConfig&) const = default;
};

struct CoordinatorConfig {
  OptU64 dedup_ttl_seconds;
  OptU64 enrichment_timeout_seconds;
  OptU64 consumer_batch_size;
  OptU64 consumer_poll_timeout_ms;
  OptString opensearch_endpoint;
  OptString opensearch_index_prefix;
  OptU64 opensearch_bulk_size;
  OptString neo4j_uri;  // none when unset or empty

  bool operator==(const CoordinatorConfig&) const = default;
};

// What the loader returns: every field of ProcessorConfig plus the two
// sections that are never installed.
struct LoadedConfig : ProcessorConfig {
  // These two sections live only here: processor_config_from_loaded drops api and coordinator, so
  // the installed ProcessorConfig never holds them.
  ApiConfig api;
  CoordinatorConfig coordinator;

  // The defaulted comparison checks the inherited ProcessorConfig part first, then api, then
  // coordinator.
  bool operator==(const LoadedConfig&) const = default;
};

}  // namespace dodidod::streaming_core::config
