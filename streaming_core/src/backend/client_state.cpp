/*
 * Holds the process-wide backend client state: API key, base URL, the shared HTTP client, retry
 * settings, request statistics and gzip threshold in one slot, and a stored endpoint set in a
 * second slot, each behind its own shared mutex. Readers take a shared lock and copy out what they
 * need, so no reference into a slot outlives the lock. Writers take the unique lock, and
 * configure_api holds back its log lines until that lock is released. Where both slots are read,
 * the state slot is locked before the endpoint slot. Host strings pass through normalize_host_url,
 * which adds a scheme, lowercases the host and rejects queries and fragments, before they become
 * the base URL that endpoint paths are joined to.
 */
#include "streaming_core/backend/client_state.hpp"

#include <curl/curl.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base_utils/ascii.hpp"
#include "base_utils/env.hpp"
#include "base_utils/fork_watch.hpp"
#include "base_utils/log.hpp"
#include "base_utils/made_once.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "base_utils/url_secrets.hpp"
#include "base_utils/utf8.hpp"
#include "streaming_core/backend/request.hpp"

DODIDOD_LOG_MODULE("streaming_core::tazel_apis")

namespace dodidod::streaming_core::backend {
namespace {

// Thresholds set through apply_connection_settings or enable_gzip_compression are raised to at
// least this; the starting 1024 and the disabled maximum are stored directly, bypassing it.
constexpr std::uint64_t kMinGzipThreshold = 256;
constexpr std::uint64_t kInitialTimeoutSecs = 20;
constexpr std::uint64_t kInitialPoolSize = 10;

// Everything guarded by StateSlot's mutex. The client is a shared_ptr so a caller that took it
// through current_http_client keeps a live client even after a rebuild replaces the stored one.
struct ApiState {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::shared_ptr<HttpClient> client;
  ApiStatistics statistics;
  std::uint64_t timeout_secs = kInitialTimeoutSecs;
  RetrySettings retry;
  std::uint64_t max_pool_size = kInitialPoolSize;
  std::uint64_t gzip_threshold = 1024;
};

// A forked child gets both slots unlocked. They are not taken around a fork:
// the state's writer builds a client, which watches forks itself.
struct StateSlot {
  std::shared_mutex mutex;
  ApiState state;

  void renew_after_fork() { base_utils::renew_after_fork(mutex); }
};

struct EndpointSlot {
  std::shared_mutex mutex;
  std::optional<ApiEndpoints> endpoints;

  void renew_after_fork() { base_utils::renew_after_fork(mutex); }
};

// Uses the same timeout and pool size as ApiState's defaults, so the state and its first client
// agree until an update rebuilds it.
std::shared_ptr<HttpClient> build_first_client() {
  auto client = HttpClient::build({build_user_agent(), kInitialTimeoutSecs, kInitialPoolSize});
  if (client) return *client;
  // A host name that is no valid header value must not leave the process
  // without a client: the same settings, minus the user agent.
  return *HttpClient::build({std::nullopt, kInitialTimeoutSecs, kInitialPoolSize});
}

// MadeOnce builds the slot on the first call only; it is allocated on the heap, never freed, and
// handed to renewed_in_forked_children so that a forked child gets its mutex unlocked, as the
// comment on StateSlot says.
StateSlot& state_slot() {
  static constinit base_utils::MadeOnce<StateSlot> slot;
  return slot.get([] {
    auto* created = new StateSlot;  // lives to the end of the process
    created->state.client = build_first_client();
    return base_utils::renewed_in_forked_children(created);
  });
}

// Built the same way but with no client; the endpoint set starts empty, which is what keeps the
// process out of the internal deployment mode.
EndpointSlot& endpoint_slot() {
  static constinit base_utils::MadeOnce<EndpointSlot> slot;
  return slot.get([] { return base_utils::renewed_in_forked_children(new EndpointSlot); });
}

// Key, base URL and whether an endpoint set is stored, read under both read
// locks in their order: what decides configured-ness and deployment mode.
struct ModeSnapshot {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  bool endpoints_stored = false;
};

// Both shared locks are held together so the three values come from one moment; the state lock is
// taken first, the order the comment above fixes.
ModeSnapshot mode_snapshot() {
  StateSlot& slot = state_slot();
  std::shared_lock hold_state(slot.mutex);
  EndpointSlot& endpoints = endpoint_slot();
  std::shared_lock hold_endpoints(endpoints.mutex);
  return ModeSnapshot{slot.state.api_key, slot.state.base_url, endpoints.endpoints.has_value()};
}

// Chosen at compile time from the target's predefined macros; a target not listed gives "unknown"
// in the user agent.
std::string_view arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// The host name as the `hostname` command prints it, asked of the kernel:
// running the command would fork, and a child forked by another thread
// meanwhile could inherit the C library's lock of child processes taken.
std::optional<std::string> system_host_name() {
  // gethostname may leave a truncated name without a terminator; passing one byte less than the
  // zeroed buffer keeps its last byte zero, so the string built next always ends inside the
  // buffer.
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  const std::string out(buffer.data());
  // A name that is not valid UTF-8 gives nothing, and build_user_agent then falls back to
  // "unknown".
  if (!base_utils::is_valid_utf8(out)) return std::nullopt;
  return std::string(base_utils::trim_unicode_whitespace(out));
}

// The hosts as log lines show them: a host is often written without a
// scheme, which running text does not recognise as a URL.
std::string quoted_hosts(const std::vector<std::string>& hosts) {
  // Hosts {"a", "b"} give ["a", "b"] with each host in double quotes and its secrets masked before
  // it reaches a log line.
  std::string out = "[";
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i) out += ", ";
    out += '"' + base_utils::mask_host_secrets(hosts[i]) + '"';
  }
  return out + "]";
}

// Builds a client from the state's timeout and pool size and puts it in
// place; on failure the old client stays and the builder's error comes back.
std::optional<LibraryError> rebuild_client(ApiState& state) {
  // Reads the timeout and pool size already stored in the state, so callers store the new value
  // first and then call this.
  auto client = HttpClient::build({build_user_agent(), state.timeout_secs, state.max_pool_size});
  if (!client) return client.error();
  state.client = std::move(*client);
  return std::nullopt;
}

// The handle comes back even when setting the URL fails, and the caller owns it either way; a null
// handle is reported as out of memory.
CURLU* parse_url(const std::string& text, CURLUcode& code) {
  CURLU* url = curl_url();
  code = url == nullptr ? CURLUE_OUT_OF_MEMORY : curl_url_set(url, CURLUPART_URL, text.c_str(), 0);
  return url;
}

// Nothing comes back when the part is absent or cannot be read; libcurl's copy is freed once it
// has been copied into the string.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

// Keys under 16 characters show only eight asterisks; longer ones show their first 8 characters,
// counted as UTF-8 characters, not bytes, so a multibyte key is never cut mid-character.
std::string api_key_preview(std::string_view key) {
  if (base_utils::utf8_char_count(key) < 16) return "********";
  return std::string(base_utils::utf8_first_chars(key, 8));
}

std::string build_user_agent() {
  // Tried in order: the HOSTNAME variable, then COMPUTERNAME, then the kernel's host name, then
  // "unknown".
  std::string host;
  if (auto value = base_utils::env_var("HOSTNAME")) {
    host = *value;
  } else if (auto computer = base_utils::env_var("COMPUTERNAME")) {
    host = *computer;
  } else if (auto name = system_host_name()) {
    host = *name;
  } else {
    host = "unknown";
  }
  // A control character (a trailing line feed, say) would make the header
  // invalid, and with it every client the process builds.
  std::erase_if(host, [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; });
  // For example "VYR.dodidod/0.1.0 (x86_64; build-01)" on an x86_64 host named build-01.
  return fmt::format("VYR.dodidod/0.1.0 ({}; {})", arch_name(), host);
}

namespace {

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

constexpr std::string_view kNoSchemeOrHost = "URL must include scheme (http:// or https://) and hostname";
constexpr std::string_view kQueryOrFragment = "URL must not include a query or fragment";

// Steps 1 to 4 of the normalisation: the host as a parsed URL with scheme
// and host name.
std::expected<UrlHandle, ApiError> parse_host_url(std::string_view host) {
  std::string trimmed(base_utils::trim_unicode_whitespace(host));
  std::string candidate;
  if (has_http_scheme(trimmed)) {
    candidate = trimmed;
  } else {
    candidate = "https://" + trimmed;
    // Plain HTTP only when the parsed host really is the loopback one: a name
    // that merely begins like it ("localhost.example") stays on HTTPS.
    for (std::string_view loopback : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
      if (!trimmed.starts_with(loopback)) continue;
      CURLUcode code;
      UrlHandle url(parse_url("http://" + trimmed, code));
      // The host is compared lowercased, so "LOCALHOST:3000" also gets plain HTTP.
      if (code == CURLUE_OK && base_utils::ascii_lower(url_part(url.get(), CURLUPART_HOST).value_or("")) == loopback)
        candidate = "http://" + trimmed;
    }
  }

  CURLUcode code;
  UrlHandle url(parse_url(candidate, code));
  // libcurl's own error text is kept in the message so the caller sees why parsing failed.
  if (code != CURLUE_OK)
    return std::unexpected(ApiError::invalid_host_url(fmt::format("Invalid URL: {}", curl_url_strerror(code))));
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto parsed_host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || !parsed_host || parsed_host->empty())
    return std::unexpected(ApiError::invalid_host_url(std::string(kNoSchemeOrHost)));
  // Only the host is lowercased; the path keeps its case.
  curl_url_set(url.get(), CURLUPART_HOST, base_utils::ascii_lower(*parsed_host).c_str(), 0);
  return url;
}

// Endpoint paths are appended to a base URL as text, so a query or fragment
// would end up before them ("/?k=v/v1/queue").
bool has_query_or_fragment(CURLU* url) {
  // An absent or empty query and fragment both count as none.
  return !url_part(url, CURLUPART_QUERY).value_or("").empty() || !url_part(url, CURLUPART_FRAGMENT).value_or("").empty();
}

}  // namespace

std::expected<std::string, ApiError> normalize_host_url(std::string_view host) {
  auto url = parse_host_url(host);
  if (!url) return std::unexpected(url.error());
  if (has_query_or_fragment(url->get())) return std::unexpected(ApiError::invalid_host_url(std::string(kQueryOrFragment)));
  auto serialised = url_part(url->get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!serialised) return std::unexpected(ApiError::invalid_host_url(std::string(kNoSchemeOrHost)));
  return std::string(without_trailing_slashes(*serialised));
}

// Reports only the query or fragment case; a host that fails to parse gives false, not an error.
bool host_url_has_query_or_fragment(std::string_view host) {
  auto url = parse_host_url(host);
  return url && has_query_or_fragment(url->get());
}

namespace {

// Records of a section that holds the state's write lock, emitted once it is
// released: the Python log sink takes the interpreter lock, which must never
// be waited for while a native lock is held.
class DeferredLog {
 public:
  using Level = base_utils::log::Level;
  // The level is checked when the line is added, so a line the log would filter out is never
  // stored.
  void add(Level level, std::string message) {
    if (base_utils::log::enabled(level, kApiLogTarget)) lines_.emplace_back(level, std::move(message));
  }
  // Lines are emitted in the order they were added, after the holder's lock is gone.
  ~DeferredLog() {
    for (auto& [level, message] : lines_)
      base_utils::log::emit(level, kApiLogTarget, dodidod_log_module_path, __FILE__, __LINE__, std::move(message));
  }

 private:
  std::vector<std::pair<Level, std::string>> lines_;
};

// The key and the hosts' user information (user and password apart too)
// and query values are known secrets from here on, wherever a text may
// quote them.
void register_api_secrets(const std::optional<std::string>& api_key, const std::vector<std::string>& hosts) {
  // The environment key is registered even when a parameter key is given, since either may show up
  // in a text that gets logged.
  std::vector<std::string> known;
  if (api_key) known.push_back(*api_key);
  if (auto from_env = base_utils::env_var("VYR_API_KEY")) known.push_back(std::move(*from_env));
  for (const auto& host : hosts)
    for (auto& piece : base_utils::host_secrets(host)) known.push_back(std::move(piece));
  base_utils::set_setting_secrets("api", std::move(known));
}

}  // namespace

// Secrets are registered before any branch, so they are known even on the paths that return early
// or fail. With no key parameter and a key already stored, nothing changes and the hosts are
// ignored. A missing key everywhere returns success with the API left unconfigured. One host must
// be valid or its error comes back; with any other count, invalid hosts are skipped with a warning
// and the first valid one wins.
std::expected<void, ApiError> configure_api(std::string_view api_key, const std::vector<std::string>& hosts) {
  using Level = base_utils::log::Level;
  DLOG_DEBUG(kApiLogTarget, "Called with api_key='{}...', hosts={}",
             api_key.empty() ? std::string("<empty>") : api_key_preview(api_key), quoted_hosts(hosts));
  DeferredLog log;  // declared first: emits after the lock below is released
  StateSlot& slot = state_slot();
  std::unique_lock hold(slot.mutex);
  ApiState& state = slot.state;
  // The key registered is the parameter when one is given, otherwise the stored one;
  // register_api_secrets adds the environment key itself.
  register_api_secrets(api_key.empty() ? state.api_key : std::optional<std::string>(api_key), hosts);

  if (api_key.empty() && state.api_key) {
    log.add(Level::Debug, "API already configured and parameter is empty, keeping existing configuration");
    log.add(Level::Debug, fmt::format("Existing API key: {}...", api_key_preview(*state.api_key)));
    return {};
  }

  std::string key;
  if (!api_key.empty()) {
    log.add(Level::Debug, fmt::format("Using API key from parameter: {}...", api_key_preview(api_key)));
    key = api_key;
  } else {
    log.add(Level::Debug, "API key parameter is empty, checking environment variable VYR_API_KEY");
    auto from_env = base_utils::env_var("VYR_API_KEY");
    if (!from_env) {
      log.add(Level::Info,
              "No API key provided via parameter or VYR_API_KEY environment variable. API functionality "
              "will be disabled.");
      // Success without a key: is_api_configured stays false unless an endpoint set is stored.
      return {};
    }
    log.add(Level::Debug, fmt::format("Using VYR_API_KEY from environment: {}...", api_key_preview(*from_env)));
    key = std::move(*from_env);
  }

  std::string base_url;
  if (hosts.size() == 1) {
    auto normalised = normalize_host_url(hosts.front());
    if (!normalised) return std::unexpected(normalised.error());
    base_url = std::move(*normalised);
  } else {
    std::optional<std::string> first;
    for (const auto& host : hosts) {
      auto normalised = normalize_host_url(host);
      if (!normalised) {
        log.add(Level::Warn, fmt::format("Skipping invalid host '{}': {}", base_utils::mask_host_secrets(host),
                                         normalised.error().display()));
      } else if (!first) {
        first = std::move(*normalised);
      }
    }
    // Also the outcome of an empty host list, which goes through this branch rather than the
    // single-host one.
    if (!first) return std::unexpected(ApiError::invalid_host_url("No valid hosts provided"));
    base_url = std::move(*first);
  }

  // Key and base URL are stored together only after both are known, so any earlier failure leaves
  // the previous configuration in place.
  state.api_key = key;
  state.base_url = std::move(base_url);
  log.add(Level::Debug, fmt::format("Final resolved API key: {}...", api_key_preview(key)));
  log.add(Level::Info, "Tazel API configuration initialized successfully.");
  return {};
}

// Only the values given change. A new timeout rebuilds the client at once; when that rebuild fails
// the call returns before the retry values are applied.
std::expected<void, ApiError> update_api_config(std::optional<std::uint64_t> timeout_secs,
                                                std::optional<std::uint64_t> max_retries,
                                                std::optional<double> initial_backoff,
                                                std::optional<double> backoff_factor) {
  StateSlot& slot = state_slot();
  std::unique_lock hold(slot.mutex);
  ApiState& state = slot.state;
  if (timeout_secs) {
    state.timeout_secs = *timeout_secs;
    if (auto failed = rebuild_client(state))
      return std::unexpected(ApiError::other(fmt::format("Failed to create HTTP client: {}", failed->display)));
  }
  if (max_retries) state.retry.max_retries = *max_retries;
  if (initial_backoff) state.retry.initial_backoff = *initial_backoff;
  if (backoff_factor) state.retry.backoff_factor = *backoff_factor;
  // Unlocked before logging, since the Python log sink's interpreter lock must never be waited for
  // while this lock is held.
  hold.unlock();
  DLOG_DEBUG(kApiLogTarget, "API configuration parameters updated.");
  return {};
}

std::expected<void, ApiError> apply_connection_settings(std::optional<std::uint64_t> max_pool_size,
                                                        std::optional<std::uint64_t> gzip_threshold) {
  StateSlot& slot = state_slot();
  std::unique_lock hold(slot.mutex);
  ApiState& state = slot.state;
  if (max_pool_size) {
    state.max_pool_size = *max_pool_size;
    if (auto failed = rebuild_client(state))
      return std::unexpected(ApiError::other(
          fmt::format("Failed to create HTTP client with max_pool_size {}: {}", *max_pool_size, failed->display)));
  }
  // A threshold of 100 is stored as 256.
  if (gzip_threshold) state.gzip_threshold = std::max(*gzip_threshold, kMinGzipThreshold);
  // Copied while still locked, so the log line shows the value this call stored even if another
  // thread changes it afterwards.
  std::uint64_t stored_threshold = state.gzip_threshold;
  hold.unlock();
  if (max_pool_size)
    DLOG_DEBUG(kApiLogTarget, "HTTP client rebuilt with at most {} idle connections per host", *max_pool_size);
  if (gzip_threshold) DLOG_DEBUG(kApiLogTarget, "Set gzip_threshold to {}", stored_threshold);
  return {};
}

bool is_api_configured() {
  ModeSnapshot mode = mode_snapshot();
  // Configured either by a key together with a base URL, or by a stored endpoint set, the internal
  // deployment mode.
  return (mode.api_key && mode.base_url) || mode.endpoints_stored;
}

std::expected<std::string, ApiError> get_base_url() {
  ModeSnapshot mode = mode_snapshot();
  if (!mode.base_url) {
    // In internal mode an empty base URL is a success, not an error.
    if (mode.endpoints_stored) {
      DLOG_DEBUG(kApiLogTarget, "Internal Deployment Mode - returning empty base URL");
      return std::string();
    }
    return std::unexpected(ApiError::other("Tazel host URL not initialized"));
  }
  return std::move(*mode.base_url);
}

std::expected<std::string, ApiError> endpoint_url(std::string_view name) {
  // A stored endpoint set takes precedence over the base URL; it knows six names, and "logs" is
  // not among them, unlike in resolve_endpoint.
  if (auto stored = stored_api_endpoints()) {
    if (name == "config") return stored->config;
    if (name == "graph_query") return stored->graph_query;
    if (name == "s3_event_queue") return stored->s3_event_queue;
    if (name == "api_event_queue") return stored->api_event_queue;
    if (name == "storage") return stored->storage;
    if (name == "opensearch") return stored->opensearch;
    return std::unexpected(ApiError::other(fmt::format("Unknown endpoint type: {}", name)));
  }
  auto base = get_base_url();
  if (!base) return std::unexpected(base.error());
  std::string_view path;
  if (name == "config") {
    path = "/v1/config";
  } else if (name == "graph_query") {
    path = "/v1/graph/query";
  } else if (name == "s3_event_queue" || name == "api_event_queue") {
    path = "/v1/queue";
  } else if (name == "storage") {
    path = "/v1/storage";
  } else if (name == "opensearch") {
    path = "/v1/opensearch";
  } else {
    return std::unexpected(ApiError::other(fmt::format("Unknown endpoint type: {}", name)));
  }
  return *base + std::string(path);
}

RetrySettings retry_settings() {
  StateSlot& slot = state_slot();
  std::shared_lock hold(slot.mutex);
  return slot.state.retry;
}

void record_api_request(bool success, std::uint64_t retries) {
  StateSlot& slot = state_slot();
  // All the counters change under one unique lock, so api_statistics always sees total_requests
  // equal to successful plus failed.
  std::unique_lock hold(slot.mutex);
  ApiStatistics& stats = slot.state.statistics;
  stats.total_requests += 1;
  stats.total_retries += retries;
  (success ? stats.successful_requests : stats.failed_requests) += 1;
}

ApiStatistics api_statistics() {
  StateSlot& slot = state_slot();
  std::shared_lock hold(slot.mutex);
  return slot.state.statistics;
}

// A copy of the pointer, so a later rebuild does not free the client this caller is using.
std::shared_ptr<HttpClient> current_http_client() {
  StateSlot& slot = state_slot();
  std::shared_lock hold(slot.mutex);
  return slot.state.client;
}

AuthSnapshot auth_snapshot() {
  ModeSnapshot mode = mode_snapshot();
  return AuthSnapshot{std::move(mode.api_key), mode.endpoints_stored};
}

std::uint64_t gzip_threshold() {
  StateSlot& slot = state_slot();
  std::shared_lock hold(slot.mutex);
  return slot.state.gzip_threshold;
}

// Tried in order: an internal config path, an absolute URL as given, the configured base URL
// joined to the path, the internal mode named by environment variables, and otherwise an error
// naming what to set.
std::expected<std::string, std::string> resolve_endpoint(const config::ApiConfig& api,
                                                         std::string_view name) {
  const config::ApiEndpointsConfig& texts = api.endpoints;
  auto not_internal = [&] {
    return std::unexpected(fmt::format("Endpoint '{}' is not available in Internal Deployment Mode", name));
  };
  // With a deployment id and the config endpoint given as a path, only "config" resolves, to that
  // path unchanged; every other name is refused.
  if (api.deployment_id && texts.config.starts_with("/")) {
    if (name == "config") return texts.config;
    return not_internal();
  }
  const std::string* text = nullptr;
  if (name == "config") {
    text = &texts.config;
  } else if (name == "graph_query") {
    text = &texts.graph_query;
  } else if (name == "s3_event_queue") {
    text = &texts.s3_event_queue;
  } else if (name == "api_event_queue") {
    text = &texts.api_event_queue;
  } else if (name == "storage") {
    text = &texts.storage;
  } else if (name == "logs") {
    text = &texts.logs;
  } else if (name == "opensearch") {
    text = &texts.opensearch;
  } else {
    return std::unexpected(fmt::format("Unknown endpoint type: {}", name));
  }
  if (has_http_scheme(*text)) return *text;
  if (api.base_url && !api.base_url->empty()) {
    // The configured base URL gets the same scheme rules as a host parameter,
    // so a bare host name is never joined into a URL without scheme.
    auto base = normalize_host_url(*api.base_url);
    if (!base) return std::unexpected(base.error().display());
    std::string_view path = *text;
    while (path.starts_with('/')) path.remove_prefix(1);
    return fmt::format("{}/{}", *base, path);
  }
  // Only the config endpoint exists in this mode; it resolves to the config file's path.
  if (base_utils::env_var("VYR_CONFIG_FILE") && base_utils::env_var("VYR_DEPLOYMENT_ID")) {
    if (name != "config") return not_internal();
    auto file = base_utils::env_var("VYR_CONFIG_FILE");
    if (!file) return std::unexpected(std::string("Internal mode detected but VYR_CONFIG_FILE not accessible"));
    return *file;
  }
  // The message says "empty" when a base URL is set but empty and "not set" when there is none,
  // and masks secrets in the endpoint text it quotes.
  return std::unexpected(fmt::format(
      "API base_url is {} and endpoint '{}' must be absolute URL. Set VYR_TAZEL_HOST environment variable or "
      "provide tazel_host parameter.",
      api.base_url ? "empty" : "not set", base_utils::mask_path_secrets(*text)));
}

void store_api_endpoints(ApiEndpoints endpoints) {
  EndpointSlot& slot = endpoint_slot();
  std::unique_lock hold(slot.mutex);
  // Replaces any earlier set whole; from then on endpoint_url and is_api_configured use it.
  slot.endpoints = std::move(endpoints);
}

std::optional<ApiEndpoints> stored_api_endpoints() {
  EndpointSlot& slot = endpoint_slot();
  std::shared_lock hold(slot.mutex);
  return slot.endpoints;
}

void enable_gzip_compression(std::uint64_t threshold) {
  // Raised to at least kMinGzipThreshold before it is stored.
  std::uint64_t stored = std::max(threshold, kMinGzipThreshold);
  {
    StateSlot& slot = state_slot();
    std::unique_lock hold(slot.mutex);
    slot.state.gzip_threshold = stored;
  }
  DLOG_INFO(kApiLogTarget, "Gzip compression re-enabled with threshold: {}", stored);
}

void disable_gzip_compression() {
  {
    StateSlot& slot = state_slot();
    std::unique_lock hold(slot.mutex);
    // The largest value stands in place of a threshold; enable_gzip_compression restores a real
    // one.
    slot.state.gzip_threshold = std::numeric_limits<std::uint64_t>::max();
  }
  DLOG_INFO(kApiLogTarget, "Gzip compression disabled for all API requests");
}

}  // namespace dodidod::streaming_core::backend
