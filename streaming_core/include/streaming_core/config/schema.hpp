#pragma once
// The configuration schema: one row per configuration key, tying it to its
// path in the deployment document, the field it is written to, the
// environment variable that overrides it and its documented default.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dodidod::streaming_core::config {

// The documented default of a key. Its kind decides how an environment
// override of the key is parsed; the value itself is never written into a
// configuration (the built-in section defaults are), it is only shown in logs.
class ConfigDefault {
 public:
  enum class Kind { String, Number, Boolean, Array };

  static ConfigDefault string(std::string text) {
    return ConfigDefault(Value(std::in_place_index<0>, std::move(text)));
  }
  static ConfigDefault number(double value) { return ConfigDefault(Value(std::in_place_index<1>, value)); }
  static ConfigDefault boolean(bool value) { return ConfigDefault(Value(std::in_place_index<2>, value)); }
  static ConfigDefault array(std::vector<std::string> items) {
    return ConfigDefault(Value(std::in_place_index<3>, std::move(items)));
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const std::string& as_string() const { return std::get<std::string>(value_); }
  double as_number() const { return std::get<double>(value_); }
  bool as_boolean() const { return std::get<bool>(value_); }
  const std::vector<std::string>& as_array() const { return std::get<std::vector<std::string>>(value_); }

  // String("x"), Number(16777216.0), Boolean(false), Array(["a", "b"]).
  std::string debug() const;

  bool operator==(const ConfigDefault&) const = default;

 private:
  using Value = std::variant<std::string, double, bool, std::vector<std::string>>;
  explicit ConfigDefault(Value value) : value_(std::move(value)) {}
  Value value_;
};

struct ConfigEntry {
  ConfigDefault default_value;
  std::string_view name;         // for people; not unique
  std::string_view json_config;  // path template into the flattened document; may be empty
  std::string_view target;       // dotted field of LoadedConfig
  std::string_view description;
  std::string_view section;
  std::optional<std::string_view> env_var;
  bool empty_ok = false;  // may be missing, null, [] or blank in the document
};

// The rows in registration order; rows are only appended.
struct ConfigSchema {
  std::vector<ConfigEntry> rows;

  std::size_t size() const { return rows.size(); }
};

void register_config_entry(ConfigSchema& schema, ConfigEntry entry);

// Registers every row for the deployment mode in force now.
void build_config_schema(ConfigSchema& schema);

// Internal when VYR_CONFIG_FILE and VYR_DEPLOYMENT_ID are set and neither
// VYR_API_KEY nor VYR_TAZEL_HOST is. Set means present and valid UTF-8, empty
// included. Read afresh on every call.
bool is_internal_deployment();

}  // namespace dodidod::streaming_core::config
