#pragma once
// Built-in defaults of the configuration record. Builders with a listing log
// the value they built at debug level, one record per line, target
// "dodidod::config".

#include <string_view>

#include "streaming_core/config/config.hpp"

namespace dodidod::streaming_core::config {

inline constexpr std::string_view kConfigLogTarget = "dodidod::config";

FilenameSuffixes default_filename_suffixes();

// With a listing.
ChunkerConfig default_chunker_config();
CqfConfig default_cqf_config();
JsonConfig default_json_config();
Sha256Config default_sha256_config();
// Connection fields from POSTGRES_* first, then VYR_POSTGRES_*; the listing
// shows a set password as "****".
OboConfig default_obo_config();
inline constexpr std::string_view kDefaultPostgresUser = "postgres";
// The secrets of the database settings: the password and the user
// information and keywords of the host, however given (the user name alone
// is none: the server's refusals name it, and operators need to read it).
std::vector<std::string> database_secrets(const OboConfig& obo);
TransformerConfig default_transformer_config();
GraphBuilderConfig default_graph_builder_config();
GraphAnalyzerConfig default_graph_analyzer_config();

// Without a listing.
MetadataEnrichmentConfig default_metadata_enrichment_config();
EventMapper3Config default_event_mapper_3_config();
GlobalConfig default_global_config();
LinkDataConfig default_link_data_config();
EventMapperConfig default_event_mapper_config();
VersionTrackerConfig default_version_tracker_config();
DocParserConfig default_doc_parser_config();
RecordProcessorConfig default_record_processor_config();
RuvaConfig default_ruva_config();
IntersectorConfig default_intersector_config();

// The two sections only a LoadedConfig has; no listing.
ApiConfig default_api_config();
CoordinatorConfig default_coordinator_config();

// The built-in default ProcessorConfig, every optional section present, built
// section by section in the start-up order, then the top-level listing.
ProcessorConfig default_processor_config();

}  // namespace dodidod::streaming_core::config
