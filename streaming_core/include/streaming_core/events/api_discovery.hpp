#pragma once
// API names, ids and the API-map document of a discovered API.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dodidod::streaming_core::events {

inline constexpr std::uint64_t kApiNameSeed = 0x91BC8B2C08341B49ULL;

// XXH64 of the bytes with the API-name seed.
std::uint64_t xxhash64(std::string_view data);

// "API-" and the API-name hash of `api_name` in unsigned decimal.
std::string generate_api_id(std::string_view api_name);

// The path without leading and trailing "/", split at every "/", up to (not
// including) the first piece holding a "%".
std::vector<std::string> api_path_segments(std::string_view path);

// The host unchanged, then "/" and the segments joined by "/" when there are any.
std::string build_api_name(std::string_view host, std::string_view path);

struct ApiDiscoveryInput {
  std::string api_host;
  std::string api_path;
  std::string method;
  std::string scheme;
  std::string source_name;
  std::string timestamp;
};

// The document written under the API's id; `record_modified_by` is the
// client's user-agent text.
nlohmann::json build_api_map_document(const ApiDiscoveryInput& input, std::string_view record_modified_by);

}  // namespace dodidod::streaming_core::events
