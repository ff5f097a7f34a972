#pragma once
// The normalized records of one HTTP exchange ("-P" request, "-G" response, or
// a single "-N" record when neither side has a digest) and of one WebSocket
// message, as record inputs and as finished records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "streaming_core/events/document_environment.hpp"
#include "streaming_core/events/event_inputs.hpp"
#include "streaming_core/events/event_record.hpp"

namespace dodidod::streaming_core::events {

// The record inputs in posting order. Reads the host name, the local address,
// then the clock once.
std::vector<EventRecordInput> normalized_event_record_inputs(const ExchangeInput& input,
                                                             DocumentEnvironment& environment);

// Reads the host name and the local address; never the clock.
EventRecordInput normalized_ws_record_input(const WsMessageInput& input, DocumentEnvironment& environment);

// `build_event_record` followed by `remove_empty_fields`.
nlohmann::json build_normalized_record(const EventRecordInput& input);

// An unsigned decimal: an optional "+", then only digits, at most 2^64-1.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// The text before the first "://", the whole text without one.
std::string scheme_of_origin(std::string_view origin);

}  // namespace dodidod::streaming_core::events
