#pragma once
// Clears every environment variable the configuration reads (the override
// variable of each schema row in both modes, the deployment-mode variables and
// the PostgreSQL defaults) and puts the caller's values back, byte for byte,
// when it goes out of scope. Tests then pass on machines where POSTGRES_* or
// VYR_* are set.

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "streaming_core/config/schema.hpp"

namespace dodidod::streaming_core::config::testing {

class ConfigEnvGuard {
 public:
  ConfigEnvGuard() {
    std::set<std::string> names = {
        "VYR_CONFIG_FILE",   "VYR_DEPLOYMENT_ID",     "VYR_API_KEY",       "VYR_TAZEL_HOST",
        "POSTGRES_HOST",     "POSTGRES_PORT",         "POSTGRES_USER",     "POSTGRES_PASSWORD",
        "POSTGRES_DATABASE", "VYR_POSTGRES_HOST",     "VYR_POSTGRES_PORT", "VYR_POSTGRES_USER",
        "VYR_POSTGRES_PASSWORD", "VYR_POSTGRES_DATABASE", "TAZEL_API_CONFIG_ENDPOINT",
        "TAZEL_API_STORAGE_ENDPOINT", "TAZEL_API_LOGS_ENDPOINT", "TAZEL_API_OPENSEARCH_ENDPOINT",
        "DODIDOD_TEST_LIST"};
    save_and_clear(names);
    // With the mode variables cleared the schema is the external one; the
    // internal-only variables are in the list above.
    ConfigSchema schema;
    build_config_schema(schema);
    std::set<std::string> more;
    for (const auto& row : schema.rows)
      if (row.env_var && !names.contains(std::string(*row.env_var))) more.insert(std::string(*row.env_var));
    save_and_clear(more);
  }

  ~ConfigEnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  ConfigEnvGuard(const ConfigEnvGuard&) = delete;
  ConfigEnvGuard& operator=(const ConfigEnvGuard&) = delete;

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static void unset(const char* name) { ::unsetenv(name); }

 private:
  void save_and_clear(const std::set<std::string>& names) {
    for (const auto& name : names) {
      const char* value = std::getenv(name.c_str());
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name.c_str());
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace dodidod::streaming_core::config::testing
