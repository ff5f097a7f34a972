#pragma once
// The posting bodies: each uploads its raw bodies to storage, builds its
// document and posts it to an event queue, and succeeds only when the queue
// accepted every document. Each is a task that waits on the I/O loop (the
// `_async` forms; the caller keeps the arguments until it ends) with a
// blocking form. Errors are the texts the caller wraps.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base_utils/task.hpp"
#include "streaming_core/config/config.hpp"
#include "streaming_core/events/api_discovery.hpp"
#include "streaming_core/events/document_environment.hpp"
#include "streaming_core/events/object_event.hpp"
#include "streaming_core/obo/obo_operations.hpp"

namespace dodidod::streaming_core::events {

using PostResult = std::expected<bool, std::string>;

inline constexpr std::string_view kApiNotAvailable =
    "API functionality not available. Please ensure tazel_apis is properly initialized.";

// "{prefix}{token}{bucket}/{body prefix}/{digest text}{suffix}" from the
// configuration, each piece falling back to its built-in value.
std::string body_storage_path(const config::ProcessorConfig& config, std::string_view digest_text);

// A queue reply counts as accepted only as an object whose "status" is the
// string "success".
bool queue_reply_accepted(const nlohmann::json& reply);
// reply["response"]["MessageId"] as JSON text, when both are there.
std::optional<std::string> queue_message_id(const nlohmann::json& reply);

// One reported HTTP exchange (post_event, post_normalized_event).
struct ExchangePost {
  std::string api_id;
  std::string api_path;
  std::string request_sha256;  // raw digest bytes
  std::string response_sha256;
  std::uint64_t request_input_bytes = 0;
  std::uint64_t response_input_bytes = 0;
  std::string request_raw;
  std::string response_raw;
  std::optional<obo::OboResult> request_obo;
  std::optional<obo::OboResult> response_obo;
  std::optional<std::string> api_host;
  std::optional<std::string> from_host;
  std::optional<std::string> request_content_type;
  std::optional<std::string> response_content_type;
  std::optional<nlohmann::json> metadata;
};

// One reported WebSocket message (post_ws_message, post_normalized_ws_message).
struct WsMessagePost {
  std::string api_id;
  std::string api_path;
  std::string direction;
  std::string event_time;
  std::string sha256;  // raw digest bytes
  std::uint64_t input_bytes = 0;
  std::string raw;
  std::optional<obo::OboResult> obo;
  std::optional<std::string> api_host;
  std::optional<std::string> from_host;
  std::optional<std::string> content_type;
  std::optional<nlohmann::json> metadata;
};

// One redaction the caller carried out.
struct RedactionPost {
  std::string api_id;
  std::string api_path;
  std::string direction;
  std::string redacted_sha256;  // raw digest bytes
  std::string redacted_bytes;
  std::uint64_t redacted_input_bytes = 0;
  std::optional<std::string> api_host;
  std::optional<std::string> from_host;
  std::optional<std::string> content_type;
  std::optional<obo::OboResult> obo;
  std::optional<nlohmann::json> metadata;
};

base_utils::Task<PostResult> post_event_async(const ExchangePost& post, DocumentEnvironment& environment);
base_utils::Task<PostResult> post_normalized_event_async(const ExchangePost& post, DocumentEnvironment& environment);
base_utils::Task<PostResult> post_ws_message_async(const WsMessagePost& post, DocumentEnvironment& environment);
base_utils::Task<PostResult> post_normalized_ws_message_async(const WsMessagePost& post,
                                                              DocumentEnvironment& environment);
base_utils::Task<PostResult> post_redaction_event_async(const RedactionPost& post, DocumentEnvironment& environment);

PostResult post_event(const ExchangePost& post, DocumentEnvironment& environment);
PostResult post_normalized_event(const ExchangePost& post, DocumentEnvironment& environment);
PostResult post_ws_message(const WsMessagePost& post, DocumentEnvironment& environment);
PostResult post_normalized_ws_message(const WsMessagePost& post, DocumentEnvironment& environment);
PostResult post_redaction_event(const RedactionPost& post, DocumentEnvironment& environment);

// Where a stored object's bytes come from.
struct ObjectData {
  enum class Kind { Bytes, LocalFile, Empty };
  Kind kind = Kind::Empty;
  std::string bytes;  // Bytes
  std::string path;   // LocalFile
};

struct ObjectPost {
  std::string output_path;
  std::string owner;
  ObjectData data;
  std::optional<std::string> from_host;
  std::optional<std::string> bucket;
  std::optional<std::string> bucket_host;
};

// Local files larger than this are refused (counted in bytes read).
inline constexpr std::uint64_t kMaxLocalFileBytes = 1073741824;

base_utils::Task<PostResult> post_object_async(const ObjectPost& post, DocumentEnvironment& environment);
PostResult post_object(const ObjectPost& post, DocumentEnvironment& environment);
// Posts the document of `input`; the debug dump shows that of `shown`, the
// same event with its texts as log lines show them.
base_utils::Task<std::expected<void, std::string>> send_object_event_async(const ObjectEventInput& input,
                                                                           const ObjectEventInput& shown,
                                                                           DocumentEnvironment& environment);
std::expected<void, std::string> send_object_event(const ObjectEventInput& input, const ObjectEventInput& shown,
                                                   DocumentEnvironment& environment);

// The whole file, opened without blocking (a FIFO cannot hang the call); a
// regular file of at most `limit` bytes only.
std::expected<std::string, std::string> read_local_object(const std::string& path,
                                                           std::uint64_t limit = kMaxLocalFileBytes);

// Writes the API-map document under the API's id; the search endpoint's reply
// as compact JSON text, or the whole error text.
base_utils::Task<std::expected<std::string, std::string>> emit_api_discovery_async(const ApiDiscoveryInput& input,
                                                                                  std::string index_name);
std::expected<std::string, std::string> emit_api_discovery(const ApiDiscoveryInput& input,
                                                           std::string_view index_name);

// The index name as one URL path segment: every byte outside A-Z, a-z, 0-9
// and "-._~" percent-encoded.
std::string encode_index_segment(std::string_view index_name);

}  // namespace dodidod::streaming_core::events
