#include "streaming_core/config/loader.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base_utils/ascii.hpp"
#include "base_utils/credential_names.hpp"
#include "base_utils/debug_fmt.hpp"
#include "base_utils/env.hpp"
#include "base_utils/log.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "base_utils/url_secrets.hpp"
#include "base_utils/whitespace.hpp"
#include "streaming_core/config/apply.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/json_debug.hpp"

DODIDOD_LOG_MODULE("streaming_core::config::loader")

namespace dodidod::streaming_core::config {

namespace {

using nlohmann::json;

constexpr std::string_view kMasked = "****";

// Made at load: a locale made on first use could be cut by a fork, and the
// child would find it half made.
const locale_t g_c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));

// A non-empty JSON string, as a placeholder must resolve to.
const std::string* non_empty_string(const json& value) {
  if (!value.is_string()) return nullptr;
  const std::string& text = value.get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

bool is_empty_value(const json& value) {
  if (value.is_null()) return true;
  if (value.is_array()) return value.empty();
  if (value.is_string()) return base_utils::trim_whitespace(value.get_ref<const std::string&>()).empty();
  return false;
}

// The environment value of a row, parsed by the kind of its documented default.
struct EnvValue {
  ConfigDefault::Kind kind;
  json value;          // what is applied
  std::string debug;   // its debug notation
};

std::expected<double, std::string> parse_float_strict(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  const std::string invalid = "invalid float literal";
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::unexpected(invalid);
  // Only decimal digits or the words inf, infinity and nan; no blanks, no hex,
  // no second sign, and nothing of the process locale.
  const char first = base_utils::ascii_lower(body.front());
  if (first == 'i' || first == 'n') {
    const std::string word = base_utils::ascii_lower(body);
    if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
    if (word == "nan") return std::nan("");
    return std::unexpected(invalid);
  }
  if (!((first >= '0' && first <= '9') || first == '.')) return std::unexpected(invalid);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size()) return std::unexpected(invalid);
  if (ec == std::errc::result_out_of_range) {
    // Well formed but beyond a double: overflow is infinite, underflow zero,
    // which the C locale's strtod gives.
    const std::string copy(body);
    value = strtod_l(copy.c_str(), nullptr, g_c_locale);
  } else if (ec != std::errc()) {
    return std::unexpected(invalid);
  }
  return negative ? -value : value;
}

std::expected<EnvValue, std::string> parse_env_value(const ConfigDefault& default_value, const std::string& text) {
  switch (default_value.kind()) {
    case ConfigDefault::Kind::String:
      return EnvValue{ConfigDefault::Kind::String, json(text), ConfigDefault::string(text).debug()};
    case ConfigDefault::Kind::Number: {
      auto number = parse_float_strict(text);
      if (!number) return std::unexpected(std::move(number.error()));
      // JSON has no infinities or NaN.
      json value = std::isfinite(*number) ? json(*number) : json(nullptr);
      return EnvValue{ConfigDefault::Kind::Number, std::move(value), ConfigDefault::number(*number).debug()};
    }
    case ConfigDefault::Kind::Boolean: {
      const bool on = text == "1" || base_utils::ascii_lower(text) == "true";
      return EnvValue{ConfigDefault::Kind::Boolean, json(on), ConfigDefault::boolean(on).debug()};
    }
    case ConfigDefault::Kind::Array: {
      std::vector<std::string> items;
      std::size_t start = 0;
      while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view part_text =
            std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        items.emplace_back(base_utils::trim_whitespace(part_text));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      json value = json::array();
      for (const auto& item : items) value.push_back(item);
      return EnvValue{ConfigDefault::Kind::Array, std::move(value), ConfigDefault::array(std::move(items)).debug()};
    }
  }
  return std::unexpected(std::string("invalid float literal"));
}

// The texts a switch is written as: 1 and 0, true and false in any case.
bool reads_as_boolean(std::string_view text) {
  const std::string lower = base_utils::ascii_lower(text);
  return text == "1" || text == "0" || lower == "true" || lower == "false";
}

// The masked form of a secret in a kind's notation, so log lines keep their shape.
std::string masked_debug(ConfigDefault::Kind kind) {
  switch (kind) {
    case ConfigDefault::Kind::Array:
      return ConfigDefault::array({std::string(kMasked)}).debug();
    default:
      return ConfigDefault::string(std::string(kMasked)).debug();
  }
}

void apply_deployment_layer(LoadedConfig& config, std::span<const ConfigEntry> rows, const FlatConfig& flat) {
  for (const ConfigEntry& row : rows) {
    std::string path;
    if (row.json_config.find('{') == std::string_view::npos) {
      path = std::string(row.json_config);
    } else if (auto resolved = resolve_config_template(row.json_config, flat)) {
      path = std::move(*resolved);
    } else {
      DLOG_WARN(kConfigLogTarget, "json_config template resolution failed for '{}': {} (target '{}')",
                row.json_config, resolved.error(), row.target);
      path = std::string(row.json_config);
    }
    const auto found = flat.find(path);
    if (found == flat.end()) {
      if (!row.empty_ok)
        DLOG_DEBUG(kConfigLogTarget, "Configuration key '{}' (resolved from '{}') not found in JSON for target '{}'",
                   path, row.json_config, row.target);
      continue;
    }
    apply_config_value(config, row.target, found->second);
    if (!row.empty_ok && is_empty_value(found->second))
      DLOG_WARN(kConfigLogTarget,
                "Configuration '{}' (resolved from '{}', target '{}') is empty/null but 'empty_ok' is false", path,
                row.json_config, row.target);
  }
}

// Members that no row names by its template (as written) are kept as they are.
void keep_leftovers(LoadedConfig& config, std::span<const ConfigEntry> rows, const FlatConfig& flat) {
  std::unordered_set<std::string_view> templates;
  for (const ConfigEntry& row : rows) templates.insert(row.json_config);
  for (const auto& [key, value] : flat)
    if (!templates.contains(key)) config.extra_settings.insert_or_assign(key, value);
}

// The secrets the environment brings, known before any line shows a value.
void register_environment_secrets(std::span<const ConfigEntry> rows) {
  std::vector<std::string> pieces;
  for (const ConfigEntry& row : rows) {
    if (!row.env_var || holds_no_secret(row)) continue;
    const base_utils::EnvValue env = base_utils::env_lookup(*row.env_var);
    if (!env.is_set()) continue;
    if (is_secret_entry(row)) pieces.push_back(env.value);
    for (const std::string_view name : {std::string_view(*row.env_var), std::string_view(row.target)})
      for (auto& piece : base_utils::setting_secrets(name, env.value)) pieces.push_back(std::move(piece));
  }
  base_utils::set_setting_secrets("environment", std::move(pieces));
}

// The secrets a value holds under its dotted path: a text by the rule of the
// path read as a name (base_utils::setting_secrets: "svc.password.value" is
// a password's, "auth.token_type" none), each element of a list by the
// list's path, and the members of objects within lists by their paths below
// it ("svc.clients" [{"secret": ...}] as "svc.clients.secret").
void add_value_secrets(std::string_view name, const json& value, std::vector<std::string>& pieces) {
  // An explicit stack: documents come from outside and may nest deeply.
  std::vector<std::pair<std::string, const json*>> pending;
  pending.emplace_back(name, &value);
  while (!pending.empty()) {
    const auto [named, current] = std::move(pending.back());
    pending.pop_back();
    if (current->is_string()) {
      for (auto& piece : base_utils::setting_secrets(named, current->get_ref<const std::string&>()))
        pieces.push_back(std::move(piece));
    } else if (current->is_array()) {
      for (const json& element : *current) pending.emplace_back(named, &element);
    } else if (current->is_object()) {
      for (auto it = current->begin(); it != current->end(); ++it) pending.emplace_back(named + "." + it.key(), &*it);
    }
  }
}

// The secrets of the deployment configuration (and the overrides merged
// into it): members named like credentials, and locators and DSNs; not the
// members that rows holding no secret read.
void register_deployment_secrets(std::span<const ConfigEntry> rows, const FlatConfig& flat) {
  std::unordered_set<std::string> plain;
  for (const ConfigEntry& row : rows) {
    if (!holds_no_secret(row)) continue;
    auto resolved = resolve_config_template(row.json_config, flat);
    plain.insert(resolved ? std::move(*resolved) : std::string(row.json_config));
  }
  std::vector<std::string> pieces;
  for (const auto& [path, value] : flat) {
    if (!plain.contains(path)) add_value_secrets(path, value, pieces);
  }
  base_utils::set_setting_secrets("configuration", std::move(pieces));
}

std::expected<void, InitError> apply_environment_layer(LoadedConfig& config, std::span<const ConfigEntry> rows) {
  register_environment_secrets(rows);
  for (const ConfigEntry& row : rows) {
    if (!row.env_var) continue;
    const std::string_view name = *row.env_var;
    const base_utils::EnvValue env = base_utils::env_lookup(name);
    if (!env.is_set()) continue;
    const bool secret = is_secret_entry(row);
    // What a log line or an error may show of the value.
    // A text setting is shown as a locator, whatever its name: hosts,
    // endpoints, URIs and file names come without a scheme as often as with
    // one ("user:pw@h.example", "/v1/storage?sig=...").
    const std::string shown = secret ? std::string(kMasked)
                              : row.default_value.kind() == ConfigDefault::Kind::String
                                  ? base_utils::mask_host_secrets(env.value)
                                  : base_utils::mask_url_secrets(env.value);
    DLOG_DEBUG(kConfigLogTarget, "Env override: {} = '{}' (target: '{}', default: {})", name, shown, row.target,
               secret ? masked_debug(row.default_value.kind()) : row.default_value.debug());
    auto parsed = parse_env_value(row.default_value, env.value);
    if (!parsed)
      return std::unexpected(InitError::configuration(
          fmt::format("Failed to parse number from environment variable '{}': {}", name, parsed.error())));
    std::string parsed_debug;
    if (secret) parsed_debug = masked_debug(parsed->kind);
    else if (shown == env.value) parsed_debug = parsed->debug;
    else if (auto masked = parse_env_value(row.default_value, shown)) parsed_debug = std::move(masked->debug);
    DLOG_DEBUG(kConfigLogTarget, "Env override parsed: {} -> {}", name, parsed_debug);
    // Any other text is false as well, which switches something off: said,
    // where a typo would otherwise pass unseen.
    if (parsed->kind == ConfigDefault::Kind::Boolean && !reads_as_boolean(env.value))
      DLOG_WARN(kConfigLogTarget, "{} is not a boolean ('{}'); taken as false: {} is off", name, shown,
                row.description);
    apply_config_value(config, row.target, parsed->value);
  }
  return {};
}

void adjust_api_for_deployment(LoadedConfig& config) {
  if (config.api.base_url) return;
  if (is_internal_deployment()) {
    // Internal deployments address the back end through the deployment file.
    config.api.deployment_id = base_utils::env_var("VYR_DEPLOYMENT_ID").value_or("");
    config.api.endpoints.config = base_utils::env_var("VYR_CONFIG_FILE").value_or("");
    return;
  }
  if (auto host = base_utils::env_var("VYR_TAZEL_HOST"); host && !host->empty()) config.api.base_url = *host;
}

std::expected<void, std::string> validate_cqf(const CqfConfig& cqf) {
  const std::uint64_t key_bits = cqf.key_bits.value_or(32);
  if (key_bits != 32 && key_bits != 64)
    return std::unexpected(fmt::format("CQF key_bits must be exactly 32 or 64, got {}", key_bits));
  const std::uint32_t log2_slots = cqf.log2_slots.value_or(12);
  if (log2_slots < 11) return std::unexpected(fmt::format("CQF log2_slots must be at least 11, got {}", log2_slots));
  return {};
}

}  // namespace

bool is_secret_entry(const ConfigEntry& entry) {
  // Only texts are credentials: numbers and switches ("CQF_KEY_BITS") show
  // as they are.
  const ConfigDefault::Kind kind = entry.default_value.kind();
  if (kind != ConfigDefault::Kind::String && kind != ConfigDefault::Kind::Array) return false;
  if (holds_no_secret(entry)) return false;
  return base_utils::is_credential_name(entry.name) || base_utils::is_credential_name(entry.target) ||
         (entry.env_var && base_utils::is_credential_name(*entry.env_var));
}

bool holds_no_secret(const ConfigEntry& entry) {
  return entry.target == "global.token" || entry.target.ends_with("_user");
}

std::expected<FlatConfig, InitError> json_object_to_map(const json& value) {
  if (!value.is_object()) return std::unexpected(InitError::configuration("Expected a JSON object"));
  FlatConfig map;
  flatten_config_json(value, "", map);
  return map;
}

void flatten_config_json(const json& object, std::string_view prefix, FlatConfig& map) {
  // An explicit stack instead of recursion: documents come from outside and
  // may nest arbitrarily deep. Members are visited in key order, depth first.
  struct Frame {
    json::const_iterator next;
    json::const_iterator end;
    std::string prefix;
  };
  if (!object.is_object()) return;
  std::vector<Frame> stack;
  stack.push_back({object.cbegin(), object.cend(), std::string(prefix)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.end) {
      stack.pop_back();
      continue;
    }
    const auto member = top.next++;
    std::string path = top.prefix.empty() ? member.key() : top.prefix + "." + member.key();
    if (member->is_object()) {
      stack.push_back({member->cbegin(), member->cend(), std::move(path)});
    } else {
      map.insert_or_assign(std::move(path), *member);
    }
  }
}

std::expected<std::string, std::string> resolve_config_template(std::string_view json_config, const FlatConfig& flat) {
  std::string result;
  std::string key;
  bool open = false;
  std::size_t i = 0;
  while (i < json_config.size()) {
    const char c = json_config[i++];
    if (!open) {
      if (c == '{') {
        open = true;
        key.clear();
      } else {
        result += c;
      }
      continue;
    }
    if (c != '}') {
      key += c;  // a further '{' is part of the key: placeholders do not nest
      continue;
    }
    open = false;
    const std::string_view wanted = base_utils::trim_whitespace(key);
    if (auto exact = flat.find(std::string(wanted)); exact != flat.end()) {
      const std::string* text = non_empty_string(exact->second);
      if (!text)
        return std::unexpected(fmt::format("Template '{}' resolved to non-string or empty value: {}", wanted,
                                           debug_json(exact->second)));
      result += *text;
      continue;
    }
    const auto folded = std::find_if(flat.begin(), flat.end(),
                                     [&](const auto& entry) { return base_utils::ascii_iequals(entry.first, wanted); });
    if (folded == flat.end()) return std::unexpected(fmt::format("Template key '{}' not found in flattened JSON", wanted));
    const std::string* text = non_empty_string(folded->second);
    if (!text)
      return std::unexpected(fmt::format("Template '{}' (case-insensitive) resolved to non-string or empty value: {}",
                                         wanted, debug_json(folded->second)));
    result += *text;
  }
  if (open) return std::unexpected(std::string("Unclosed '{' in json_config template"));
  return result;
}

LoadedConfig default_loaded_config() {
  LoadedConfig config;
  static_cast<ProcessorConfig&>(config) = default_processor_config();
  config.api = default_api_config();
  config.coordinator = default_coordinator_config();
  return config;
}

std::expected<LoadedConfig, InitError> load_config(std::span<const ConfigEntry> rows, const json& deployment) {
  LoadedConfig config = default_loaded_config();

  auto flat = json_object_to_map(deployment);
  if (!flat) return std::unexpected(std::move(flat.error()));
  register_deployment_secrets(rows, *flat);

  apply_deployment_layer(config, rows, *flat);
  keep_leftovers(config, rows, *flat);
  if (auto env = apply_environment_layer(config, rows); !env) return std::unexpected(std::move(env.error()));
  adjust_api_for_deployment(config);

  if (auto valid = validate_cqf(config.cqf); !valid)
    return std::unexpected(InitError::configuration("CQF configuration validation failed: " + valid.error()));

  if (config.obo.enable_obo == true && !config.obo.postgres_host)
    DLOG_WARN(kConfigLogTarget,
              "OBO is enabled but postgres_host is missing in configuration. OBO decisions will go on without the "
              "database.");
  return config;
}

ProcessorConfig processor_config_from_loaded(LoadedConfig loaded) {
  ProcessorConfig config = std::move(static_cast<ProcessorConfig&>(loaded));
  if (!config.metadata_enrichment) config.metadata_enrichment = default_metadata_enrichment_config();
  if (!config.event_mapper) config.event_mapper = default_event_mapper_config();
  if (!config.event_mapper_3) config.event_mapper_3 = default_event_mapper_3_config();
  if (!config.version_tracker) config.version_tracker = default_version_tracker_config();
  if (!config.link_data) config.link_data = default_link_data_config();
  if (!config.graph_builder) config.graph_builder = default_graph_builder_config();
  if (!config.graph_analyzer) config.graph_analyzer = default_graph_analyzer_config();
  if (!config.doc_parser) config.doc_parser = default_doc_parser_config();
  return config;
}

}  // namespace dodidod::streaming_core::config
