// Fetching the deployment configuration from the back end (external mode).
#include <gtest/gtest.h>

#include <string>

#include "backend_test_support.hpp"
#include "base_utils/log_capture.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/remote_config.hpp"

namespace dodidod::streaming_core::backend {
namespace {

namespace log = base_utils::log;
using nlohmann::json;
using testing::fake_backend;

// Two replies are queued: the 200 serves the first fetch, the 500 the second, each carrying the
// same secret-bearing body.
TEST(RemoteConfig, IsFetchedWithTheKeyAndNeverLogsItsSecrets) {
  fake_backend().reset();
  auto& sink = log::capture();
  const std::string key = "short8ch";
  const std::string reply = R"({"api.secretKey": "do-not-log-me", "obo.password": "nor-me", "tazel_host": "h"})";
  fake_backend().script("/v1/config", json::array({{{"status", 200}, {"body", reply}},
                                                   {{"status", 500}, {"body", reply}}}));
  auto document = retrieve_remote_config(key, fake_backend().url());
  ASSERT_TRUE(document);
  // The caller gets the secret values unmasked; only log lines and error texts are masked.
  EXPECT_EQ((*document)["api.secretKey"], "do-not-log-me");
  auto request = fake_backend().requests().at(0);
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["target"], "/v1/config");
  EXPECT_EQ(testing::header(request, "Authorization"), "Bearer " + key);
  // On success only the key names are logged, never their values.
  EXPECT_TRUE(sink.contains(kApiLogTarget,
                            R"(Successfully retrieved config via HTTP, keys: ["api.secretKey", "obo.password", "tazel_host"])"));

  // An empty key still sends a request, which meets the queued 500; the server's body appears in
  // the error with the secret values replaced by "****".
  auto failed = retrieve_remote_config("", fake_backend().url());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            R"(API error: ServerError { status: 500, message: "{\"api.secretKey\": \"****\", \"obo.password\": \"****\", \"tazel_host\": \"h\"}" })");
  EXPECT_TRUE(sink.contains(kApiLogTarget, "Failed to retrieve configuration via HTTP: Server returned error 500: "
                                           R"({"api.secretKey": "****", "obo.password": "****", "tazel_host": "h"})"));
  // No captured record may contain the key or either secret value.
  for (const auto& record : sink.records()) {
    for (const std::string& secret : {key, std::string("do-not-log-me"), std::string("nor-me")})
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
  }

  // A host with a space in it fails while the URL is built and is reported as InvalidHostUrl.
  auto bad_host = retrieve_remote_config(key, "exa mple.com");
  ASSERT_FALSE(bad_host);
  EXPECT_TRUE(bad_host.error().display().starts_with(R"(API error: InvalidHostUrl("Invalid URL: )"))
      << bad_host.error().display();
}

TEST(RemoteConfig, AsksForThePathAndQueryOfAStoredEndpoint) {
  // The configured base is the fake back end, so requests reach it whatever host a stored endpoint
  // names.
  ASSERT_TRUE(configure_api(testing::kTestKey, {fake_backend().url()}));
  const std::string base = fake_backend().url();
  struct Case {
    std::string endpoint;
    const char* target;  // null: refused before sending
  };
  // Only the path and query of a stored endpoint are sent; an absolute URL without a path asks for
  // /v1/config, and a relative path without a leading slash is refused.
  const Case cases[] = {
      {"http://other.example:8080/v1/config", "/v1/config"},
      {"https://other.example/v1/config?env=prod&x=a://b", "/v1/config?env=prod&x=a://b"},
      {"http://other.example", "/v1/config"},
      {"http://other.example?env=1", "/v1/config?env=1"},
      {"/v1/config/custom", "/v1/config/custom"},
      {"v1/config", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    ApiEndpoints endpoints;
    endpoints.config = c.endpoint;
    // The endpoint is stored anew and the recorded requests are cleared for each case, so each
    // check sees one request or none.
    store_api_endpoints(endpoints);
    fake_backend().reset();
    auto document = fetch_config();  // a key is held: never read as a file
    auto requests = fake_backend().requests();
    if (c.target) {
      ASSERT_TRUE(document) << document.error().display();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0]["target"], c.target);
    } else {
      ASSERT_FALSE(document);
      // The refused endpoint fails as a RequestError before any request leaves.
      EXPECT_EQ(document.error().kind(), ApiError::Kind::RequestError);
      EXPECT_TRUE(requests.empty());
    }
  }
}

}  // namespace
}  // namespace dodidod::streaming_core::backend
