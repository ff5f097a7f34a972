#pragma once
// The redaction record: one redaction the caller carried out, with every one
// of its 38 members always present and the caller's headers copied unchanged.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "streaming_core/events/document_environment.hpp"
#include "streaming_core/obo/obo_operations.hpp"

namespace dodidod::streaming_core::events {

struct RedactionEventInput {
  std::string api_id;
  std::string api_path;
  std::string direction;  // exactly "request" gives "-P" and ">", anything else "-G" and "<"
  std::string digest;     // digest text of the redacted body
  std::uint64_t redacted_input_bytes = 0;
  std::string storage_path;
  std::optional<std::string> api_host;
  std::optional<std::string> from_host;
  std::string content_type;  // effective content type
  std::optional<obo::OboResult> obo;
  std::optional<nlohmann::json> metadata;
};

// Reads the host name once (never the local address), and the clock only when
// the metadata carries no usable "event.time".
nlohmann::json build_redaction_record(const RedactionEventInput& input, DocumentEnvironment& environment);

}  // namespace dodidod::streaming_core::events
