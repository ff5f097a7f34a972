#pragma once
// The copied arguments of one reported exchange or WebSocket message, the
// input of both their API-event-queue documents and their normalized records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "streaming_core/obo/obo_operations.hpp"

namespace dodidod::streaming_core::events {

inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

// The caller's content type whenever given (the empty text too), else
// "application/octet-stream".
std::string effective_content_type(const std::optional<std::string>& content_type);

// Each byte as two lower-case hexadecimal digits.
std::string digest_text(std::string_view digest_bytes);

// The copied arguments of one reported HTTP exchange.
struct ExchangeInput {
  std::string api_id;
  std::string api_path;
  std::optional<std::string> api_host;
  std::string request_digest;   // digest texts
  std::string response_digest;
  std::uint64_t request_input_bytes = 0;
  std::uint64_t response_input_bytes = 0;
  std::string request_storage_path;
  std::string response_storage_path;
  std::optional<obo::OboResult> request_obo;
  std::optional<obo::OboResult> response_obo;
  std::optional<std::string> from_host;
  std::string request_content_type;  // effective content types
  std::string response_content_type;
  std::optional<nlohmann::json> metadata;
};

// The copied arguments of one reported WebSocket message.
struct WsMessageInput {
  std::string api_id;
  std::string api_path;
  std::optional<std::string> api_host;
  std::string direction;   // exactly ">" puts the message into the request
  std::string event_time;  // taken over verbatim
  std::string digest;      // digest text
  std::uint64_t input_bytes = 0;
  std::string storage_path;
  std::optional<obo::OboResult> obo;
  std::optional<std::string> from_host;
  std::string content_type;  // effective content type
  std::optional<nlohmann::json> metadata;
};

}  // namespace dodidod::streaming_core::events
