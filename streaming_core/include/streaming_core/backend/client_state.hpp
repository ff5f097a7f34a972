#pragma once
// The back-end client's process-wide state (API key, base URL, HTTP client,
// retry, pool and gzip settings, request counters) and the endpoint set that
// configure resolves. Two reader-writer locks, created on first use; whoever
// holds both takes the client state's first. Nothing here does network I/O.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "streaming_core/backend/api_error.hpp"
#include "streaming_core/backend/http_client.hpp"
#include "streaming_core/config/config.hpp"

namespace dodidod::streaming_core::backend {

inline constexpr std::string_view kApiLogTarget = "dodidod::tazel_apis";

// The seven endpoint texts configure stores: absolute URLs, or in internal
// deployments what the deployment configuration holds (a file path for config).
using ApiEndpoints = config::ApiEndpointsConfig;

struct RetrySettings {
  std::uint64_t max_retries = 10;
  double initial_backoff = 1.0;
  double backoff_factor = 1.5;
};

// What the authentication headers and the deployment-mode choice read.
struct AuthSnapshot {
  std::optional<std::string> api_key;
  bool endpoints_stored = false;
};

struct ApiStatistics {
  std::uint64_t total_requests = 0;
  std::uint64_t successful_requests = 0;
  std::uint64_t failed_requests = 0;
  std::uint64_t total_retries = 0;
};

// "VYR.dodidod/0.1.0 ({arch}; {host name})".
std::string build_user_agent();

// Sets the key (parameter, else VYR_API_KEY) and the base URL from the first
// host that normalises. An empty key keeps an earlier configuration.
std::expected<void, ApiError> configure_api(std::string_view api_key, const std::vector<std::string>& hosts);

// A host as a user writes it ("example.com", "localhost:8080/", "https://h/v1/")
// as a base URL without trailing "/". Plain HTTP only for the loopback name or
// address, decided from the parsed host.
// A URL with a query or fragment is refused: the endpoint paths are joined
// after the base URL.
std::expected<std::string, ApiError> normalize_host_url(std::string_view host);
// True when the host reads as a URL with a query or fragment.
bool host_url_has_query_or_fragment(std::string_view host);

// Applies the given settings; a timeout rebuilds the HTTP client.
std::expected<void, ApiError> update_api_config(std::optional<std::uint64_t> timeout_secs,
                                                std::optional<std::uint64_t> max_retries,
                                                std::optional<double> initial_backoff,
                                                std::optional<double> backoff_factor);

// The configure flow's connection step, under one hold of the write lock: a
// pool size stores it and rebuilds the client ("Failed to create HTTP client
// with max_pool_size {}: {}" on failure); a gzip threshold stores at least 256.
std::expected<void, ApiError> apply_connection_settings(std::optional<std::uint64_t> max_pool_size,
                                                        std::optional<std::uint64_t> gzip_threshold);

// True when a key and a base URL are held, or an endpoint set is stored.
bool is_api_configured();
// The base URL; "" in internal deployments; Other "Tazel host URL not initialized".
std::expected<std::string, ApiError> get_base_url();
// The URL of "config", "graph_query", "s3_event_queue", "api_event_queue",
// "storage" or "opensearch": the stored text, else base URL plus fixed path.
std::expected<std::string, ApiError> endpoint_url(std::string_view name);

RetrySettings retry_settings();
void record_api_request(bool success, std::uint64_t retries);
ApiStatistics api_statistics();

// The HTTP client handle requests use; replacing it never disturbs one in flight.
std::shared_ptr<HttpClient> current_http_client();
AuthSnapshot auth_snapshot();
std::uint64_t gzip_threshold();

// The endpoint text of one of the seven names from the loaded configuration's api
// section, or an error text.
std::expected<std::string, std::string> resolve_endpoint(const config::ApiConfig& api,
                                                         std::string_view name);
// Replaces the stored endpoint set (the configure flow's write access).
void store_api_endpoints(ApiEndpoints endpoints);
std::optional<ApiEndpoints> stored_api_endpoints();

// gzip_threshold becomes max(threshold, 256).
void enable_gzip_compression(std::uint64_t threshold);
// gzip_threshold becomes 2^64-1: nothing is compressed.
void disable_gzip_compression();

// An API key as logs may show it: its first eight characters when it has at
// least sixteen, else "********". Callers' format strings add the "...".
std::string api_key_preview(std::string_view key);

}  // namespace dodidod::streaming_core::backend
