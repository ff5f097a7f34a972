/*
 * Fetches the deployment's configuration document, either by reading a local file or by an HTTP
 * GET through the request layer, and returns it as parsed JSON. fetch_config chooses the route
 * from the auth snapshot: stored endpoints without an API key mean the config endpoint is a file
 * path, and otherwise an absolute URL is cut to its path and query before the GET. Before anything
 * is logged, secrets found in the file path or endpoint are registered, and paths are shown only
 * masked. retrieve_remote_config first configures the API with a key and host, and only then
 * fetches, so fetch_config sees those settings.
 */
#include "streaming_core/backend/remote_config.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/env.hpp"
#include "base_utils/log.hpp"
#include "base_utils/url_secrets.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/http_client.hpp"
#include "streaming_core/backend/request.hpp"

DODIDOD_LOG_MODULE("streaming_core::tazel_apis")

namespace dodidod::streaming_core::backend {
namespace {

// Collects the names of a document's top-level members for debug lines, in the parser's iteration
// order; a non-object gives an empty list, so a reply of the wrong shape still logs.
std::string key_list(const nlohmann::json& document) {
  std::vector<std::string> keys;
  if (document.is_object())
    for (const auto& [key, value] : document.items()) keys.push_back(key);
  return preview_text(base_utils::debug_value(keys));
}

// With the system's calls, whose failures are texts: a stream's read error
// (a directory, say) would be an exception.
std::expected<std::string, std::string> read_text_file(const std::string& path) {
  // Turns an errno value into the same message text that other I/O failures use, through the
  // generic error category.
  const auto failure = [](int error) {
    return std::unexpected(io_error_text(std::error_code(error, std::generic_category())));
  };
  // c_str would end the name at the first NUL and open a different file, so such a name is refused
  // before any system call.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  // O_CLOEXEC keeps the descriptor from passing into a program started by exec while the file is
  // open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  std::string text;
  std::array<char, 64 << 10> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is copied before close, which may overwrite it.
      const int error = errno;
      ::close(fd);
      return failure(error);
    }
    if (n == 0) break;
    // The limit is checked before appending, so the text never grows past kConfigReplyLimit: a
    // file of exactly the limit is read whole, and one byte more fails.
    if (text.size() + static_cast<std::size_t>(n) > kConfigReplyLimit) {
      ::close(fd);
      return std::unexpected(fmt::format("the file is longer than {} bytes", kConfigReplyLimit));
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // UTF-8 is checked only once the whole file is read, so a character split across two 64 KiB
  // reads is not taken for invalid.
  if (!base_utils::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// The path and query of an absolute URL, parsed as a URL: a split at "://"
// would cut a query. An URL without a path asks for "/v1/config".
std::string request_path(const std::string& url_text) {
  // Stays the result when the text does not parse as a URL or has no path after its host.
  std::string path = "/v1/config";
  CURLU* url = curl_url();
  if (url != nullptr && curl_url_set(url, CURLUPART_URL, url_text.c_str(), 0) == CURLUE_OK) {
    // libcurl reports "/" for a URL without a path, which would replace the default, so a '/'
    // after the scheme's "://" decides whether a path was given at all.
    std::string_view after_scheme = std::string_view(url_text).substr(url_text.find("://") + 3);
    char* part = nullptr;
    if (after_scheme.find('/') != std::string_view::npos && curl_url_get(url, CURLUPART_PATH, &part, 0) == CURLUE_OK) {
      path = part;
      curl_free(part);
    }
    part = nullptr;
    // A query is kept with or without a path: a URL whose host is followed only by ?x=1 gives
    // /v1/config?x=1.
    if (curl_url_get(url, CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
      path += "?";
      path += part;
      curl_free(part);
    }
  }
  curl_url_cleanup(url);
  return path;
}

}  // namespace

std::expected<nlohmann::json, ApiError> read_deployment_file(const std::string& path) {
  // The secrets in the path are registered under this setting's name before any line can show the
  // path.
  base_utils::set_setting_secrets("deployment file", base_utils::locator_secrets(path));
  // A file is often named after the URL it came from, query and all.
  const std::string shown_path = base_utils::mask_path_secrets(path);
  DLOG_DEBUG(kApiLogTarget, "Internal Deployment Mode - reading from file: {}", shown_path);
  auto text = read_text_file(path);
  if (!text)
    return std::unexpected(
        ApiError::other(fmt::format("Failed to read config file '{}': {}", shown_path, text.error())));
  // Parsing goes through the depth-limited parser; a parse failure is a serialization error, while
  // a read failure is a general one.
  auto document = parse_json_document(*text);
  if (!document) return std::unexpected(ApiError::serialization_error(document.error()));
  DLOG_DEBUG(kApiLogTarget, "Successfully read config from file, keys: {}", key_list(*document));
  return std::move(*document);
}

std::expected<nlohmann::json, ApiError> fetch_config() {
  DLOG_DEBUG(kApiLogTarget, "Starting configuration retrieval");
  auto endpoint = endpoint_url("config");
  if (!endpoint) return std::unexpected(endpoint.error());
  // A file or URL given with a signature carries it in its query.
  base_utils::set_setting_secrets("config endpoint", base_utils::locator_secrets(*endpoint));
  AuthSnapshot mode = auth_snapshot();
  DLOG_DEBUG(kApiLogTarget, "Resolved endpoint URL: {}", base_utils::mask_path_secrets(*endpoint));

  // Stored endpoints and no API key mean an internal deployment: the config endpoint names a local
  // file, and no request is sent.
  if (mode.endpoints_stored && !mode.api_key) return read_deployment_file(*endpoint);

  DLOG_DEBUG(kApiLogTarget, "External Deployment Mode - making HTTP request");
  std::string path = *endpoint;
  // An absolute URL is cut to its path and query; the request layer joins that path to the base
  // URL, so the host comes from the base URL.
  if (has_http_scheme(path)) {
    path = request_path(*endpoint);
    DLOG_DEBUG(kApiLogTarget, "Extracted path from full URL: {}", base_utils::mask_path_secrets(path));
  }
  // The reply carries the deployment's credentials: a text may show it only
  // as an object, whose members are masked by name.
  auto document = get_json_request(path, kConfigReplyLimit, ReplyPreview::ObjectOnly);
  if (!document) {
    // A cancelled call is not logged as a failure; its error is returned all the same.
    if (!cancel_requested())
      DLOG_ERROR(kApiLogTarget, "Failed to retrieve configuration via HTTP: {}", document.error().display());
    return std::unexpected(document.error());
  }
  DLOG_DEBUG(kApiLogTarget, "Successfully retrieved config via HTTP, keys: {}", key_list(*document));
  return std::move(*document);
}

std::expected<nlohmann::json, InitError> retrieve_remote_config(std::string_view api_key, std::string_view host) {
  // configure_api runs first so that endpoint_url and auth_snapshot inside fetch_config see this
  // key and host; each failure is wrapped as an initialisation error.
  if (auto configured = configure_api(api_key, {std::string(host)}); !configured)
    return std::unexpected(InitError::api(configured.error()));
  auto document = fetch_config();
  if (!document) return std::unexpected(InitError::api(document.error()));
  return std::move(*document);
}

}  // namespace dodidod::streaming_core::backend
