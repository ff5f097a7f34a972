#pragma once
// The on-behalf-of decisions as the pipeline and the Python OBO functions call
// them, the start of the processor, and the small helpers they rest on. No
// decision ever fails towards its caller, and none fails open: with OBO on, a
// database failure leaves the decision to the graph filter, and a filter that
// cannot decide keeps every nmer of the decision redacted. Each failure is
// logged.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base_utils/task.hpp"
#include "streaming_core/config/config.hpp"
#include "streaming_core/obo/obo_processor.hpp"
#include "streaming_core/pipeline/ae_chunker.hpp"

namespace dodidod::streaming_core::obo {

using pipeline::FingerprintMap;

struct OboResult {
  std::string user_name;
  std::string api_id;
  // Nmers that stay redacted; empty when nothing is redacted.
  std::vector<std::uint64_t> redact_nmers;

  bool operator==(const OboResult&) const = default;
};

// user_name: obo_user when given and not empty, else api_user; api_id: obo_api
// when given and not empty, else api_id; nothing redacted. Nothing is
// stripped: callers pass a base API id.
OboResult make_obo_result(std::string_view api_user, std::string_view api_id,
                          std::optional<std::string_view> obo_user = std::nullopt,
                          std::optional<std::string_view> obo_api = std::nullopt);

// The base API id: one trailing "-P" or "-G" dropped.
std::string_view strip_api_suffix(std::string_view api_id);

// The organisation tag of every redaction marker.
inline constexpr std::string_view kRedactionMarkerTag = "DODIDOD.IO";

// "!-REDACTED <n>B DODIDOD.IO-!": the marker text without the blanks that chunk
// redaction puts around it.
std::string redaction_marker_text(std::uint64_t byte_count);

// " !-REDACTED <n>B DODIDOD.IO-! ": what replaces n redacted bytes in a chunk.
std::vector<std::uint8_t> redaction_marker(std::uint64_t byte_count);

// Every non-overlapping occurrence of `pattern`, leftmost first, replaced; the
// replacement is never searched again. An empty pattern changes nothing.
std::vector<std::uint8_t> replace_bytes(std::span<const std::uint8_t> text, std::span<const std::uint8_t> pattern,
                                        std::span<const std::uint8_t> replacement);

// The entries of a PostgreSQL text-array literal such as {alice,bob}: braces
// stripped, split at commas, trimmed, empty pieces dropped. No unquoting.
std::vector<std::string> parse_pg_text_array(std::string_view text);

// Whether an edge with this allow list (none: unrestricted) admits the user:
// no list, an empty one or an entry "all" admit everybody, else an entry equal
// to the user. An entry holding a double quote or backslash is a fragment of
// a quoted literal and matches no user.
bool is_user_authorized(const std::optional<std::vector<std::string>>& allow_list, std::string_view user);

// One redaction to write into a JSON document at `path`.
struct RedactionItem {
  std::vector<std::string> path;
  std::string replacement;
  std::uint64_t depth = 0;

  bool operator==(const RedactionItem&) const = default;
};

// The process-wide set of base API ids marked as original calls; each takes
// an id with or without its suffix.
bool is_original_call(std::string_view api_id);
void add_original_call(std::string_view api_id);
void remove_original_call(std::string_view api_id);

// The connection settings of the obo section: host, user and password are
// required ("Missing postgres_host in config", ...), port 5432 and database
// "postgres" are the defaults.
std::expected<ConnectParams, std::string> connection_params(const config::OboConfig& obo);
// The connection URL for the log line, built from the parts with the password
// as "*****". The pool never connects through a URL.
std::string masked_connection_url(const ConnectParams& params);

// The pool settings of a processor started without explicit ones: the
// production values, with every wait cut to DODIDOD_OBO_MAX_WAIT_MS when that
// names a smaller positive number of milliseconds.
PoolSettings pool_settings_from_environment();

// Starts the processor: with OBO disabled (unset counts as disabled) it only
// marks it initialised; an initialised processor is left alone; otherwise it
// creates the pool, tests a connection and stores the pool. On failure the
// processor is unchanged and the error text says why. Without settings, those
// of `pool_settings_from_environment`.
std::expected<void, std::string> initialize(OboProcessor& processor, const config::ProcessorConfig& config);
std::expected<void, std::string> initialize(OboProcessor& processor, const config::ProcessorConfig& config,
                                            const PoolSettings& settings);

struct OboOutcome {
  std::vector<std::uint8_t> chunk;  // the chunk after redaction (a copy when nothing was redacted)
  OboResult result;
};

// The chunk rewritten by the configured strategy for the nmers of `redact`:
// the whole chunk as one marker (by values, by keys), or each listed entry's
// bytes, longest first, by a marker of their length (by nmers). `prefix` is the
// calling operation's log prefix ("request_obo: ").
std::vector<std::uint8_t> redact_chunk(std::span<const std::uint8_t> chunk, const FingerprintMap& chunk_dict,
                                       std::span<const std::uint64_t> redact, const config::ProcessorConfig& config,
                                       std::string_view prefix);

// Each decision is a task whose database waits park on the I/O loop; the
// task reads its arguments until it ends, so their owner awaits it at once.
// The plain forms run the same task on the calling thread (run_with_probe).
OboOutcome request_obo(std::span<const std::uint8_t> chunk, FingerprintMap chunk_dict, std::string_view mime_type,
                       std::string_view api_user, std::string_view api_id, const OboProcessor& processor,
                       const config::ProcessorConfig& config, bool mark_original);
base_utils::Task<OboOutcome> request_obo_async(std::span<const std::uint8_t> chunk, FingerprintMap chunk_dict,
                                               std::string_view mime_type, std::string_view api_user,
                                               std::string_view api_id, const OboProcessor& processor,
                                               const config::ProcessorConfig& config, bool mark_original);

OboOutcome response_obo(std::span<const std::uint8_t> chunk, FingerprintMap chunk_dict, std::string_view mime_type,
                        std::string_view api_user, std::string_view api_id, std::string_view obo_user,
                        std::string_view obo_api, const OboProcessor& processor,
                        const config::ProcessorConfig& config, bool terminate_original);
base_utils::Task<OboOutcome> response_obo_async(std::span<const std::uint8_t> chunk, FingerprintMap chunk_dict,
                                                std::string_view mime_type, std::string_view api_user,
                                                std::string_view api_id, std::string_view obo_user,
                                                std::string_view obo_api, const OboProcessor& processor,
                                                const config::ProcessorConfig& config, bool terminate_original);

// Number of original calls the database reported ended, 0 on every failure.
std::int32_t original_call_terminated(const OboProcessor& processor, std::string_view api_user,
                                      std::string_view api_id);
base_utils::Task<std::int32_t> original_call_terminated_async(const OboProcessor& processor,
                                                              std::string_view api_user, std::string_view api_id);

// Marks a request's API id as an original call, or ends a response's original
// call; true when it did either.
bool check_and_terminate_original_call(const OboProcessor& processor, std::string_view direction,
                                       std::string_view api_user, std::string_view api_id, std::string_view obo_api);
base_utils::Task<bool> check_and_terminate_original_call_async(const OboProcessor& processor,
                                                               std::string_view direction, std::string_view api_user,
                                                               std::string_view api_id, std::string_view obo_api);

}  // namespace dodidod::streaming_core::obo
