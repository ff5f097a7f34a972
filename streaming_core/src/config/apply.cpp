/*
 * Maps dotted configuration keys to setters that convert one JSON value and write the matching
 * LoadedConfig field. Each converter returns nullopt for a value of the wrong type or range, and
 * `set` then leaves the field unchanged, so a bad value keeps the previous setting without a log
 * line. The `global`, `link_data` and `doc_parser` sections may be absent, and their keys are
 * dropped while they are. The table is built once on first use, and keys it does not know are kept
 * whole in `extra_settings`.
 */
#include "streaming_core/config/apply.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base_utils/ascii.hpp"
#include "base_utils/log.hpp"
#include "base_utils/made_once.hpp"
#include "base_utils/whitespace.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/json_debug.hpp"

DODIDOD_LOG_MODULE("streaming_core::config::loader")

namespace dodidod::streaming_core::config {

namespace {

using nlohmann::json;
using Type = json::value_t;

// Both powers of two are exact doubles. They serve as exclusive bounds because the largest uint64
// value has no exact double (it rounds up to 2^64), so a check of "< 2^64" keeps the cast in
// range.
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kTwoTo63 = 9223372036854775808.0;

// JSON integers as the reader gives them: unsigned when non-negative, signed
// otherwise (a value built in code may hold a non-negative signed integer).
std::optional<std::uint64_t> non_negative_integer(const json& v) {
  if (v.type() == Type::number_unsigned) return v.get<std::uint64_t>();
  // The cast is in range because the value was just checked to be non-negative.
  if (v.type() == Type::number_integer && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Rejects NaN, both infinities and any value with a fractional part.
bool is_integral(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// An integer from 0 to 2^64-1. An integral float counts too: environment
// overrides always arrive as floats, and a float-only parse would silently
// drop documented overrides of integer settings.
std::optional<std::uint64_t> unsigned_integer(const json& v) {
  if (auto u = non_negative_integer(v)) return u;
  if (v.type() == Type::number_float) {
    const double d = v.get<double>();
    // For example, 4096.0 gives 4096, while 1.5, -1.0 and 1e20 (above 2^64, about 1.8e19) give
    // nullopt.
    if (is_integral(d) && d >= 0.0 && d < kTwoTo64) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// An integer from -2^63 to 2^63-1, integral floats included.
std::optional<std::int64_t> signed_integer(const json& v) {
  switch (v.type()) {
    case Type::number_integer:
      return v.get<std::int64_t>();
    case Type::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // Unsigned values above 2^63-1 are rejected rather than wrapped to negative numbers.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Type::number_float: {
      const double d = v.get<double>();
      // -2^63 is included because it is an exact double and the smallest int64. 2^63 itself is
      // excluded.
      if (is_integral(d) && d >= -kTwoTo63 && d < kTwoTo63) return static_cast<std::int64_t>(d);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Any number, truncated toward zero and clamped to [0, max].
std::optional<std::uint64_t> saturating_unsigned(const json& v, std::uint64_t max) {
  // Booleans, strings and null are not numbers and give nullopt; every number gives a value.
  if (!v.is_number()) return std::nullopt;
  if (auto u = non_negative_integer(v)) return std::min(*u, max);
  // Any negative integer clamps to 0.
  if (v.type() == Type::number_integer) return 0;  // negative
  const double d = v.get<double>();
  // Floats truncate: 2.9 gives 2, -3.7 and NaN give 0, and 1e30 gives max.
  if (std::isnan(d) || d <= 0.0) return 0;
  // For the uint64 maximum, static_cast<double>(max) rounds to 2^64. Every double below it
  // therefore converts in range, and anything at or above it clamps.
  if (d >= static_cast<double>(max)) return max;
  return static_cast<std::uint64_t>(d);
}

std::optional<std::uint64_t> u64_from_integer(const json& v) { return unsigned_integer(v); }

std::optional<std::uint64_t> u64_from_number(const json& v) {
  return saturating_unsigned(v, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::uint32_t> u32_from_integer(const json& v) {
  // Keeps the low 32 bits: 2^32 + 5 gives 5, and 4294967296.0 gives 0.
  if (auto u = unsigned_integer(v)) return static_cast<std::uint32_t>(*u);
  return std::nullopt;
}

std::optional<std::uint32_t> u32_from_number(const json& v) {
  // Integers keep their low 32 bits; every other number is clamped.
  if (auto u = non_negative_integer(v)) return static_cast<std::uint32_t>(*u);
  // Floats clamp here instead of wrapping: 5e9 gives 4294967295, while the integer 5000000000
  // gives 705032704 through the line above.
  if (auto s = saturating_unsigned(v, std::numeric_limits<std::uint32_t>::max()))
    return static_cast<std::uint32_t>(*s);
  return std::nullopt;
}

std::optional<std::int32_t> i32_from_integer(const json& v) {
  // The value is cut to 32 bits and read back in two's complement: 2147483648 gives -2147483648
  // and -1 stays -1. Fractional floats are rejected.
  if (auto s = signed_integer(v)) return static_cast<std::int32_t>(static_cast<std::uint32_t>(*s));
  return std::nullopt;
}

std::optional<std::int64_t> i64_from_integer(const json& v) { return signed_integer(v); }

// Integers of either sign are accepted and widened to double.
std::optional<double> float_from_number(const json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<bool> bool_value(const json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<bool> negated_bool(const json& v) {
  if (auto b = bool_value(v)) return !*b;
  return std::nullopt;
}

std::optional<std::string> string_value(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// A string is passed through unchecked. An integral number, float included, becomes its decimal
// text: 5432.0 gives "5432".
std::optional<std::string> port_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (auto u = unsigned_integer(v)) return std::to_string(*u);
  return std::nullopt;
}

// Bodies below 256 bytes are never worth compressing.
std::optional<std::uint64_t> threshold(const json& v) {
  // For example, 100 gives 256, while 1024 stays 1024.
  if (auto u = unsigned_integer(v)) return std::max<std::uint64_t>(*u, 256);
  return std::nullopt;
}

// Non-string items are dropped without a word: ["a", 1] gives ["a"]. An empty array still gives an
// empty list, which replaces the field.
std::optional<std::vector<std::string>> list_value(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const json& item : v)
    if (item.is_string()) items.push_back(item.get<std::string>());
  return items;
}

template <typename T>
void set(std::optional<T>& field, std::optional<T> value) {
  if (value) field = std::move(*value);
}

template <typename T>
void set(T& field, std::optional<T> value) {
  if (value) field = std::move(*value);
}

// Never changes the configuration; it only warns on a name other than "ae" once the name is
// trimmed and lowercased, so " AE " passes quietly. Non-string values are ignored without a
// warning.
void set_chunker_type(LoadedConfig&, const json& v) {
  if (!v.is_string()) return;
  const std::string& text = v.get_ref<const std::string&>();
  const std::string name = base_utils::ascii_lower(base_utils::trim_whitespace(text));
  // AE is the only chunker there is; any other name keeps it.
  if (name != "ae") DLOG_WARN(kConfigLogTarget, "Unknown chunker type '{}', using default AE chunker", text);
}

// Ignored while the doc_parser section is absent. The suffix is added unless "huggingface" appears
// anywhere: "/data" becomes "/data/huggingface", "/data/" becomes "/data//huggingface", and
// "/srv/huggingface_cache" is kept.
void set_hf_home(LoadedConfig& c, const json& v) {
  if (!c.doc_parser || !v.is_string()) return;
  std::string text = v.get<std::string>();
  // The template reads the local data prefix; the model cache lives below it.
  if (text.find("huggingface") == std::string::npos) text += "/huggingface";
  c.doc_parser->hf_home = std::move(text);
}

// A non-string value, or a missing global section, keeps the current strategy. A string that fails
// to parse resets it to by_nmers rather than keeping the previous one.
void set_redaction_strategy(LoadedConfig& c, const json& v) {
  if (!v.is_string()) {
    DLOG_DEBUG(kConfigLogTarget, "redaction_strategy value is not a string: {}", debug_json(v));
    return;
  }
  const std::string& text = v.get_ref<const std::string&>();
  DLOG_DEBUG(kConfigLogTarget, "Processing redaction_strategy with value: '{}'", text);
  if (!c.global) {
    DLOG_DEBUG(kConfigLogTarget, "config.global is None when setting redaction_strategy");
    return;
  }
  auto parsed = parse_redaction_strategy(text);
  if (parsed) {
    DLOG_DEBUG(kConfigLogTarget, "Successfully parsed redaction strategy: {}", parsed->debug());
    c.global->redaction_strategy = std::move(*parsed);
  } else {
    DLOG_WARN(kConfigLogTarget, "Invalid redaction_strategy '{}': {}. Using default (by_nmers)", text,
              parsed.error());
    c.global->redaction_strategy = RedactionStrategy::by_nmers();
  }
}

using Setter = void (*)(LoadedConfig&, const json&);

// Setters of fields inside a section that may be absent; absent means ignored.
#define LINK_DATA(field, conv) \
  [](LoadedConfig& c, const json& v) { if (c.link_data) set(c.link_data->field, conv(v)); }
#define GLOBAL(field, conv) \
  [](LoadedConfig& c, const json& v) { if (c.global) set(c.global->field, conv(v)); }
#define DOC_PARSER(field, conv) \
  [](LoadedConfig& c, const json& v) { if (c.doc_parser) set(c.doc_parser->field, conv(v)); }
// For fields that always exist. path may be nested, such as chunker.max_block_size, and need not
// match the key: "api_body.file_suffix" writes cqf.api_body_suffix.
#define FIELD(path, conv) [](LoadedConfig& c, const json& v) { set(c.path, conv(v)); }

// Keys are string_views of string literals, so they stay valid for as long as the map.
const std::unordered_map<std::string_view, Setter>& setters() {
  static constinit base_utils::MadeOnce<const std::unordered_map<std::string_view, Setter>> made;
  // In the entries, "_from_integer" converters reject fractional values while "_from_number" ones
  // truncate and clamp. The negated_bool entries store the opposite of the given flag, and the
  // threshold entries raise small values to 256.
  return made.get([] { return new std::unordered_map<std::string_view, Setter>{
      // Top level.
      {"buffer_size", FIELD(buffer_size, u64_from_number)},
      {"max_chunk_size", FIELD(max_chunk_size, u64_from_number)},
      {"min_object_length",
       [](LoadedConfig& c, const json& v) {
         // One converted value goes to all three fields, so they stay equal; a value that fails
         // conversion changes none of them.
         const auto value = u64_from_number(v);
         set(c.min_object_length, value);
         set(c.chunker.min_object_length, value);
         set(c.json.min_object_length, value);
       }},
      {"debug_mode", FIELD(debug_mode, bool_value)},
      // chunker
      {"chunker.chunker_type", set_chunker_type},
      {"chunker.max_block_size", FIELD(chunker.max_block_size, u64_from_integer)},
      {"chunker.min_block_size", FIELD(chunker.min_block_size, u64_from_integer)},
      {"chunker.avg_block_size", FIELD(chunker.avg_block_size, u64_from_integer)},
      {"chunker.ae_window", FIELD(chunker.ae_window, u64_from_integer)},
      {"chunker.key_bits", FIELD(chunker.key_bits, u32_from_integer)},
      // The deployment member says "skip white space"; the field says the opposite.
      {"chunker.no_skip_whitespace", FIELD(chunker.no_skip_whitespace, negated_bool)},
      // cqf
      {"cqf.push_cqf", FIELD(cqf.push_cqf, bool_value)},
      {"cqf.enable_morva", FIELD(cqf.enable_morva, bool_value)},
      {"cqf.debug", FIELD(cqf.debug, bool_value)},
      {"cqf.auto_resize_cqf", FIELD(cqf.auto_resize_cqf, bool_value)},
      {"cqf.file_path", FIELD(cqf.file_path, string_value)},
      {"cqf.file_suffix", FIELD(cqf.file_suffix, string_value)},
      {"api_body.file_suffix", FIELD(cqf.api_body_suffix, string_value)},
      {"cqf.api_body_prefix", FIELD(cqf.api_body_prefix, string_value)},
      {"cqf.key_bits", FIELD(cqf.key_bits, u64_from_integer)},
      {"cqf.value_bits", FIELD(cqf.value_bits, u64_from_integer)},
      {"cqf.log2_slots", FIELD(cqf.log2_slots, u32_from_integer)},
      // ruva
      {"ruva.file_path", FIELD(ruva.file_path, string_value)},
      // json
      {"json.enable_json", FIELD(json.enable_json, bool_value)},
      {"json.parse_nested", FIELD(json.parse_nested, bool_value)},
      {"json.max_buffer_size", FIELD(json.max_buffer_size, u64_from_integer)},
      // sha256: the deployment member says "enter the nmers"; the field says skip them.
      {"sha256.include_chunk_size", FIELD(sha256.include_chunk_size, bool_value)},
      {"sha256.skip_sha_list", FIELD(sha256.skip_sha_list, negated_bool)},
      // obo
      {"obo.enable_obo", FIELD(obo.enable_obo, bool_value)},
      {"obo.postgres_host", FIELD(obo.postgres_host, string_value)},
      {"obo.postgres_port", FIELD(obo.postgres_port, port_text)},
      {"obo.postgres_user", FIELD(obo.postgres_user, string_value)},
      {"obo.postgres_password", FIELD(obo.postgres_password, string_value)},
      {"obo.postgres_database", FIELD(obo.postgres_database, string_value)},
      {"obo.max_wait_seconds", FIELD(obo.max_wait_seconds, u64_from_integer)},
      {"obo.poll_seconds", FIELD(obo.poll_seconds, u64_from_integer)},
      {"obo.max_pool_size", FIELD(obo.max_pool_size, u64_from_integer)},
      {"obo.gzip_threshold", FIELD(obo.gzip_threshold, threshold)},
      // transformer
      {"transformer.cos_similarity_threshold", FIELD(transformer.cos_similarity_threshold, float_from_number)},
      {"transformer.jaccard_threshold", FIELD(transformer.jaccard_threshold, float_from_number)},
      {"transformer.append_metadata", FIELD(transformer.append_metadata, bool_value)},
      {"transformer.redact_junk", FIELD(transformer.redact_junk, bool_value)},
      {"transformer.redact_dupes", FIELD(transformer.redact_dupes, bool_value)},
      // record_processor
      {"record_processor.enable_processor", FIELD(record_processor.enable_processor, bool_value)},
      {"record_processor.batch_size", FIELD(record_processor.batch_size, u64_from_integer)},
      {"record_processor.max_records_in_memory", FIELD(record_processor.max_records_in_memory, u64_from_integer)},
      {"record_processor.enable_api_tap", FIELD(record_processor.enable_api_tap, bool_value)},
      {"record_processor.enable_minio_s3", FIELD(record_processor.enable_minio_s3, bool_value)},
      {"record_processor.enable_streaming_core", FIELD(record_processor.enable_streaming_core, bool_value)},
      {"record_processor.skip_invalid_records", FIELD(record_processor.skip_invalid_records, bool_value)},
      {"record_processor.auto_generate_ids", FIELD(record_processor.auto_generate_ids, bool_value)},
      {"record_processor.default_build_number", FIELD(record_processor.default_build_number, i64_from_integer)},
      {"record_processor.debug", FIELD(record_processor.debug, bool_value)},
      // api
      {"api.base_url", FIELD(api.base_url, string_value)},
      {"api.deployment_id", FIELD(api.deployment_id, string_value)},
      {"api.endpoints.config", FIELD(api.endpoints.config, string_value)},
      {"api.endpoints.graph_query", FIELD(api.endpoints.graph_query, string_value)},
      {"api.endpoints.s3_event_queue", FIELD(api.endpoints.s3_event_queue, string_value)},
      {"api.endpoints.api_event_queue", FIELD(api.endpoints.api_event_queue, string_value)},
      {"api.endpoints.storage", FIELD(api.endpoints.storage, string_value)},
      {"api.endpoints.logs", FIELD(api.endpoints.logs, string_value)},
      {"api.endpoints.opensearch", FIELD(api.endpoints.opensearch, string_value)},
      {"api.connection.timeout_secs", FIELD(api.connection.timeout_secs, u64_from_integer)},
      {"api.connection.max_retries", FIELD(api.connection.max_retries, u64_from_integer)},
      {"api.connection.max_pool_size", FIELD(api.connection.max_pool_size, u64_from_integer)},
      {"api.connection.gzip_threshold", FIELD(api.connection.gzip_threshold, threshold)},
      {"api.connection.initial_backoff", FIELD(api.connection.initial_backoff, float_from_number)},
      {"api.connection.backoff_factor", FIELD(api.connection.backoff_factor, float_from_number)},
      // global
      {"global.token", GLOBAL(token, string_value)},
      {"global.obj_vers_separator", GLOBAL(obj_vers_separator, string_value)},
      {"global.shared_bucket", GLOBAL(shared_bucket, string_value)},
      {"global.filename_suffixes.index_b", GLOBAL(filename_suffixes.index_b, string_value)},
      {"global.filename_suffixes.index_k", GLOBAL(filename_suffixes.index_k, string_value)},
      {"global.filename_suffixes.index_rb", GLOBAL(filename_suffixes.index_rb, string_value)},
      {"global.filename_suffixes.index_rk", GLOBAL(filename_suffixes.index_rk, string_value)},
      {"global.filename_suffixes.hashes", GLOBAL(filename_suffixes.hashes, string_value)},
      {"global.redaction_strategy", set_redaction_strategy},
      // link_data
      {"link_data.min_build_cqfs", LINK_DATA(min_build_cqfs, u64_from_integer)},
      {"link_data.min_nmer_matches", LINK_DATA(min_nmer_matches, u64_from_integer)},
      {"link_data.batch_size", LINK_DATA(batch_size, u64_from_integer)},
      {"link_data.max_relationships_per_record", LINK_DATA(max_relationships_per_record, u64_from_integer)},
      {"link_data.keep_above_score", LINK_DATA(keep_above_score, i32_from_integer)},
      {"link_data.quotient_bits", LINK_DATA(quotient_bits, i32_from_integer)},
      {"link_data.num_threads", LINK_DATA(num_threads, i32_from_integer)},
      {"link_data.scale", LINK_DATA(scale, float_from_number)},
      {"link_data.min_nmer_threshold", LINK_DATA(min_nmer_threshold, float_from_number)},
      {"link_data.use_eqclass_categories", LINK_DATA(use_eqclass_categories, bool_value)},
      {"link_data.enable_processor", LINK_DATA(enable_processor, bool_value)},
      {"link_data.flush_eqclass_dist", LINK_DATA(flush_eqclass_dist, bool_value)},
      {"link_data.debug", LINK_DATA(debug, bool_value)},
      {"link_data.file_prefix", LINK_DATA(file_prefix, string_value)},
      {"link_data.edge_prefix", LINK_DATA(edge_prefix, string_value)},
      {"link_data.output_directory", LINK_DATA(output_directory, string_value)},
      {"link_data.temp_directory", LINK_DATA(temp_directory, string_value)},
      {"link_data.file_suffix", LINK_DATA(file_suffix, string_value)},
      // content_typer
      {"content_typer.max_output_size", FIELD(content_typer.max_output_size, u64_from_number)},
      {"content_typer.max_unwrap_iterations", FIELD(content_typer.max_unwrap_iterations, u32_from_number)},
      {"content_typer.max_expansion_ratio", FIELD(content_typer.max_expansion_ratio, float_from_number)},
      {"content_typer.parse_structured", FIELD(content_typer.parse_structured, bool_value)},
      {"content_typer.struct_types", FIELD(content_typer.struct_types, list_value)},
      {"content_typer.script_types", FIELD(content_typer.script_types, list_value)},
      {"content_typer.string_types", FIELD(content_typer.string_types, list_value)},
      {"content_typer.media_types", FIELD(content_typer.media_types, list_value)},
      {"content_typer.compressed_types", FIELD(content_typer.compressed_types, list_value)},
      {"content_typer.always_check_types", FIELD(content_typer.always_check_types, list_value)},
      {"content_typer.ignore_types", FIELD(content_typer.ignore_types, list_value)},
      // doc_parser
      {"doc_parser.generate_full_text_with_titles", DOC_PARSER(generate_full_text_with_titles, bool_value)},
      {"doc_parser.generate_full_text_without_titles", DOC_PARSER(generate_full_text_without_titles, bool_value)},
      {"doc_parser.parser_profile", DOC_PARSER(parser_profile, string_value)},
      {"doc_parser.hf_home", set_hf_home},
  }; });
}

#undef LINK_DATA
#undef GLOBAL
#undef DOC_PARSER
#undef FIELD

}  // namespace

void apply_config_value(LoadedConfig& config, std::string_view target, const json& value) {
  const auto& table = setters();
  // Lookup is exact and case-sensitive, with no trimming. A known key whose value fails conversion
  // is dropped rather than kept in extra_settings.
  if (auto it = table.find(target); it != table.end()) {
    it->second(config, value);
    return;
  }
  // Keys whose sections are held as configuration only keep their value here.
  config.extra_settings.insert_or_assign(std::string(target), value);
}

}  // namespace dodidod::streaming_core::config
