#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base_utils/rwlock.hpp"

namespace dodidod::base_utils {
namespace {

TEST(PoisonableRwLock, ReadAndWrite) {
  PoisonableRwLock<std::vector<int>> lock({1});
  {
    auto w = lock.write();
    ASSERT_TRUE(w);
    (*w)->push_back(2);
  }
  auto r = lock.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, (std::vector<int>{1, 2}));
}

TEST(PoisonableRwLock, FailureUnderWriteLockPoisons) {
  PoisonableRwLock<int> lock(1);
  try {
    auto w = lock.write();
    ASSERT_TRUE(w);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  auto r = lock.read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(lock.write());
}

TEST(PoisonableRwLock, FailureUnderReadLockDoesNotPoison) {
  PoisonableRwLock<int> lock(1);
  try {
    auto r = lock.read();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.read());
}

TEST(PoisonableRwLock, TestHookPoisons) {
  PoisonableRwLock<int> lock;
  lock.poison_for_test();
  EXPECT_FALSE(lock.read());
}

}  // namespace
}  // namespace dodidod::base_utils
