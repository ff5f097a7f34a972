#pragma once
// A scripted environment with fixed answers for the document builders' tests.

#include "streaming_core/events/document_environment.hpp"

namespace dodidod::streaming_core::events::testing {

// 2025-01-31T08:05:09.004200 UTC.
inline constexpr std::int64_t kStartNs = 1'738'310'709'004'200'000;

inline ScriptedDocumentEnvironment scripted_environment(std::int64_t clock_ns = kStartNs) {
  ScriptedDocumentEnvironment environment;
  environment.clock_ns = {clock_ns};
  environment.host_name = "node-1";
  environment.address = "10.0.0.5";
  return environment;
}

}  // namespace dodidod::streaming_core::events::testing
