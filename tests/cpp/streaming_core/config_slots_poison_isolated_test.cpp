// A poisoned lock stays poisoned, so the slots are poisoned one by one against
// the lock order, checking every operation that reaches the newly poisoned
// lock, in one ordered case in a binary of its own.
#include <gtest/gtest.h>

#include <string>

#include "streaming_core/config/defaults.hpp"
#include "streaming_core/config/global_state.hpp"

namespace dodidod::streaming_core::config {
namespace {

using test_hooks::Slot;

// The suffix shared by every poisoned-lock message below.
const std::string kPoisoned = "poisoned lock: another task failed inside";

// Records a test failure when the result holds a value and returns a placeholder, so the
// comparison fails with readable text instead of calling error() on a value.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? std::string("<no error>") : result.error();
}

// Starts from a working, enabled processor. It then poisons the slots in the order processor,
// failure flag, configuration, initialization. After each step, get_global_obo_processor reports
// the lock just poisoned, which shows that it takes them in the opposite order: initialization,
// configuration, failure flag, processor.
TEST(GlobalSlots, PoisonedLockMessagesOfEveryOperation) {
  ProcessorConfig enabled = default_processor_config();
  enabled.obo.enable_obo = true;
  ASSERT_TRUE(set_global_config(enabled));
  ASSERT_TRUE(set_global_obo_processor(obo::OboProcessor{}));
  ASSERT_TRUE(*get_global_obo_processor());

  test_hooks::poison_slot(Slot::GlobalOboProcessor);
  EXPECT_EQ(error_of(set_global_obo_processor(obo::OboProcessor{})),
            "Failed to acquire OBO processor write lock: " + kPoisoned);
  EXPECT_EQ(error_of(get_global_obo_processor()), "Failed to acquire OBO processor lock: " + kPoisoned);
  // At this point the processor lock is poisoned, but the configuration getter never touches it.
  EXPECT_TRUE(get_global_config());  // the other slots still work

  test_hooks::poison_slot(Slot::OboInitFailed);
  EXPECT_EQ(error_of(mark_obo_init_failed()), "Failed to acquire OBO failure write lock: " + kPoisoned);
  EXPECT_EQ(error_of(get_global_obo_processor()), "Failed to acquire OBO failure lock: " + kPoisoned);

  test_hooks::poison_slot(Slot::GlobalConfig);
  EXPECT_EQ(error_of(set_global_config(default_processor_config())),
            "Failed to acquire configuration write lock: " + kPoisoned);
  EXPECT_EQ(error_of(get_global_config()), "Failed to acquire configuration lock: " + kPoisoned);
  EXPECT_EQ(error_of(get_global_obo_processor()), "Failed to acquire configuration lock: " + kPoisoned);
  // The non-failing readers report no configuration and fall back to the default suffixes rather
  // than returning a lock error.
  EXPECT_FALSE(try_get_global_config());
  EXPECT_EQ(get_filename_suffixes(), default_filename_suffixes());

  test_hooks::poison_slot(Slot::ConfigInitialized);
  EXPECT_EQ(error_of(set_global_config(default_processor_config())),
            "Failed to acquire initialization write lock: " + kPoisoned);
  EXPECT_EQ(error_of(get_global_config()), "Failed to acquire initialization lock: " + kPoisoned);
  EXPECT_EQ(error_of(get_global_obo_processor()), "Failed to acquire initialization lock: " + kPoisoned);
  EXPECT_FALSE(try_get_global_config());
  EXPECT_EQ(get_filename_suffixes(), default_filename_suffixes());
}

}  // namespace
}  // namespace dodidod::streaming_core::config
