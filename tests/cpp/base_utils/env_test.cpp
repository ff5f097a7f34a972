/*
 * Exercises environment lookup, which tells an unset variable, an empty one and one whose bytes
 * are not valid UTF-8 apart, and the UTF-8 check beneath it; env_var yields a value only for valid
 * text.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base_utils/env.hpp"

namespace dodidod::base_utils {
namespace {

// The variable is removed again at the end so later tests in the same process see it unset.
TEST(Env, UnsetEmptyAndNotUnicodeAreDistinct) {
  ::unsetenv("DODIDOD_TEST_ENV");
  EXPECT_EQ(env_lookup("DODIDOD_TEST_ENV").state, EnvState::Unset);
  EXPECT_FALSE(env_var("DODIDOD_TEST_ENV"));

  ::setenv("DODIDOD_TEST_ENV", "", 1);
  EXPECT_TRUE(env_lookup("DODIDOD_TEST_ENV").is_empty());
  EXPECT_EQ(env_var("DODIDOD_TEST_ENV"), std::optional<std::string>(""));

  ::setenv("DODIDOD_TEST_ENV", "caf\xe9", 1);
  EXPECT_EQ(env_lookup("DODIDOD_TEST_ENV").state, EnvState::NotUnicode);
  EXPECT_FALSE(env_var("DODIDOD_TEST_ENV"));

  ::setenv("DODIDOD_TEST_ENV", "café", 1);
  EXPECT_EQ(env_var("DODIDOD_TEST_ENV"), std::optional<std::string>("café"));
  ::unsetenv("DODIDOD_TEST_ENV");
}

TEST(Env, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("ascii ⓥ 😀"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // truncated
}

}  // namespace
}  // namespace dodidod::base_utils
