#include <gtest/gtest.h>

#include "base_utils/utf8.hpp"

namespace dodidod::base_utils {
namespace {

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
  const struct {
    std::string_view input, expected;
  } cases[] = {
      {"abc", "abc"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xe2\x82", "\uFFFD"},                  // truncated three-byte character: one subpart
      {"\xe2\x82x", "\uFFFDx"},
      {"\xf0\x9f\x98", "\uFFFD"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong lead is invalid on its own
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate: E0..9F second byte rule
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"caf\xc3\xa9", "café"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
}

TEST(Utf8, ErrorPositionAndDescription) {
  EXPECT_FALSE(utf8_error("ok ⓥ"));
  auto bad = utf8_error("ab\xff");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->describe(), "invalid utf-8 sequence of 1 bytes from index 2");
  auto cut = utf8_error("ab\xe2\x82");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->describe(), "incomplete utf-8 byte sequence from index 2");
}

TEST(Utf8, CharactersAndTrimming) {
  EXPECT_EQ(utf8_char_count("aé😀"), 3u);
  EXPECT_EQ(utf8_first_chars("aé😀b", 2), "aé");
  EXPECT_EQ(utf8_last_chars("aé😀b", 2), "😀b");
  EXPECT_EQ(trim_unicode_whitespace("\u3000 \t x y\u00a0\u2028\n"), "x y");
  EXPECT_EQ(trim_unicode_whitespace_end("  x \u205f"), "  x");
  EXPECT_EQ(trim_unicode_whitespace(" \u0085 "), "");
  EXPECT_FALSE(is_unicode_whitespace(0x200B));  // zero-width space is not White_Space
}

}  // namespace
}  // namespace dodidod::base_utils
