/*
 * Test helpers for the document builders: a scripted environment whose clock, host name and
 * address are fixed, and one exchange input whose fields are all set to fixed values, so the
 * builders' output can be compared against known values.
 */
#pragma once
// A scripted environment with fixed answers and a plain exchange, for the
// document builders' tests.

#include "streaming_core/events/document_environment.hpp"
#include "streaming_core/events/event_inputs.hpp"

namespace dodidod::streaming_core::events::testing {

// 2025-01-31T08:05:09.004200 UTC.
inline constexpr std::int64_t kStartNs = 1'738'310'709'004'200'000;

// The clock defaults to kStartNs; a test that needs another start time passes its own.
inline ScriptedDocumentEnvironment scripted_environment(std::int64_t clock_ns = kStartNs) {
  ScriptedDocumentEnvironment environment;
  environment.clock_ns = {clock_ns};
  environment.host_name = "node-1";
  environment.address = "10.0.0.5";
  return environment;
}

inline ExchangeInput plain_exchange() {
  ExchangeInput in;
  in.api_id = "API-1";
  in.api_path = "//v1/items";
  in.request_digest = "aa";
  in.response_digest = "bb";
  in.request_input_bytes = 5;
  in.response_input_bytes = 0;
  in.request_storage_path = "s/req";
  in.response_storage_path = "s/rsp";
  // Both content types come from effective_content_type with no value given.
  in.request_content_type = effective_content_type(std::nullopt);
  in.response_content_type = effective_content_type(std::nullopt);
  return in;
}

}  // namespace dodidod::streaming_core::events::testing
