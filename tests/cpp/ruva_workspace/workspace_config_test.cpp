/*
 * Checks how from_env turns VYR_LOCAL_DATA_DIR, HOME, VYR_DEPLOYMENT_MODE and an optional
 * configured root into a WorkspaceConfig, and how prepare_directories builds that tree on disk.
 * Every derived directory is base_dir plus a fixed suffix, so the root-selection cases only state
 * base_dir. Each test holds an EnvGuard, so variables it changes are restored at scope exit. Log
 * capture pins exact message texts on the two targets below. The directory tests run under a
 * TempDir and check both the filesystem and the log, because a repeated run must create nothing
 * and must say so.
 */
#include "ruva_workspace/workspace_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base_utils/log_capture.hpp"
#include "test_support.hpp"

namespace {

using namespace dodidod::ruva_workspace;
using namespace ruva_test;
namespace log = dodidod::base_utils::log;
// Log targets of the directory manager and the workspace. Their records carry a module_path
// without the leading namespace segment, which LogLines checks.
constexpr const char* kDm = "dodidod::ruva_workspace::directory_manager";
constexpr const char* kWs = "dodidod::ruva_workspace::workspace";

// Cases whose expected base_dir comes from the HOME or current-directory fallback are skipped when
// this path exists, because their expectations hold only where it is absent.
bool var_mvp_exists() { return std::filesystem::exists("/var/mvp/data"); }

// The cases run in priority order. A non-empty data dir beats the configured root, which beats
// HOME. An empty data dir still yields the relative "intersector", while an empty configured root
// or empty HOME falls through to the next source. A data dir that is not valid UTF-8 is ignored,
// so that case lands on /cfg/intersector.
TEST(WorkspaceConfig, RootSelection) {
  EnvGuard env;
  struct Case {
    const char* what;
    std::optional<std::string> data_dir;  // VYR_LOCAL_DATA_DIR
    std::optional<std::string> home;
    std::optional<std::string> configured;
    std::string base_dir;
    bool needs_no_var_mvp;
  };
  const std::vector<Case> cases = {
      {"data dir wins", "/data/x", "/home/u", "/cfg", "/data/x/intersector", false},
      {"empty data dir", "", "/home/u", "/cfg", "intersector", false},
      {"configured root", std::nullopt, "/home/u", "/cfg", "/cfg/intersector", false},
      {"configured root with slash", std::nullopt, "/home/u", "/cfg/", "/cfg/intersector", false},
      {"empty configured root", std::nullopt, "/home/u", "", "/home/u/.dodidod/data/intersector", true},
      {"home", std::nullopt, "/home/u", std::nullopt, "/home/u/.dodidod/data/intersector", true},
      {"empty home", std::nullopt, "", std::nullopt, ".dodidod/data/intersector", true},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, "./.dodidod/data/intersector", true},
      {"data dir not UTF-8", "/bad\xFF", std::nullopt, "/cfg", "/cfg/intersector", false},
  };
  for (const auto& c : cases) {
    if (c.needs_no_var_mvp && var_mvp_exists()) continue;
    // Both variables are set or unset on every case, so nothing leaks in from the previous case.
    c.data_dir ? env.set("VYR_LOCAL_DATA_DIR", *c.data_dir) : env.unset("VYR_LOCAL_DATA_DIR");
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    const WorkspaceConfig config = from_env(c.configured);
    EXPECT_EQ(config.base_dir, c.base_dir) << c.what;
    // The suffixes are appended as text, so the relative case expects "intersector/builds".
    EXPECT_EQ(config.builds_dir, c.base_dir + "/builds") << c.what;
    EXPECT_EQ(config.current_link, c.base_dir + "/current") << c.what;
    EXPECT_EQ(config.workspace_dir, c.base_dir + "/workspace") << c.what;
    EXPECT_EQ(config.staging_dir, c.base_dir + "/staging") << c.what;
  }
}

// standalone is false only for "distributed" compared without regard to case. A trailing space, a
// non-ASCII letter, an empty value or an unset variable all mean standalone.
TEST(WorkspaceConfig, DeploymentMode) {
  EnvGuard env;
  // A fixed data dir keeps root resolution independent of HOME.
  env.set("VYR_LOCAL_DATA_DIR", "/d");
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"distributed", false}, {"DiStRiBuTeD", false}, {"DISTRIBUTED", false}, {"distributed ", true},
      {"standalone", true},   {"", true},             {std::nullopt, true},   {"distribut\xC3\xA9", true},
  };
  for (const auto& [value, standalone] : cases) {
    value ? env.set("VYR_DEPLOYMENT_MODE", *value) : env.unset("VYR_DEPLOYMENT_MODE");
    EXPECT_EQ(from_env(std::nullopt).standalone, standalone) << value.value_or("<unset>");
  }
}

// The double quote in the data dir appears backslash-escaped inside the quoted paths of both
// messages. The directory-manager line omits staging_dir; only the workspace line reports it,
// together with standalone.
TEST(WorkspaceConfig, LogLines) {
  EnvGuard env;
  env.set("VYR_LOCAL_DATA_DIR", "/d\"q");
  env.set("VYR_DEPLOYMENT_MODE", "distributed");
  auto& sink = log::capture();
  from_env(std::nullopt);
  EXPECT_EQ(sink.messages(kDm),
            std::vector<std::string>{"Configuration created: base_dir=\"/d\\\"q/intersector\", "
                                     "builds_dir=\"/d\\\"q/intersector/builds\", current_link=\"/d\\\"q/intersector/current\", "
                                     "workspace_dir=\"/d\\\"q/intersector/workspace\""});
  EXPECT_EQ(sink.messages(kWs), std::vector<std::string>{"Workspace config from env: base_dir=\"/d\\\"q/intersector\", "
                                                         "staging_dir=\"/d\\\"q/intersector/staging\", standalone=false"});
  // Each record's module_path is its target with the leading namespace segment removed.
  for (const auto& r : sink.records()) {
    if (r.target == kDm) { EXPECT_EQ(r.module_path, "ruva_workspace::directory_manager"); }
    if (r.target == kWs) { EXPECT_EQ(r.module_path, "ruva_workspace::workspace"); }
  }
}

TEST(WorkspaceConfig, PrepareDirectoriesCreatesOnlyWhatIsMissing) {
  EnvGuard env;
  TempDir tmp;
  env.set("VYR_LOCAL_DATA_DIR", tmp / "root");
  const WorkspaceConfig config = from_env(std::nullopt);
  // Capture starts after from_env, so its configuration lines are not among the expected messages.
  auto& sink = log::capture();
  ASSERT_TRUE(prepare_directories(config).has_value());
  const std::string base = tmp / "root/intersector";
  // Filtering to Info leaves only the Created lines. The start and completion lines, which the
  // second run shows, are logged at another level.
  EXPECT_EQ(sink.messages(kDm, log::Level::Info),
            (std::vector<std::string>{"Created base directory: \"" + base + "\"",
                                      "Created builds directory: \"" + base + "/builds\"",
                                      "Created workspace directory: \"" + base + "/workspace\""}));
  EXPECT_EQ(sink.messages(kWs),
            (std::vector<std::string>{"Initializing workspace directories",
                                      "Created staging directory: \"" + base + "/staging\"",
                                      "Workspace initialization complete"}));
  // The current link is not created here; only the base directory and its subdirectories are.
  EXPECT_FALSE(std::filesystem::exists(base + "/current"));
  for (const char* d : {"builds", "workspace", "staging"}) EXPECT_TRUE(std::filesystem::is_directory(base + "/" + d));

  // Clearing the sink leaves only the second, repeated run's records.
  sink.clear();
  ASSERT_TRUE(prepare_directories(config).has_value());
  // A second run over an existing tree creates nothing, and its completion line reports true for
  // all three directories.
  for (const auto& r : sink.records()) EXPECT_FALSE(r.message.starts_with("Created")) << r.message;
  EXPECT_EQ(sink.messages(kDm),
            (std::vector<std::string>{"Initializing directory structure",
                                      "Directory initialization complete: base_dir=true, builds_dir=true, workspace_dir=true"}));
}

// A regular file at the base_dir path makes directory creation fail with ENOTDIR. The result is an
// IO-kind error whose text ends with the OS message and code 20.
TEST(WorkspaceConfig, PrepareDirectoriesFailsOnAFileInTheWay) {
  EnvGuard env;
  TempDir tmp;
  // Only the parent is created, so intersector itself is the file that blocks the tree.
  std::filesystem::create_directory(tmp / "root");
  write_text(tmp / "root/intersector", "not a directory");
  env.set("VYR_LOCAL_DATA_DIR", tmp / "root");
  auto r = prepare_directories(from_env(std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "IO error: Not a directory (os error 20)");
}

}  // namespace
