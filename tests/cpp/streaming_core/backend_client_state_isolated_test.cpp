// The client state: host normalisation, configure_api, endpoints, settings,
// the user agent and the secrecy of the API key in logs. Every case sets the
// state it reads, so the cases pass in any order within one process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "backend_test_support.hpp"
#include "base_utils/log_capture.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/request.hpp"

namespace dodidod::streaming_core::backend {
namespace {

namespace log = base_utils::log;
using testing::kTestKey;

struct HostCase {
  const char* host;
  const char* expected;  // null: an error with `error`
  const char* error = nullptr;
};

TEST(NormalizeHostUrl, GivesBaseUrlsAndLoopbackOnlyFromTheParsedHost) {
  const HostCase cases[] = {
      {"example.com", "https://example.com"},
      {"  Example.COM:8443/v1/  ", "https://example.com:8443/v1"},
      {"localhost:8080/", "http://localhost:8080"},
      {"127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"LOCALHOST:8080", "https://localhost:8080"},
      {"localhost.invalid", "https://localhost.invalid"},
      {"localhost.invalid:80", "https://localhost.invalid:80"},
      {"127.0.0.1.example.org", "https://127.0.0.1.example.org"},
      {"localhost@attacker.example", "https://localhost@attacker.example"},
      {"https://api.example.com:443/", "https://api.example.com"},
      {"http://api.example.com:80//", "http://api.example.com"},
      {"http://Internal:8080/base//", "http://internal:8080/base"},
      {"exa mple.com", nullptr, "Invalid Tazel host URL: Invalid URL: "},
      {"https://", nullptr, "Invalid Tazel host URL: Invalid URL: "},
      // Endpoint paths are joined after the base URL: a query or fragment
      // would stand before them.
      {"http://h:8080/?k=v", nullptr, "Invalid Tazel host URL: URL must not include a query or fragment"},
      {"h.example/v1?k=v", nullptr, "Invalid Tazel host URL: URL must not include a query or fragment"},
      {"localhost:8080#top", nullptr, "Invalid Tazel host URL: URL must not include a query or fragment"},
      // An empty query or fragment is dropped by the serialisation.
      {"http://h:8080/?", "http://h:8080"},
      {"https://h.example/a%3Fb", "https://h.example/a%3Fb"},
      // A scheme in any letter case is that scheme, never a host named "https".
      {"HTTPS://u:p@127.0.0.1:8080", "https://u:p@127.0.0.1:8080"},
      {"Http://LocalHost:8080/", "http://localhost:8080"},
      {"hTTpS://API.example.com/v1/", "https://api.example.com/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto result = normalize_host_url(c.host);
    if (c.expected) {
      // The streamed text is evaluated only when the assertion fails, so error() is read only from
      // a failed result.
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ApiError::Kind::InvalidHostUrl);
      // Only the prefix is fixed; the rest is the URL parser's message.
      EXPECT_TRUE(result.error().display().starts_with(c.error)) << result.error().display();
    }
  }
}

TEST(ConfigureApi, StoresKeyAndFirstValidHostAndLogsOnlyAKeyPrefix) {
  auto& sink = log::capture();
  ASSERT_TRUE(configure_api("abcdefghij", {"api.example.com"}));
  EXPECT_EQ(*get_base_url(), "https://api.example.com");
  EXPECT_EQ(*endpoint_url("s3_event_queue"), "https://api.example.com/v1/queue");
  EXPECT_EQ(*endpoint_url("graph_query"), "https://api.example.com/v1/graph/query");
  // endpoint_url rejects logs as unknown, while resolve_endpoint below still resolves a logs
  // entry.
  EXPECT_EQ(endpoint_url("logs").error().display(), "Unknown endpoint type: logs");
  EXPECT_TRUE(is_api_configured());
  // A ten-character key is too short to show any of it.
  EXPECT_TRUE(sink.contains(kApiLogTarget, "Using API key from parameter: ********..."));
  EXPECT_TRUE(sink.contains(kApiLogTarget, "Tazel API configuration initialized successfully."));

  sink.clear();
  // The first host fails with one warning; the second is the first valid one and wins, so
  // other.example is never used.
  ASSERT_TRUE(configure_api(kTestKey, {"exa mple.com", "127.0.0.1:8080", "other.example"}));
  EXPECT_EQ(*get_base_url(), "http://127.0.0.1:8080");
  auto warnings = sink.messages(kApiLogTarget, log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Skipping invalid host 'exa mple.com': Invalid Tazel host URL: Invalid URL: "));
  EXPECT_TRUE(sink.contains(kApiLogTarget, "Final resolved API key: test-key..."));

  // An empty key keeps the configuration, whatever the hosts say.
  sink.clear();
  // With an empty key, even a valid new host does not replace the stored base URL.
  ASSERT_TRUE(configure_api("", {"elsewhere.example"}));
  EXPECT_EQ(*get_base_url(), "http://127.0.0.1:8080");
  EXPECT_TRUE(sink.contains(kApiLogTarget, "Existing API key: test-key..."));

  // Failures leave the state as it was.
  auto single = configure_api("another-key-0123456789", {"exa mple.com"});
  // With a single host, the failure carries that host's own parse error; when several hosts all
  // fail, a summary error replaces it.
  ASSERT_FALSE(single);
  EXPECT_TRUE(single.error().display().starts_with("Invalid Tazel host URL: Invalid URL: "));
  auto none = configure_api("another-key-0123456789", {"exa mple.com", "https://"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Invalid Tazel host URL: No valid hosts provided");
  EXPECT_EQ(*get_base_url(), "http://127.0.0.1:8080");
  // The key is also still the one stored before the two failed calls.
  EXPECT_EQ(auth_snapshot().api_key, kTestKey);
}

TEST(ConfigureApi, HostsWithoutASchemeShowTheirUserInformationAsStars) {
  auto& sink = log::capture();
  // Both hosts with user information are rejected, and each shows as ****@ in the call line and in
  // its warning.
  ASSERT_TRUE(configure_api(kTestKey, {"bob:PW-1@bad host", "bob:PW#2@h.example", "127.0.0.1:8080"}));
  EXPECT_TRUE(sink.contains(kApiLogTarget, "Called with api_key='test-key...', hosts=[\"****@bad host\", "
                                           "\"****@h.example\", \"127.0.0.1:8080\"]"));
  auto warnings = sink.messages(kApiLogTarget, log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("Skipping invalid host '****@bad host': Invalid Tazel host URL: "));
  EXPECT_TRUE(warnings[1].starts_with("Skipping invalid host '****@h.example': Invalid Tazel host URL: "));
  // Neither password text may appear in any record.
  for (const auto& record : sink.records()) EXPECT_EQ(record.message.find("PW"), std::string::npos) << record.message;
  // Text that does not parse as a URL reports no query or fragment, even with a # in it.
  EXPECT_FALSE(host_url_has_query_or_fragment("bob:PW#2@h.example"));  // not a URL at all
  EXPECT_TRUE(host_url_has_query_or_fragment("h.example/?k=v"));
}

TEST(ConfigureApi, NoLogLineOrErrorShowsAShortKey) {
  auto& sink = log::capture();
  const std::string key = "k8secret";
  ASSERT_TRUE(configure_api(key, {"127.0.0.1:1"}));
  // Port 1 on loopback refuses the connection. Going by the other cases, the arguments here are a
  // one-second timeout, one retry, no initial backoff and a factor of 1, which keeps the failing
  // request short.
  ASSERT_TRUE(update_api_config(1, 1, 0.0, 1.0));
  auto reply = get_json_request("/v1/config");  // refused: error lines with the URL
  ASSERT_FALSE(reply);
  // An eight-character key is below the sixteen-character preview threshold, so no part of it may
  // be shown.
  EXPECT_EQ(reply.error().display().find(key), std::string::npos);
  EXPECT_EQ(reply.error().debug().find(key), std::string::npos);
  for (const auto& record : sink.records()) EXPECT_EQ(record.message.find(key), std::string::npos) << record.message;
  EXPECT_TRUE(sink.contains(kApiLogTarget, "Authorization header created: Bearer ********..."));
}

TEST(ApiKeyPreview, ShowsEightCharactersOnlyOfLongKeys) {
  // Keys of 0 to 15 characters preview as eight stars; from 16 characters on, the first eight
  // show.
  EXPECT_EQ(api_key_preview(""), "********");
  EXPECT_EQ(api_key_preview("0123456789abcde"), "********");
  EXPECT_EQ(api_key_preview("0123456789abcdef"), "01234567");
  // Seventeen two-byte characters preview as eight characters (16 bytes), so the preview counts
  // characters, not bytes.
  EXPECT_EQ(api_key_preview("ééééééééééééééééé"), "éééééééé");
}

TEST(ResolveEndpoint, JoinsTextsToTheBaseUrlOrExplainsWhyNot) {
  config::ApiConfig api;
  // Fields are positional: the two /v1/queue entries fill separate fields, and logs is the sixth.
  api.endpoints = {"//v1/config", "/v1/graph/query", "/v1/queue", "/v1/queue", "/v1/storage", "/v1/logs",
                   "https://search.example/v1/opensearch"};
  api.base_url = "https://api.example//";
  // Slashes where base and path meet collapse to one: api.example// plus //v1/config gives
  // api.example/v1/config.
  EXPECT_EQ(*resolve_endpoint(api, "config"), "https://api.example/v1/config");
  EXPECT_EQ(*resolve_endpoint(api, "storage"), "https://api.example/v1/storage");
  // An absolute endpoint is returned as stored, whatever the base URL.
  EXPECT_EQ(*resolve_endpoint(api, "opensearch"), "https://search.example/v1/opensearch");
  EXPECT_EQ(resolve_endpoint(api, "metrics").error(), "Unknown endpoint type: metrics");
  api.endpoints.opensearch = "HTTPS://search.example/v1/opensearch";
  // An upper-case scheme still marks the endpoint absolute, and it comes back unchanged rather
  // than lower-cased.
  EXPECT_EQ(*resolve_endpoint(api, "opensearch"), "HTTPS://search.example/v1/opensearch");
  api.endpoints.opensearch = "https://search.example/v1/opensearch";
  // The base URL is normalised as a host is: scheme by loopback, host lower-cased.
  api.base_url = "localhost:8080/";
  EXPECT_EQ(*resolve_endpoint(api, "storage"), "http://localhost:8080/v1/storage");
  api.base_url = "API.Example.com";
  EXPECT_EQ(*resolve_endpoint(api, "graph_query"), "https://api.example.com/v1/graph/query");
  api.base_url = "exa mple.com";
  EXPECT_TRUE(resolve_endpoint(api, "storage").error().starts_with("Invalid Tazel host URL: Invalid URL: "));
  // A base URL that fails to parse breaks only relative endpoints.
  EXPECT_EQ(*resolve_endpoint(api, "opensearch"), "https://search.example/v1/opensearch");

  ::unsetenv("VYR_CONFIG_FILE");
  ::unsetenv("VYR_DEPLOYMENT_ID");
  api.base_url.reset();
  // A missing base and an empty one give different texts: is not set versus is empty.
  EXPECT_EQ(resolve_endpoint(api, "storage").error(),
            "API base_url is not set and endpoint '/v1/storage' must be absolute URL. Set VYR_TAZEL_HOST "
            "environment variable or provide tazel_host parameter.");
  api.base_url = "";
  EXPECT_EQ(resolve_endpoint(api, "logs").error(),
            "API base_url is empty and endpoint '/v1/logs' must be absolute URL. Set VYR_TAZEL_HOST environment "
            "variable or provide tazel_host parameter.");
  // The text shows the endpoint with its query values masked.
  api.endpoints.logs = "/v1/logs?sig=S1";
  EXPECT_EQ(resolve_endpoint(api, "logs").error(),
            "API base_url is empty and endpoint '/v1/logs?sig=****' must be absolute URL. Set VYR_TAZEL_HOST "
            "environment variable or provide tazel_host parameter.");
  api.endpoints.logs = "/v1/logs";
  EXPECT_EQ(*resolve_endpoint(api, "opensearch"), "https://search.example/v1/opensearch");

  ::setenv("VYR_CONFIG_FILE", "/etc/deploy.json", 1);
  ::setenv("VYR_DEPLOYMENT_ID", "d1", 1);
  // With both variables set, config resolves to the VYR_CONFIG_FILE path and other relative
  // endpoints are refused.
  EXPECT_EQ(*resolve_endpoint(api, "config"), "/etc/deploy.json");
  EXPECT_EQ(resolve_endpoint(api, "storage").error(),
            "Endpoint 'storage' is not available in Internal Deployment Mode");
  ::unsetenv("VYR_CONFIG_FILE");
  ::unsetenv("VYR_DEPLOYMENT_ID");

  api.deployment_id = "d1";
  api.endpoints.config = "/srv/config.json";
  // A stored deployment_id alone has the same effect, with config taken from the stored endpoint
  // as written.
  EXPECT_EQ(*resolve_endpoint(api, "config"), "/srv/config.json");
  EXPECT_EQ(resolve_endpoint(api, "graph_query").error(),
            "Endpoint 'graph_query' is not available in Internal Deployment Mode");
}

TEST(GzipSwitches, StoreTheThresholdWithItsFloor) {
  auto& sink = log::capture();
  enable_gzip_compression(100);
  // Thresholds below 256 are raised to 256.
  EXPECT_EQ(gzip_threshold(), 256u);
  enable_gzip_compression(5000);
  EXPECT_EQ(gzip_threshold(), 5000u);
  disable_gzip_compression();
  EXPECT_EQ(gzip_threshold(), std::numeric_limits<std::uint64_t>::max());
  // Disabling stores the largest 64-bit value, and a body must be strictly larger than the
  // threshold to be compressed, as 1024 versus 1025 shows below.
  EXPECT_FALSE(should_gzip(std::numeric_limits<std::uint64_t>::max()));
  enable_gzip_compression(1024);
  EXPECT_FALSE(should_gzip(1024));
  EXPECT_TRUE(should_gzip(1025));
  ::setenv("TAZEL_DISABLE_GZIP", "", 1);
  // TAZEL_DISABLE_GZIP turns compression off when set, even to an empty value, whatever the
  // threshold.
  EXPECT_FALSE(should_gzip(1 << 20));
  ::unsetenv("TAZEL_DISABLE_GZIP");
  // Every enable call logs a re-enabled line, the first one included.
  EXPECT_EQ(sink.messages(kApiLogTarget, log::Level::Info),
            (std::vector<std::string>{"Gzip compression re-enabled with threshold: 256",
                                      "Gzip compression re-enabled with threshold: 5000",
                                      "Gzip compression disabled for all API requests",
                                      "Gzip compression re-enabled with threshold: 1024"}));
}

TEST(ConnectionSettings, ApplyPoolAndThresholdAndRetrySettings) {
  ASSERT_TRUE(update_api_config(std::nullopt, 7, std::nullopt, std::nullopt));
  auto before = current_http_client();
  EXPECT_EQ(retry_settings().max_retries, 7u);
  EXPECT_EQ(current_http_client(), before);  // no timeout: the client stays

  ASSERT_TRUE(update_api_config(0, std::nullopt, -1.0, 2.0));
  // Passing a timeout builds a new client, here with timeout 0; a negative initial backoff is
  // stored as given.
  EXPECT_NE(current_http_client(), before);
  EXPECT_EQ(current_http_client()->settings().timeout_secs, 0u);
  EXPECT_EQ(retry_settings().initial_backoff, -1.0);
  EXPECT_EQ(retry_settings().backoff_factor, 2.0);

  ASSERT_TRUE(apply_connection_settings(3, 100));
  EXPECT_EQ(current_http_client()->settings().max_idle_per_host, 3u);
  // The threshold passed here, 100, goes through the same 256 floor.
  EXPECT_EQ(gzip_threshold(), 256u);
  ASSERT_TRUE(update_api_config(20, 10, 1.0, 1.5));
  // A later update_api_config call leaves the pool size at 3.
  EXPECT_EQ(current_http_client()->settings().max_idle_per_host, 3u);
}

TEST(UserAgent, NamesVersionArchitectureAndHostName) {
  const char* saved = std::getenv("HOSTNAME");
  // The value is copied because later setenv calls may invalidate the pointer getenv returned.
  std::string kept = saved ? saved : "";
  ::setenv("HOSTNAME", "", 1);
  std::string agent = build_user_agent();
  EXPECT_TRUE(agent.starts_with("VYR.dodidod/0.1.0 (")) << agent;
  // An empty HOSTNAME leaves the host part empty.
  EXPECT_TRUE(agent.ends_with("; )")) << agent;

  // Control characters are left out, so every client build still succeeds.
  for (const char* name : {"build-\thost\n", "\x01" "build-\x7f" "\rhost\x1f"}) {
    ::setenv("HOSTNAME", name, 1);
    EXPECT_TRUE(build_user_agent().ends_with("; build-host)")) << name;
    // A client is built from each of these names, and the build must succeed.
    auto built = update_api_config(20, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(built) << (built ? "" : built.error().display());
  }
  ::setenv("HOSTNAME", "h\xc3\xa9te \xe2\x80\x94 build", 1);
  // Non-ASCII UTF-8 bytes are kept as they are.
  EXPECT_TRUE(build_user_agent().ends_with("; h\xc3\xa9te \xe2\x80\x94 build)"));
  ::setenv("HOSTNAME", "build-host", 1);
  EXPECT_TRUE(build_user_agent().ends_with("; build-host)"));
  // Leaves a client built from a plain host name before the variable is restored.
  ASSERT_TRUE(update_api_config(20, std::nullopt, std::nullopt, std::nullopt));
  if (saved) {
    ::setenv("HOSTNAME", kept.c_str(), 1);
  } else {
    ::unsetenv("HOSTNAME");
  }
}

TEST(ApiErrorText, ServiceUnavailableCarriesSixtyFourBitAttempts) {
  // Five billion is past the 32-bit unsigned maximum of 4294967295, so the count must be held and
  // printed as 64 bits.
  auto error = ApiError::service_unavailable(5'000'000'000ULL, "https://h");
  EXPECT_EQ(error.display(),
            "Service unavailable after 5000000000 attempts. Check if https://h is running and reachable.");
  EXPECT_EQ(error.debug(), "ServiceUnavailable { attempts: 5000000000, host: \"https://h\" }");
}

}  // namespace
}  // namespace dodidod::streaming_core::backend
