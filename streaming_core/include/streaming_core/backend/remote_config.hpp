#pragma once
// The deployment configuration: read from the local file an internal
// deployment names, or fetched with a GET of the back end's config endpoint.
// Blocking; called on a worker thread by the configure flow.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "streaming_core/backend/api_error.hpp"
#include "streaming_core/errors.hpp"

namespace dodidod::streaming_core::backend {

// The deployment file of an internal deployment, read and parsed as JSON.
std::expected<nlohmann::json, ApiError> read_deployment_file(const std::string& path);

// Internal deployment (endpoint set stored, no key): the config endpoint is a
// file path. Otherwise a GET of the endpoint's path and query after the base
// URL.
std::expected<nlohmann::json, ApiError> fetch_config();

// configure_api(api_key, {host}), then fetch_config; an ApiError comes back
// as the InitError's API variant.
std::expected<nlohmann::json, InitError> retrieve_remote_config(std::string_view api_key, std::string_view host);

}  // namespace dodidod::streaming_core::backend
