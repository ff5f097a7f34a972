#include <gtest/gtest.h>

#include <string>

#include "base_utils/siphash.hpp"

namespace dodidod::base_utils {
namespace {

// Reference values of SipHash-1-3 with both keys zero.
TEST(SipHash13, KnownVectorsWithZeroKeys) {
  std::string counting15, counting64;
  for (int i = 0; i < 15; ++i) counting15 += static_cast<char>(i);
  for (int i = 0; i < 64; ++i) counting64 += static_cast<char>(i);
  const struct {
    std::string input;
    std::uint64_t expected;
  } cases[] = {
      {std::string(1, '\0'), 0x68a914128e01e473ULL},
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"abc\xff", 0xef09e0f4895a251dULL},
      {"01234567", 0xda3dcedf84ea6cc6ULL},
      {"0123456789abcdef\xff", 0x3cdd3ee8e7c8d0cbULL},
      {"The quick brown fox jumps over the lazy dog\xff", 0x8dd2037fb281e249ULL},
      {counting15, 0xf30eb725bb91c9eaULL},
      {counting64, 0x75e05fd5bbc870c6ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(c.input), c.expected) << c.input;
}

TEST(SipHash13, IncrementalWritesEqualOneWrite) {
  const std::string text = "The quick brown fox jumps over the lazy dog\xff";
  for (std::size_t split = 0; split <= text.size(); ++split) {
    SipHasher13 h;
    h.write(std::string_view(text).substr(0, split));
    h.write(std::string_view(text).substr(split));
    EXPECT_EQ(h.finish(), 0x8dd2037fb281e249ULL) << split;
  }
  SipHasher13 bytewise;
  for (char c : text) bytewise.write(&c, 1);
  EXPECT_EQ(bytewise.finish(), 0x8dd2037fb281e249ULL);
}

TEST(SipHash13, KeysChangeTheHash) { EXPECT_NE(siphash13("abc", 1, 0), siphash13("abc")); }

}  // namespace
}  // namespace dodidod::base_utils
