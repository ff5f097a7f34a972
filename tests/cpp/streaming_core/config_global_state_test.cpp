// Every case installs its own configuration first, so the cases pass in any
// order within one process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base_utils/log_capture.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/config/global_state.hpp"

namespace dodidod::streaming_core::config {
namespace {

namespace fs = std::filesystem;
namespace log = base_utils::log;

// Puts the same name in a global field, in the null-message list and in extra_settings, so
// comparing whole configurations detects a change in any of them.
ProcessorConfig config_with_bucket(const std::string& bucket) {
  ProcessorConfig config = default_processor_config();
  config.global->shared_bucket = bucket;
  config.sha256.null_msg_sha256s->push_back(bucket);
  config.extra_settings["v2_pipeline.mode"] = bucket;
  return config;
}

// get_global_config returns a copy. Editing the copy leaves the installed value unchanged, and
// installing a new value leaves earlier copies as they were.
TEST(GlobalConfig, CopiesAreIndependentOfLaterInstalls) {
  ASSERT_TRUE(set_global_config(config_with_bucket("first")));
  auto first = get_global_config();
  ASSERT_TRUE(first);
  const ProcessorConfig kept = *first;

  // Changing a copy leaves the installed value alone.
  first->global->shared_bucket = "changed";
  EXPECT_EQ(get_global_config()->global->shared_bucket, "first");

  ASSERT_TRUE(set_global_config(config_with_bucket("second")));
  EXPECT_EQ(*first->global->shared_bucket, "changed");
  EXPECT_EQ(kept, config_with_bucket("first"));
  EXPECT_EQ(get_global_config(), config_with_bucket("second"));
  // try_get_global_config returns the same installed value as get_global_config.
  EXPECT_EQ(try_get_global_config(), config_with_bucket("second"));
}

// get_filename_suffixes reads the installed global section. When that section is absent, it falls
// back to default_filename_suffixes.
TEST(GlobalConfig, FilenameSuffixesFromInstalledGlobalElseDefaults) {
  ProcessorConfig config = default_processor_config();
  config.global->filename_suffixes.index_rb = ".custom";
  ASSERT_TRUE(set_global_config(config));
  EXPECT_EQ(get_filename_suffixes().index_rb, ".custom");

  config.global.reset();
  ASSERT_TRUE(set_global_config(config));
  EXPECT_EQ(get_filename_suffixes(), default_filename_suffixes());
}

class ConfiguredDir : public ::testing::Test {
 protected:
  // mkdtemp creates a unique, fresh directory for each case from the XXXXXX template, and TearDown
  // removes it with everything inside.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dodidod_cfgdir_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Keeps the permission bits plus the setuid, setgid and sticky bits, so a mode can be compared
  // with octal literals.
  static unsigned mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path root_;
};

// The trailing slash is accepted, the missing parent "a" is created, and the new leaf directory is
// limited to owner access (0700).
TEST_F(ConfiguredDir, CreatesMissingParentsAndRestrictsTheNewDirectory) {
  const fs::path target = root_ / "a" / "b";
  create_configured_dir(target.string() + "/");
  ASSERT_TRUE(fs::is_directory(target));
  EXPECT_EQ(mode(target), 0700u);
}

// An existing directory keeps its 0755 mode, and nothing is logged for it.
TEST_F(ConfiguredDir, LeavesAnExistingDirectoryAlone) {
  const fs::path existing = root_ / "shared";
  fs::create_directory(existing);
  fs::permissions(existing, fs::perms(0755), fs::perm_options::replace);
  auto& sink = log::capture();
  create_configured_dir(existing);
  EXPECT_EQ(mode(existing), 0755u);
  EXPECT_TRUE(sink.records().empty());
}

// The target lies below a regular file, so it cannot be created. The call does not throw; it logs
// a warning in the "<message> (os error N)" form instead.
TEST_F(ConfiguredDir, UncreatablePathLogsAWarning) {
  const fs::path file = root_ / "plain";
  std::ofstream(file) << "x";
  const fs::path target = file / "sub";
  auto& sink = log::capture();
  create_configured_dir(target);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(sink.messages("dodidod::config", log::Level::Warn),
            std::vector<std::string>{"Failed to create " + target.string() +
                                     ": Not a directory (os error 20)"});
}

}  // namespace
}  // namespace dodidod::streaming_core::config
