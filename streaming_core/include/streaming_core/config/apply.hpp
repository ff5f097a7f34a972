#pragma once
// The one place where a configuration value reaches a field of the record
// being loaded.

#include <string_view>

#include <nlohmann/json.hpp>

#include "streaming_core/config/config.hpp"

namespace dodidod::streaming_core::config {

// Writes `value` to the field that `target` names, converting it by that
// field's kind; a value of a kind the field does not take leaves it unchanged.
// Targets without a field of their own land in extra_settings. Never fails.
void apply_config_value(LoadedConfig& config, std::string_view target, const nlohmann::json& value);

}  // namespace dodidod::streaming_core::config
