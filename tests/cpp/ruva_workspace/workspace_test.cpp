/*
 * Exercises the process-wide workspace. init_workspace_once installs it at start-up. When nothing
 * has been installed, register_and_push_ruva falls back to a lazy initialisation from environment
 * variables and logs kLazyWarning. Whichever path runs first fixes the configuration: later
 * configured roots are ignored, and the directories they name are not created. A failed
 * initialisation leaves the global empty, so the next caller tries again. The fixture resets the
 * global before and after each case and counts exact lazy warnings in the captured log.
 */
#include "ruva_workspace/workspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base_utils/log_capture.hpp"
#include "test_support.hpp"

namespace {

using namespace dodidod::ruva_workspace;
using namespace ruva_test;
namespace fs = std::filesystem;
namespace log = dodidod::base_utils::log;
constexpr const char* kTarget = "dodidod::ruva_workspace";
// This text must match exactly, because warnings() counts only Warn-level messages equal to it.
const std::string kLazyWarning =
    "Workspace accessed before init_workspace() was called. Using env-var-only config resolution (config JSON "
    "paths unavailable). Ensure streaming_core::configure() is called first.";

// Each case starts and ends with an empty process-wide workspace.
struct GlobalWorkspace : ::testing::Test {
  EnvGuard env;
  TempDir tmp;
  void SetUp() override {
    // Resetting in SetUp as well as TearDown keeps each case independent of test order. Unsetting
    // the mode makes standalone the expected default.
    reset_global_workspace_for_test();
    env.unset("VYR_DEPLOYMENT_MODE");
  }
  void TearDown() override { reset_global_workspace_for_test(); }
  // Writes a file under tmp whose content is its own name and returns its path, giving each push a
  // real source file.
  std::string file(const std::string& name) {
    write_text(tmp / name, name);
    return tmp / name;
  }
  std::size_t warnings(log::CaptureSink& sink) {
    auto w = sink.messages(kTarget, log::Level::Warn);
    return static_cast<std::size_t>(std::count(w.begin(), w.end(), kLazyWarning));
  }
};

TEST_F(GlobalWorkspace, StartUpInitialisesOnceAndLaterRootsAreIgnored) {
  // With no data dir set, the configured root decides base_dir.
  env.unset("VYR_LOCAL_DATA_DIR");
  auto& sink = log::capture();
  ASSERT_TRUE(init_workspace_once(tmp / "first").has_value());
  const std::string base = tmp / "first/intersector";
  EXPECT_EQ(sink.messages(kTarget, log::Level::Info),
            (std::vector<std::string>{"Initializing workspace with base_dir=\"" + base + "\"",
                                      "Workspace initialized: mode=standalone, store=local, base_dir=\"" + base + "\""}));
  // The second call still reports success but changes nothing.
  ASSERT_TRUE(init_workspace_once(tmp / "second").has_value());
  EXPECT_FALSE(fs::exists(tmp / "second"));

  // The push places the file in staging under its own name. No lazy warning appears, because
  // start-up ran first.
  ASSERT_TRUE(register_and_push_ruva(file("a.rbixb")).has_value());
  EXPECT_TRUE(fs::exists(base + "/staging/a.rbixb"));
  EXPECT_TRUE(sink.contains(kTarget, "Registered and pushed RUVA file: " + tmp / "a.rbixb"));
  EXPECT_EQ(warnings(sink), 0u);
}

TEST_F(GlobalWorkspace, PipelineBeforeStartUpInitialisesLazilyFromTheEnvironment) {
  env.set("VYR_LOCAL_DATA_DIR", tmp / "env");
  // The mixed-case value is accepted and is logged as mode=distributed.
  env.set("VYR_DEPLOYMENT_MODE", "Distributed");
  auto& sink = log::capture();
  ASSERT_TRUE(register_and_push_ruva(file("a.rbixb")).has_value());
  ASSERT_TRUE(register_and_push_ruva(file("b.rbixb")).has_value());
  // Only the first push initialises and warns; the second push reuses the installed workspace.
  EXPECT_EQ(warnings(sink), 1u);
  const std::string base = tmp / "env/intersector";
  EXPECT_TRUE(sink.contains(kTarget, "Workspace initialized: mode=distributed, store=local, base_dir=\"" + base + "\""));
  EXPECT_TRUE(fs::exists(base + "/staging/b.rbixb"));

  // Start-up after a lazy initialisation is a no-op: the configured root is not created, and
  // base_dir stays the one taken from the environment.
  ASSERT_TRUE(init_workspace_once(tmp / "configured").has_value());
  EXPECT_FALSE(fs::exists(tmp / "configured"));
  EXPECT_EQ(global_workspace_config_for_test()->base_dir, base);
}

// Even-numbered threads push directly and odd-numbered threads call start-up first, so both
// initialisation paths race. Exactly one "Workspace initialized" line must appear, and at most one
// warning, because only the lazy path warns. All eight files must land in the staging dir of the
// single installed config.
TEST_F(GlobalWorkspace, ConcurrentFirstUseInitialisesOnce) {
  env.set("VYR_LOCAL_DATA_DIR", tmp / "env");
  auto& sink = log::capture();
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(file("f" + std::to_string(i) + ".rbixb"));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0 ? register_and_push_ruva(paths[static_cast<std::size_t>(i)]).has_value()
                     : (init_workspace_once(tmp / "cfg").has_value() &&
                        register_and_push_ruva(paths[static_cast<std::size_t>(i)]).has_value()))
        ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  const auto inits = sink.messages(kTarget, log::Level::Info);
  EXPECT_EQ(std::count_if(inits.begin(), inits.end(),
                          [](const std::string& m) { return m.starts_with("Workspace initialized:"); }),
            1);
  EXPECT_LE(warnings(sink), 1u);
  const std::string staging = global_workspace_config_for_test()->staging_dir;
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(fs::exists(staging + "/f" + std::to_string(i) + ".rbixb"));
}

TEST_F(GlobalWorkspace, FailedInitialisationLeavesItEmptyForTheNextCaller) {
  write_text(tmp / "blocker", "x");
  env.unset("VYR_LOCAL_DATA_DIR");
  // tmp/blocker is a regular file, so creating the base directory under it fails. The error is
  // wrapped with the initialisation prefix.
  auto r = init_workspace_once(tmp / "blocker");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Failed to initialize RUVA workspace: IO error: Not a directory (os error 20)");
  // Nothing is installed after a failure.
  EXPECT_FALSE(global_workspace_config_for_test().has_value());

  // The lazy initialiser fails the same way and pushes nothing.
  env.set("VYR_LOCAL_DATA_DIR", tmp / "blocker");
  auto& sink = log::capture();
  auto pushed = register_and_push_ruva(file("a.rbixb"));
  ASSERT_FALSE(pushed.has_value());
  // Initialisation failures come back as the WorkspaceInitError alternative, whereas push failures
  // come back as WorkspaceError.
  ASSERT_TRUE(std::holds_alternative<WorkspaceInitError>(pushed.error()));
  EXPECT_EQ(display(pushed.error()), "Failed to initialize RUVA workspace: IO error: Not a directory (os error 20)");
  EXPECT_EQ(warnings(sink), 1u);

  // Once the environment allows it, the next call initialises (warning again).
  env.set("VYR_LOCAL_DATA_DIR", tmp / "good");
  // This push reuses the a.rbixb written above. It warns again because the global is still empty
  // before this call.
  ASSERT_TRUE(register_and_push_ruva(tmp / "a.rbixb").has_value());
  EXPECT_EQ(warnings(sink), 2u);
  EXPECT_TRUE(fs::exists(tmp / "good/intersector/staging/a.rbixb"));
}

TEST_F(GlobalWorkspace, PushFailuresAndABrokenLock) {
  env.set("VYR_LOCAL_DATA_DIR", tmp / "env");
  ASSERT_TRUE(init_workspace_once(std::nullopt).has_value());
  const std::string missing = tmp / "missing.rbixb";
  auto r = register_and_push_ruva(missing);
  ASSERT_FALSE(r.has_value());
  // A missing source is an InvalidInput WorkspaceError that names the path, and the workspace
  // stays usable for the next push.
  ASSERT_TRUE(std::holds_alternative<WorkspaceError>(r.error()));
  EXPECT_EQ(display(r.error()), "Invalid input: RUVA file not found: " + missing);
  ASSERT_TRUE(register_and_push_ruva(file("ok.rbixb")).has_value());

  // Once the lock is poisoned, pushes fail with a Concurrency error whose second text names the
  // failing operation.
  poison_global_workspace_for_test();
  r = register_and_push_ruva(file("late.rbixb"));
  ASSERT_FALSE(r.has_value());
  const auto& error = std::get<WorkspaceError>(r.error());
  EXPECT_EQ(error.kind(), WorkspaceError::Kind::Concurrency);
  EXPECT_EQ(error.display(), "Concurrency error: Failed to lock workspace: poisoned lock: another task failed inside");
  EXPECT_EQ(error.texts().at(1), "register_and_push_ruva");
}

}  // namespace
