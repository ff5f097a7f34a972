#pragma once
// The on-behalf-of decisions as the pipeline and the Python OBO functions call
// them. Only processors without a connection pool exist in this build (the
// PostgreSQL client is not part of it yet), so every decision takes the
// "database not usable" path: the chunk comes back unredacted and the decision
// names the caller's own user and API.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// user_name: obo_user when not empty, else api_user; api_id: obo_api when not
// empty, else api_id; nothing redacted.
OboResult new_obo_result(std::string_view api_user, std::string_view api_id, std::string_view obo_user = {},
                         std::string_view obo_api = {});

// Drops one trailing "-P" or "-G".
std::string_view strip_api_suffix(std::string_view api_id);

// The organisation tag of every redaction marker.
inline constexpr std::string_view kRedactionMarkerTag = "DODIDOD.IO";

// "!-REDACTED <n>B DODIDOD.IO-!": the marker text without the blanks that chunk
// redaction puts around it.
std::string redaction_marker_text(std::uint64_t byte_count);

// One redaction to write into a JSON document at `path`.
struct RedactionItem {
  std::vector<std::string> path;
  std::string replacement;
  std::uint64_t depth = 0;
  // The text the item is meant to replace, when its producer knows it: an
  // item whose path holds another value is refused instead of written.
  std::optional<std::string> original;

  bool operator==(const RedactionItem&) const = default;
};

// The process-wide set of API ids marked as original calls (ids stripped of
// their suffix on entry).
bool is_original_call(std::string_view api_id);
void add_original_call(std::string_view api_id);
void remove_original_call(std::string_view api_id);

// Starts the processor. With OBO disabled in the configuration (unset counts
// as disabled) it only marks the processor initialised. A processor that is
// initialised already is left alone. Starting a pool needs the PostgreSQL
// client, which this build lacks: that start fails with an error text.
std::expected<void, std::string> initialize(OboProcessor& processor, const config::ProcessorConfig& config);

struct OboOutcome {
  std::vector<std::uint8_t> chunk;  // the chunk after redaction (a copy when nothing was redacted)
  OboResult result;
};

OboOutcome request_obo(std::span<const std::uint8_t> chunk, FingerprintMap chunk_dict, std::string_view mime_type,
                       std::string_view api_user, std::string_view api_id, const OboProcessor& processor,
                       const config::ProcessorConfig& config, bool mark_original);

OboOutcome response_obo(std::span<const std::uint8_t> chunk, FingerprintMap chunk_dict, std::string_view mime_type,
                        std::string_view api_user, std::string_view api_id, std::string_view obo_user,
                        std::string_view obo_api, const OboProcessor& processor,
                        const config::ProcessorConfig& config, bool terminate_original);

// Number of original calls the database reported ended, 0 on every failure.
std::int32_t original_call_terminated(const OboProcessor& processor, std::string_view api_user,
                                      std::string_view api_id);

// Marks a request's API id as an original call, or ends a response's original
// call; true when it did either.
bool check_and_terminate_original_call(const OboProcessor& processor, std::string_view direction,
                                       std::string_view api_user, std::string_view api_id, std::string_view obo_api);

}  // namespace dodidod::streaming_core::obo
