// The client before any configuration and in internal deployment mode (an
// endpoint set stored, never an API key). The first case must run before the
// others in a whole-binary run: nothing empties the endpoint store again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backend_test_support.hpp"
#include "base_utils/log_capture.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/morva.hpp"
#include "streaming_core/backend/remote_config.hpp"
#include "streaming_core/backend/request.hpp"
#include "streaming_core/backend/storage.hpp"

namespace dodidod::streaming_core::backend {
namespace {

namespace fs = std::filesystem;
namespace log = base_utils::log;
using nlohmann::json;
using testing::fake_backend;
using testing::header;

TEST(Unconfigured, EveryOperationSaysSoAndSendsNothing) {
  ::unsetenv("VYR_API_KEY");
  // The state is made on this first use; a host name with control characters
  // gives the first client a user agent without them.
  const char* saved = std::getenv("HOSTNAME");
  const std::string kept = saved ? saved : "";
  ::setenv("HOSTNAME", "host\r\n", 1);
  EXPECT_FALSE(is_api_configured());
  if (saved) {
    ::setenv("HOSTNAME", kept.c_str(), 1);
  } else {
    ::unsetenv("HOSTNAME");
  }
  auto first = current_http_client();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->settings().user_agent.value_or("").ends_with("; host)"));
  EXPECT_EQ(first->settings().timeout_secs, 20u);
  EXPECT_EQ(first->settings().max_idle_per_host, 10u);

  for (const char* name : {"storage", "no-such-endpoint"})
    EXPECT_EQ(endpoint_url(name).error().debug(), R"(Other("Tazel host URL not initialized"))");
  EXPECT_EQ(auth_headers().error().kind(), ApiError::Kind::MissingApiKey);
  EXPECT_EQ(get_json_request("/v1/config").error().display(), "Tazel host URL not initialized");
  EXPECT_EQ(send_json_request("http://127.0.0.1:1/v1/queue", json::object()).error().kind(),
            ApiError::Kind::MissingApiKey);
  EXPECT_EQ(morva_lookup(std::vector<std::uint64_t>{1}).error().display(), "Tazel host URL not initialized");
  EXPECT_EQ(fetch_config().error().display(), "Tazel host URL not initialized");

  // No key anywhere: configure_api leaves the client unconfigured.
  auto& sink = log::capture();
  ASSERT_TRUE(configure_api("", {"127.0.0.1:1"}));
  EXPECT_FALSE(is_api_configured());
  EXPECT_TRUE(sink.contains(kApiLogTarget, "No API key provided via parameter or VYR_API_KEY environment variable. "
                                           "API functionality will be disabled."));
}

ApiEndpoints internal_endpoints(const std::string& config_file) {
  const std::string base = fake_backend().url();
  return ApiEndpoints{config_file,           base + "/v1/graph/query", base + "/v1/queue//",
                      base + "/v1/queue/",   base + "/v1/storage//",   base + "/v1/logs",
                      base + "/v1/opensearch"};
}

TEST(InternalMode, ReadsTheConfigFileAndSendsWithoutAuthentication) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("internal-mode-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path file = dir / "deploy.json";
  store_api_endpoints(internal_endpoints(file.string()));
  fake_backend().reset();
  EXPECT_TRUE(is_api_configured());
  EXPECT_EQ(*get_base_url(), "");
  EXPECT_EQ(*endpoint_url("config"), file.string());
  EXPECT_EQ(endpoint_url("logs").error().display(), "Unknown endpoint type: logs");
  ASSERT_TRUE(auth_headers());
  EXPECT_TRUE(auth_headers()->empty());

  struct Case {
    std::string content;  // none written when it starts with "<missing>"
    const char* result;   // compact JSON, or the start of the error's display text
    bool ok;
  };
  const Case cases[] = {
      {R"({"b": 1, "a": {"secretKey": "x"}})", R"({"a":{"secretKey":"x"},"b":1})", true},
      {"[1, 2]", "[1,2]", true},
      {"", "JSON serialization error: ", false},
      {"\xff\xfe", "Failed to read config file '", false},
      {"<missing>", "Failed to read config file '", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    fs::remove(file);
    if (c.content != "<missing>") std::ofstream(file, std::ios::binary) << c.content;
    auto& sink = log::capture();
    auto document = fetch_config();
    if (c.ok) {
      ASSERT_TRUE(document) << document.error().display();
      EXPECT_EQ(document->dump(), c.result);
      EXPECT_TRUE(sink.contains(kApiLogTarget, c.content == "[1, 2]"
                                                   ? "Successfully read config from file, keys: []"
                                                   : R"(Successfully read config from file, keys: ["a", "b"])"));
    } else {
      ASSERT_FALSE(document);
      EXPECT_TRUE(document.error().display().starts_with(c.result)) << document.error().display();
    }
  }
  EXPECT_EQ(fake_backend().requests().size(), 0u);

  // Requests carry no Authorization header; trailing slashes of the stored
  // storage and queue URLs are dropped; a relative endpoint cannot be sent.
  ASSERT_TRUE(upload_object("o/p", "x", std::string("text/plain"), std::nullopt));
  ASSERT_TRUE(post_to_s3_event_queue("{}"));
  ASSERT_TRUE(post_to_api_event_queue("{}"));
  auto relative = get_json_request("/v1/config");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind(), ApiError::Kind::RequestError);
  auto requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["target"], "/v1/storage/o/p");
  EXPECT_EQ(requests[1]["target"], "/v1/queue/S3eventQueue");
  EXPECT_EQ(requests[2]["target"], "/v1/queue/APIshdwQueue");
  for (const auto& request : requests) EXPECT_EQ(header(request, "Authorization"), "<none>");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dodidod::streaming_core::backend
