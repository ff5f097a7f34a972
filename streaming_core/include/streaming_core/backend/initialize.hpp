#pragma once
// The start-up flow behind configure: client state, deployment configuration,
// override, load, endpoints, installed configuration, workspace, connection
// settings, OBO processor, summary. Blocking; run on a worker thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dodidod::streaming_core::backend {

// What configure's caller gave, converted; absent values are nullopt.
struct ConfigureRequest {
  std::optional<std::string> api_key;
  std::vector<std::string> hosts;
  // A JSON object whose members may be nested or dotted keys.
  std::optional<nlohmann::json> config_override;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint64_t> max_retries;
  std::optional<double> initial_backoff;
  std::optional<double> backoff_factor;
  // The module version the summary line shows.
  std::string version;
};

// Runs the whole flow. The error is the text of the RuntimeError the caller
// raises; every other failing step is logged and the flow goes on.
std::expected<void, std::string> configure_async(ConfigureRequest request);

}  // namespace dodidod::streaming_core::backend
