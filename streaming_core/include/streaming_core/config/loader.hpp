#pragma once
// The layered configuration loader: built-in section defaults, then the
// deployment document read through the schema's path templates, then one
// environment variable per row, then the deployment-mode adjustments of the
// api section.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "streaming_core/config/config.hpp"
#include "streaming_core/config/schema.hpp"
#include "streaming_core/errors.hpp"

namespace dodidod::streaming_core::config {

// A deployment document flattened to dotted member paths; objects are
// descended into, every other value (arrays whole) is stored.
using FlatConfig = JsonMap;

// "Expected a JSON object" (InitError Configuration) for anything but an object.
std::expected<FlatConfig, InitError> json_object_to_map(const nlohmann::json& value);

// Adds the members of `object` under `prefix` (empty at the root) to `map`; a
// later store under the same path replaces the earlier one.
void flatten_config_json(const nlohmann::json& object, std::string_view prefix, FlatConfig& map);

// Replaces each {key} placeholder of a path template by the non-empty string
// found at that key (exactly, else without regard to ASCII case). The error is
// the reason the template could not be resolved.
std::expected<std::string, std::string> resolve_config_template(std::string_view json_config,
                                                                const FlatConfig& flat);

// The record every load starts from: the built-in section defaults plus the
// api and coordinator defaults, extra_settings empty.
LoadedConfig default_loaded_config();

std::expected<LoadedConfig, InitError> load_config(std::span<const ConfigEntry> rows,
                                                   const nlohmann::json& deployment);
inline std::expected<LoadedConfig, InitError> load_config(const ConfigSchema& schema,
                                                          const nlohmann::json& deployment) {
  return load_config(std::span<const ConfigEntry>(schema.rows), deployment);
}

// Whether a row's environment value and documented default are kept out of log
// lines: a text row whose name, target or variable is a credential name
// (base_utils::is_credential_name), unless it holds no secret (below). Other
// text values show as locators do (base_utils::mask_host_secrets).
bool is_secret_entry(const ConfigEntry& entry);

// Rows named like credentials whose values are none: the identifiers'
// separator (global.token) and bare user names (the deployment document
// calls the database's "accessKey").
bool holds_no_secret(const ConfigEntry& entry);

// The configuration the start-up flow installs: everything but the api and
// coordinator sections, with absent optional sections that have a built-in
// default filled with it (global, s3_scanner and object_sources stay absent).
ProcessorConfig processor_config_from_loaded(LoadedConfig loaded);

}  // namespace dodidod::streaming_core::config
