/*
 * Configures the streaming back end from one request in a fixed order: reject bad hosts, set up
 * the API client, get a deployment configuration document, merge it with the caller's host and
 * override, load it against the schema, then install endpoints, global config, workspace,
 * connection settings and the OBO processor. The document comes from one of three places: the
 * already configured client, an internal deployment file, or a remote fetch keyed by API key and
 * host. Most failures before loading only log and fall back to defaults (offline mode). An invalid
 * host, a bad override, a load error or a failing install returns an error string. A cancellation
 * seen after the fetch stops the sequence before anything global is installed.
 */
#include "streaming_core/backend/initialize.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "base_utils/env.hpp"
#include "base_utils/log.hpp"
#include "base_utils/url_secrets.hpp"
#include "ruva_workspace/workspace.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/remote_config.hpp"
#include "streaming_core/config/global_state.hpp"
#include "streaming_core/config/loader.hpp"
#include "streaming_core/config/schema.hpp"
#include "streaming_core/errors.hpp"
#include "streaming_core/obo/obo_operations.hpp"

DODIDOD_LOG_MODULE("streaming_core::initialize")

namespace dodidod::streaming_core::backend {
namespace {

constexpr std::string_view kConfigureTarget = "dodidod::configure";

// Gives every InitError-based failure returned by configure_async the same prefix.
std::string configuration_failure(const InitError& error) {
  return fmt::format("Failed to initialize configuration: {}", error.display());
}

// The records of the caller-facing steps carry the module's own path.
namespace wrap_records {
[[maybe_unused]] constexpr std::string_view dodidod_log_module_path = "dodidod_wrap";

void update_failed(const ApiError& error) {
  DLOG_WARN(kConfigureTarget, "Failed to update API configuration parameters: {}. Using defaults.", error.display());
}

// The flag only picks the wording; either way configuration goes on and set_up_client returns no
// host.
void configure_failed(const ApiError& error, bool key_from_parameter) {
  if (key_from_parameter)
    DLOG_WARN(kConfigureTarget, "Failed to initialize API configuration: {}. Continuing with offline mode.",
              error.display());
  else
    DLOG_WARN(kConfigureTarget,
              "Failed to initialize API configuration from environment: {}. Continuing with offline mode.",
              error.display());
}

// Missing optional paths print as "<None>". The warning fires only when neither a CQF file_path
// nor VYR_LOCAL_DATA_DIR is present.
void summary(const config::ProcessorConfig& record, const std::string& version) {
  auto shown = [](const config::OptString& value) { return value ? *value : std::string("<None>"); };
  const std::string cqf_path = shown(record.cqf.file_path);
  const auto data_dir = base_utils::env_var("VYR_LOCAL_DATA_DIR");
  const std::string data_dir_shown = data_dir ? *data_dir : std::string("<not set>");
  DLOG_INFO(kConfigureTarget,
            "version={}, CQF: file_path='{}', suffix='{}', RUVA: file_path='{}' | env: VYR_LOCAL_DATA_DIR='{}'", version,
            cqf_path, shown(record.cqf.file_suffix), shown(record.ruva.file_path), data_dir_shown);
  if (!record.cqf.file_path && !data_dir)
    DLOG_WARN(kConfigureTarget,
              "No CQF file_path configured from config or VYR_LOCAL_DATA_DIR env var. Will fall back to temp "
              "directory.");
}
}  // namespace wrap_records

// The records the client's own module path carries.
namespace client_records {
[[maybe_unused]] constexpr std::string_view dodidod_log_module_path = "streaming_core::tazel_apis";

void endpoints_stored() { DLOG_DEBUG(kApiLogTarget, "API endpoints configured successfully"); }
void settings_applied() { DLOG_DEBUG(kApiLogTarget, "Configuration updated successfully"); }
}  // namespace client_records

bool any_client_setting(const ConfigureRequest& request) {
  // Any one of the four optional settings triggers an update; with all four unset the client's
  // settings are left untouched.
  return request.timeout_secs || request.max_retries || request.initial_backoff || request.backoff_factor;
}

void apply_client_settings(const ConfigureRequest& request) {
  // A failed update only warns; the previous or default values stay in force and configuration
  // continues.
  if (auto updated = update_api_config(request.timeout_secs, request.max_retries, request.initial_backoff,
                                       request.backoff_factor);
      !updated)
    wrap_records::update_failed(updated.error());
}

// Step 1. Returns the normalised base URL when this call configured the client.
std::optional<std::string> set_up_client(const ConfigureRequest& request) {
  std::optional<std::string> configured_host;
  // With no hosts, no client is configured even if a key was given; that key is then used in step
  // 2 instead.
  if (!request.hosts.empty()) {
    std::optional<std::string> key = request.api_key;
    // Recorded before the environment fallback, so the warning can say which source the key came
    // from.
    const bool from_parameter = key.has_value();
    if (!key) key = base_utils::env_var("VYR_API_KEY");
    if (key) {
      if (auto configured = configure_api(*key, request.hosts); !configured) {
        wrap_records::configure_failed(configured.error(), from_parameter);
      } else if (auto base = get_base_url(); base && !base->empty()) {
        configured_host = std::move(*base);
      }
    }
  }
  // The caller's settings are kept whether or not a client exists yet: a
  // later configuration of the client uses them.
  if (any_client_setting(request)) apply_client_settings(request);
  return configured_host;
}

// Step 2: the deployment configuration, or nothing.
std::optional<nlohmann::json> deployment_configuration(const ConfigureRequest& request) {
  // Whether the client was configured by this call or earlier, its own configuration wins, so
  // environment variables cannot override explicit parameters.
  if (is_api_configured()) {
    DLOG_DEBUG(kConfigureTarget,
               "configure_async: API already initialized with explicit parameters, skipping environment variable "
               "initialization");
    auto document = fetch_config();
    if (!document) {
      // A failure caused by cancellation logs nothing here; configure_async reports the
      // cancellation instead.
      if (cancel_requested()) return std::nullopt;
      DLOG_WARN(kConfigureTarget,
                "Failed to retrieve existing API configuration: {}. Falling back to default configuration.",
                document.error().display());
      return std::nullopt;
    }
    DLOG_DEBUG(kConfigureTarget,
               "configure_async: Successfully retrieved existing API configuration (preventing env override)");
    return std::move(*document);
  }

  DLOG_DEBUG(kConfigureTarget, "configure_async: No API initialized, trying environment variables");
  if (config::is_internal_deployment()) {
    // An internal deployment stores no endpoint set, so the file is read here.
    auto document = read_deployment_file(base_utils::env_var("VYR_CONFIG_FILE").value_or(""));
    if (!document) {
      DLOG_WARN(kConfigureTarget,
                "Failed to read deployment configuration file: {}. Falling back to default configuration.",
                document.error().display());
      return std::nullopt;
    }
    return std::move(*document);
  }

  // A key given without a host stands in for VYR_API_KEY.
  std::string key = request.api_key ? *request.api_key : base_utils::env_var("VYR_API_KEY").value_or("");
  const std::string host = base_utils::env_var("VYR_TAZEL_HOST").value_or("");
  // Both values are required; if either is missing or empty, the back end runs offline with the
  // default configuration.
  if (key.empty() || host.empty()) {
    DLOG_INFO(kConfigureTarget,
              "No API credentials provided via parameters or environment variables (VYR_API_KEY, VYR_TAZEL_HOST). "
              "Operating in offline mode with default configuration.");
    return std::nullopt;
  }
  auto document = retrieve_remote_config(key, host);
  if (!document) {
    if (cancel_requested()) return std::nullopt;
    DLOG_WARN(kConfigureTarget,
              "Failed to retrieve API configuration from environment: {}. Falling back to default configuration.",
              document.error().display());
    return std::nullopt;
  }
  DLOG_DEBUG(kConfigureTarget, "configure_async: Successfully retrieved API configuration from environment variables");
  return std::move(*document);
}

// Steps 3 and 4: the document's entries, then the caller's host, then the
// override, each replacing entries of the same key.
std::expected<nlohmann::json, InitError> configuration_document(const std::optional<nlohmann::json>& document,
                                                                 const std::optional<std::string>& configured_host,
                                                                 const std::optional<nlohmann::json>& override_object) {
  // Later insert_or_assign calls win. For example, with tazel_host "a" in the document, configured
  // host "b" and override "c", the result is "c".
  config::FlatConfig map;
  if (document) {
    if (auto converted = config::json_object_to_map(*document)) {
      map = std::move(*converted);
    } else {
      // A document that will not convert only warns and leaves the map empty. An override that
      // will not convert fails the whole call at the return below.
      DLOG_WARN(kConfigureTarget, "Failed to convert API configuration to map: {}. Using default configuration.",
                converted.error().display());
    }
  }
  // The document's endpoint paths resolve against the host the caller named.
  if (configured_host) map.insert_or_assign("tazel_host", *configured_host);
  if (override_object) {
    auto converted = config::json_object_to_map(*override_object);
    if (!converted) return std::unexpected(converted.error());
    for (auto& [key, value] : *converted) map.insert_or_assign(key, std::move(value));
  }
  nlohmann::json object = nlohmann::json::object();
  // The flat map is turned back into a JSON object because load_config takes JSON.
  for (auto& [key, value] : map) object[key] = std::move(value);
  return object;
}

// Pairs each endpoint key with its error template. The order must match the first six ApiEndpoints
// fields, since resolved[i] is passed to them by position.
constexpr std::pair<std::string_view, std::string_view> kEndpointFailures[] = {
    {"config", "Invalid config endpoint: {}"},
    {"graph_query", "Invalid graph_query endpoint: {}"},
    {"s3_event_queue", "Invalid queue endpoint: {}"},
    {"api_event_queue", "Invalid api_event_queue endpoint: {}"},
    {"storage", "Invalid storage endpoint: {}"},
    {"logs", "Invalid logs endpoint: {}"},
};

// Step 6: all seven endpoints, or the stored set stays as it was.
void store_endpoints(const config::ApiConfig& api) {
  // One slot per kEndpointFailures entry. The optional opensearch endpoint is resolved separately.
  std::string resolved[6];
  for (std::size_t i = 0; i < std::size(kEndpointFailures); ++i) {
    auto endpoint = resolve_endpoint(api, kEndpointFailures[i].first);
    if (!endpoint) {
      ApiError error = ApiError::other(fmt::format(fmt::runtime(kEndpointFailures[i].second), endpoint.error()));
      DLOG_DEBUG(kConfigureTarget, "Failed to configure API endpoints: {}. Using fallback endpoints.", error.display());
      // The first unresolvable endpoint abandons the whole set, so a partial set is never stored.
      // It is logged only at debug level, and configure continues.
      return;
    }
    resolved[i] = std::move(*endpoint);
  }
  ApiEndpoints endpoints{std::move(resolved[0]), std::move(resolved[1]), std::move(resolved[2]),
                         std::move(resolved[3]), std::move(resolved[4]), std::move(resolved[5]),
                         resolve_endpoint(api, "opensearch").value_or("")};
  store_api_endpoints(std::move(endpoints));
  client_records::endpoints_stored();
}

// Puts a default-constructed processor in the global slot when OBO is off or failed to start. A
// failure here is only warned about.
void install_disabled_obo_processor() {
  if (auto installed = config::set_global_obo_processor(obo::OboProcessor()); !installed)
    DLOG_WARN(kConfigureTarget, "Failed to set disabled OBO processor: {}", installed.error());
}

// Step 11.
std::expected<void, std::string> start_obo_processor(const config::ProcessorConfig& record) {
  // Only a value equal to true starts the processor; anything else installs the disabled one.
  if (record.obo.enable_obo != true) {
    DLOG_DEBUG(kConfigureTarget, "OBO initialization skipped (enableOBO=false)");
    install_disabled_obo_processor();
    return {};
  }
  DLOG_INFO(kConfigureTarget, "Initializing OBO processor with configuration");
  obo::OboProcessor processor;
  // A failed start does not fail configure. It marks the failure, installs the disabled processor
  // and reports success.
  if (auto started = obo::initialize(processor, record); !started) {
    DLOG_ERROR(kConfigureTarget,
               "Failed to initialize OBO processor: {}. OBO decisions will go on without the database until it can "
               "be reached.",
               started.error());
    if (auto marked = config::mark_obo_init_failed(); !marked)
      DLOG_WARN(kConfigureTarget, "Failed to mark OBO initialization as failed: {}", marked.error());
    install_disabled_obo_processor();
    return {};
  }
  // release runs whether or not the install succeeded. Only a failed install into the slot is
  // returned as an error.
  auto installed = config::set_global_obo_processor(processor);
  if (installed) DLOG_INFO(kConfigureTarget, "OBO processor initialized successfully");
  // The slot keeps the pool; this copy lets go of its share.
  obo::release(processor);
  if (!installed) return std::unexpected(configuration_failure(InitError::obo_initialization(installed.error())));
  return {};
}

}  // namespace

// The steps run in order and each one depends on the state left by the one before.
std::expected<void, std::string> configure_async(ConfigureRequest request) {
  // Refused before anything changes: every endpoint would be joined after
  // the query, and every post would fail.
  for (const std::string& host : request.hosts)
    if (host_url_has_query_or_fragment(host))
      return std::unexpected(fmt::format(
          "Invalid tazel_host '{}': the back-end base URL must not include a query or fragment",
          base_utils::mask_host_secrets(host)));
  // This must run before deployment_configuration so that is_api_configured reflects the hosts
  // given in this call.
  const std::optional<std::string> configured_host = set_up_client(request);
  const std::optional<nlohmann::json> document = deployment_configuration(request);
  // A caller that gave up during the fetch gets nothing installed, and
  // nothing more goes out (the database is not even connected to). This is
  // the one line that says so: the fetch it cut short logged no failure and
  // no fallback.
  if (cancel_requested()) {
    DLOG_WARN(kConfigureTarget, "configure was interrupted: nothing was installed");
    return std::unexpected(std::string("configure was cancelled"));
  }

  // An override that cannot be converted ends the call here. A bad fetched document has already
  // fallen back to an empty map.
  auto object = configuration_document(document, configured_host, request.config_override);
  if (!object) return std::unexpected(configuration_failure(object.error()));
  // The schema is rebuilt on every call before loading.
  config::ConfigSchema schema;
  config::build_config_schema(schema);
  auto loaded = config::load_config(schema, *object);
  if (!loaded) return std::unexpected(configuration_failure(loaded.error()));

  // An empty VYR_TAZEL_HOST counts as unset: no base URL, rather than an empty one.
  if (loaded->api.base_url && loaded->api.base_url->empty() && base_utils::env_lookup("VYR_TAZEL_HOST").is_empty())
    loaded->api.base_url.reset();
  // Endpoints are stored before the global config is installed, and a failure to resolve them does
  // not stop the sequence.
  store_endpoints(loaded->api);
  // connection is copied out before *loaded is moved into the processor record.
  const config::ApiConnectionConfig connection = loaded->api.connection;
  const config::ProcessorConfig record = config::processor_config_from_loaded(std::move(*loaded));

  // The record is installed before the workspace, connection and OBO steps. The same record is
  // installed again at the end, and that second error is returned without the configuration
  // prefix.
  if (auto installed = config::set_global_config(record); !installed)
    return std::unexpected(configuration_failure(InitError::configuration(installed.error())));

  // The RUVA file path is preferred over the CQF path; if both are unset, no root is passed.
  std::optional<std::string> root = record.ruva.file_path ? record.ruva.file_path : record.cqf.file_path;
  if (auto workspace = ruva_workspace::init_workspace_once(std::move(root)); !workspace)
    return std::unexpected(workspace.error().display());

  if (auto applied = apply_connection_settings(connection.max_pool_size, connection.gzip_threshold); !applied)
    return std::unexpected(configuration_failure(InitError::api(applied.error())));
  client_records::settings_applied();

  // Only a failure to install the started processor into the global slot returns an error here.
  if (auto started = start_obo_processor(record); !started) return started;

  // Runs only after every earlier step has succeeded, so the summary describes the record actually
  // installed.
  wrap_records::summary(record, request.version);

  if (auto installed = config::set_global_config(record); !installed) return std::unexpected(installed.error());
  return {};
}

}  // namespace dodidod::streaming_core::backend
