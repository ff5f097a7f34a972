#pragma once
// The scripted back end for the back-end client's tests, one per test
// process, plus helpers that point the client state at it.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "../../support/fake_backend_process.hpp"
#include "streaming_core/backend/client_state.hpp"

namespace dodidod::streaming_core::backend::testing {

using dodidod::fake_backend::FakeBackend;

// One server per test process, started on first use.
inline FakeBackend& fake_backend() {
  static FakeBackend* backend = new FakeBackend;  // the child ends with the process' input
  return *backend;
}

// A key long enough for logs to show its first eight characters.
inline constexpr const char* kTestKey = "test-key-0123456789abcdef";

// Points the client at the fake back end with short retries and the default
// gzip threshold; forgets the server's records and scripts.
inline void use_fake_backend(const std::string& host, std::uint64_t max_retries = 3) {
  fake_backend().reset();
  ASSERT_TRUE(configure_api(kTestKey, {host}));
  ASSERT_TRUE(update_api_config(5, max_retries, 0.001, 1.5));
  enable_gzip_compression(1024);
}

// A request's header value by name (first, case-insensitive), or "<none>".
inline std::string header(const nlohmann::json& request, std::string name) {
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& pair : request["headers"]) {
    std::string key = pair[0];
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) return pair[1];
  }
  return "<none>";
}

}  // namespace dodidod::streaming_core::backend::testing
