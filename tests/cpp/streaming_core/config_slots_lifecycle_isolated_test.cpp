// The slots from process start on. The failure flag never clears, so the whole
// life of the slots is one ordered case in a binary of its own.
#include <gtest/gtest.h>

#include "base_utils/log_capture.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/config/global_state.hpp"

namespace dodidod::streaming_core::config {
namespace {

namespace log = base_utils::log;

// The log target that get_global_obo_processor writes under, and the exact debug line it writes
// when the configuration turns OBO off.
constexpr const char* kOboTarget = "dodidod::obo_processor";
constexpr const char* kDisabledLine =
    "get_global_obo_processor: OBO is disabled in configuration, returning None";

// Copy of the built-in defaults with only enable_obo changed; nullopt leaves it unset.
ProcessorConfig with_obo(std::optional<bool> enable) {
  ProcessorConfig config = default_processor_config();
  config.obo.enable_obo = enable;
  return config;
}

// The steps share the process-wide slots and the failure flag cannot be reset, so each block
// depends on the state the previous block left.
TEST(GlobalSlots, LifecycleOfConfigurationAndOboSlots) {
  auto& sink = log::capture();
  {
    // With nothing installed, the configuration getter fails with a message, while the OBO getter
    // succeeds with an empty result and logs nothing. The filename suffixes fall back to the
    // built-in defaults.
    SCOPED_TRACE("before any install");
    auto config = get_global_config();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), "Global configuration not initialized. Call configure first.");
    EXPECT_FALSE(try_get_global_config());
    auto obo = get_global_obo_processor();
    ASSERT_TRUE(obo);
    EXPECT_FALSE(*obo);
    EXPECT_TRUE(sink.messages(kOboTarget).empty());
    EXPECT_EQ(get_filename_suffixes(), default_filename_suffixes());
  }
  {
    SCOPED_TRACE("built-in default installed: OBO off");
    ASSERT_TRUE(set_global_config(default_processor_config()));
    // Clearing after the install leaves only the getter's own log lines in the sink.
    sink.clear();
    auto obo = get_global_obo_processor();
    ASSERT_TRUE(obo);
    EXPECT_FALSE(*obo);
    // The built-in default turns OBO off, so the getter returns empty and logs the disabled line
    // at debug level.
    EXPECT_EQ(sink.messages(kOboTarget, log::Level::Debug), std::vector<std::string>{kDisabledLine});
  }
  {
    SCOPED_TRACE("enable_obo unset counts as off");
    // A processor is installed, yet an unset flag still makes the getter return empty with the
    // disabled line.
    ASSERT_TRUE(set_global_config(with_obo(std::nullopt)));
    ASSERT_TRUE(set_global_obo_processor(obo::OboProcessor{}));
    sink.clear();
    auto obo = get_global_obo_processor();
    ASSERT_TRUE(obo);
    EXPECT_FALSE(*obo);
    EXPECT_EQ(sink.messages(kOboTarget), std::vector<std::string>{kDisabledLine});
  }
  {
    SCOPED_TRACE("enabled with a processor installed");
    ASSERT_TRUE(set_global_config(with_obo(true)));
    sink.clear();
    auto obo = get_global_obo_processor();
    ASSERT_TRUE(obo);
    // With OBO enabled, the getter hands back the installed processor as is: it is not initialized
    // and has no pool.
    ASSERT_TRUE(*obo);
    EXPECT_FALSE((*obo)->initialized());
    EXPECT_FALSE((*obo)->has_pool());
    EXPECT_TRUE(sink.messages(kOboTarget).empty());
  }
  {
    SCOPED_TRACE("a failed start is sticky");
    // After the failure mark, installing a fresh config and processor does not bring OBO back. The
    // getter returns empty without the disabled line, and marking again still succeeds.
    ASSERT_TRUE(mark_obo_init_failed());
    ASSERT_TRUE(set_global_config(with_obo(true)));
    ASSERT_TRUE(set_global_obo_processor(obo::OboProcessor{}));
    sink.clear();
    auto obo = get_global_obo_processor();
    ASSERT_TRUE(obo);
    EXPECT_FALSE(*obo);
    EXPECT_TRUE(sink.messages(kOboTarget).empty());
    ASSERT_TRUE(mark_obo_init_failed());
    EXPECT_FALSE(*get_global_obo_processor());
  }
}

}  // namespace
}  // namespace dodidod::streaming_core::config
