#pragma once
// The documents of the API event queue: the API event of one HTTP exchange and
// the WebSocket event of one message. Both carry the caller's headers as given
// (the back end reads them); only log lines and dumps mask secrets.

#include <nlohmann/json.hpp>

#include "streaming_core/events/document_environment.hpp"
#include "streaming_core/events/event_inputs.hpp"

namespace dodidod::streaming_core::events {

// Reads the clock once, then the host name and the local address.
nlohmann::json build_api_event(const ExchangeInput& input, DocumentEnvironment& environment);

// Reads the host name and the local address; never the clock.
nlohmann::json build_ws_event(const WsMessageInput& input, DocumentEnvironment& environment);

}  // namespace dodidod::streaming_core::events
