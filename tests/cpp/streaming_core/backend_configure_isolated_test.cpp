// The start-up flow end to end against the scripted back end: which records
// it writes under which target and module path, what it installs, and the
// texts of the failures it raises. One process: the workspace is initialised
// once, as in the module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend_test_support.hpp"
#include "base_utils/log_capture.hpp"
#include "config_env_guard.hpp"
#include "streaming_core/backend/initialize.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/config/global_state.hpp"

namespace {

namespace log = dodidod::base_utils::log;
namespace backend = dodidod::streaming_core::backend;
namespace config = dodidod::streaming_core::config;
using backend::testing::fake_backend;
using nlohmann::json;

// True when one captured record matches level, target, module path and message exactly; a message
// that only starts with the text does not count.
bool has_record(const log::CaptureSink& sink, log::Level level, std::string_view target, std::string_view module,
                std::string_view message) {
  for (const auto& record : sink.records())
    if (record.level == level && record.target == target && record.module_path == module && record.message == message)
      return true;
  return false;
}

class ConfigureFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // One directory per process id, so parallel runs of this binary do not share files; HOME
    // points there for the code under test.
    root_ = std::filesystem::temp_directory_path() / ("configure-flow-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    ::setenv("HOME", root_.c_str(), 1);
  }
  // Removes the directory along with every file the flow wrote there.
  void TearDown() override { std::filesystem::remove_all(root_); }

  backend::ConfigureRequest request() {
    backend::ConfigureRequest r;
    r.version = "9.9.9";
    // The installed CQF and RUVA file paths come from this GLOBAL.localPrefix under the temporary
    // root.
    r.config_override = json{{"GLOBAL.localPrefix", (root_ / "data").string()}};
    return r;
  }

  config::testing::ConfigEnvGuard env_;
  std::filesystem::path root_;
};

TEST_F(ConfigureFlow, ConnectsLoadsInstallsAndLogsUnderItsTargets) {
  fake_backend().reset();
  // One scripted reply for /v1/config, whose body sets GLOBAL.filenameSuffixes.index to .doc.
  fake_backend().script("/v1/config", json::array({{{"body", {{"GLOBAL", {{"filenameSuffixes", {{"index", ".doc"}}}}}}}}}));
  auto& sink = log::capture();
  backend::ConfigureRequest r = request();
  r.api_key = backend::testing::kTestKey;
  r.hosts = {fake_backend().url()};
  r.max_retries = 0;
  // 100 is below the 256 floor, so the threshold installed later is 256.
  r.config_override->emplace("vyr_genai_lib.api.connection.gzip_threshold", 100);

  ASSERT_TRUE(backend::configure_async(r));

  auto requests = fake_backend().requests();
  // Exactly one request: the start-up flow fetches only the configuration.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/v1/config");
  // The full key goes into the Authorization header, while no log record may hold it.
  EXPECT_EQ(backend::testing::header(requests[0], "authorization"), std::string("Bearer ") + backend::testing::kTestKey);

  auto installed = config::get_global_config();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->cqf.file_suffix, ".doc");
  EXPECT_EQ(installed->cqf.file_path, (root_ / "data").string());
  EXPECT_EQ(backend::gzip_threshold(), 256u);
  auto endpoints = backend::stored_api_endpoints();
  ASSERT_TRUE(endpoints);
  // Stored endpoints are built from the host given in the request.
  EXPECT_EQ(endpoints->graph_query, fake_backend().url() + "/v1/graph/query");

  using L = log::Level;
  const char* conf = "dodidod::configure";
  EXPECT_TRUE(has_record(sink, L::Debug, conf, "streaming_core::initialize",
                         "configure_async: API already initialized with explicit parameters, skipping environment "
                         "variable initialization"));
  EXPECT_TRUE(has_record(sink, L::Debug, conf, "streaming_core::initialize",
                         "configure_async: Successfully retrieved existing API configuration (preventing env override)"));
  EXPECT_TRUE(has_record(sink, L::Debug, "dodidod::tazel_apis", "streaming_core::tazel_apis",
                         "API endpoints configured successfully"));
  EXPECT_TRUE(has_record(sink, L::Debug, "dodidod::tazel_apis", "streaming_core::tazel_apis", "Set gzip_threshold to 256"));
  EXPECT_TRUE(has_record(sink, L::Debug, "dodidod::tazel_apis", "streaming_core::tazel_apis",
                         "Configuration updated successfully"));
  EXPECT_TRUE(has_record(sink, L::Debug, conf, "streaming_core::initialize",
                         "OBO initialization skipped (enableOBO=false)"));
  // {0} is used twice because the CQF and RUVA paths are the same here.
  EXPECT_TRUE(has_record(sink, L::Info, conf, "dodidod_wrap",
                         fmt::format("version=9.9.9, CQF: file_path='{0}', suffix='.doc', RUVA: file_path='{0}' | "
                                     "env: VYR_LOCAL_DATA_DIR='<not set>'",
                                     (root_ / "data").string())));
  // The key never shows whole.
  for (const auto& record : sink.records()) EXPECT_EQ(record.message.find(backend::testing::kTestKey), std::string::npos);
}

TEST_F(ConfigureFlow, FailuresOfTheClientStepAreWarningsOfTheModule) {
  auto& sink = log::capture();
  backend::ConfigureRequest r = request();
  r.api_key = "some-key-0123456789";
  r.hosts = {"http://[bad"};
  // A host that cannot be parsed does not fail the start-up; it ends as a warning and the flow
  // continues offline.
  ASSERT_TRUE(backend::configure_async(r));
  bool found = false;
  for (const auto& record : sink.records())
    found |= record.level == log::Level::Warn && record.module_path == "dodidod_wrap" &&
             record.message.starts_with("Failed to initialize API configuration: Invalid Tazel host URL: ") &&
             record.message.ends_with(". Continuing with offline mode.");
  EXPECT_TRUE(found);
}

TEST_F(ConfigureFlow, AnOboStartThatFailsInstallsADisabledProcessorAndGoesOn) {
  auto& sink = log::capture();
  backend::ConfigureRequest r = request();
  r.config_override->update(json{{"vyr_genai_lib.processPipeline.enableOBO", true},
                                 {"Dependencies.postgres-db.useTarget", "main"},
                                 {"Dependencies.postgres-db.targets.main.host", "127.0.0.1"},
                                 {"Dependencies.postgres-db.targets.main.port", std::to_string(fake_backend().refused_port)},
                                 {"Dependencies.postgres-db.targets.main.accessKey", "obo"},
                                 {"Dependencies.postgres-db.targets.main.secretKey", "obo-secret-value"}});
  // The OBO database points at a port that refuses connections, yet start-up still succeeds with
  // one error logged.
  ASSERT_TRUE(backend::configure_async(r));
  auto errors = sink.messages("dodidod::configure", log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to initialize OBO processor: "));
  EXPECT_TRUE(errors[0].ends_with(". OBO decisions will go on without the database until it can be reached."));
  // The configuration keeps OBO enabled even though the processor could not start.
  EXPECT_EQ(config::get_global_config()->obo.enable_obo, true);
  // The failure flag keeps the installed disabled processor from every reader.
  auto processor = config::get_global_obo_processor();
  ASSERT_TRUE(processor);
  EXPECT_FALSE(processor->has_value());
  // The database secret must appear in no record.
  for (const auto& record : sink.records()) EXPECT_EQ(record.message.find("obo-secret-value"), std::string::npos);
}

TEST_F(ConfigureFlow, ALoadFailureChangesNothing) {
  // Run alone, this process has no configuration yet: install the defaults the
  // module starts with.
  if (!config::get_global_config()) {
    ASSERT_TRUE(config::set_global_config(config::default_processor_config()));
  }
  auto before = config::get_global_config();
  ASSERT_TRUE(before);
  backend::ConfigureRequest r = request();
  // A log2Slots of 10 is one below the minimum of 11, so validation fails.
  r.config_override = json{{"DEZAV", {{"log2Slots", 10}}}};
  auto done = backend::configure_async(r);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "Failed to initialize configuration: Configuration error: CQF configuration validation failed: CQF "
            "log2_slots must be at least 11, got 10");
  // The installed configuration compares equal by value to the one before the call.
  EXPECT_EQ(config::get_global_config().value(), *before);
}

}  // namespace
