#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base_utils/byte_scan.hpp"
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

TEST(Utf8, IncompleteTailIsTheStartOfACharacterCutByTheEnd) {
  const struct {
    std::string_view bytes;
    std::size_t tail;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"caf\xc3", 1},
      {"caf\xc3\xa9", 0},
      {"\xe6\x9d", 2},
      {"x\xe6", 1},
      {"\xe6\x9d\xb1", 0},
      {"\xf0\x9f\x98", 3},
      {"\xf0\x9f", 2},
      {"\xf0\x9f\x98\x80", 0},
      {"\xe0\x80", 0},      // E0 goes on only with A0..BF: no character starts here
      {"\xed\xa0", 0},      // a surrogate's start
      {"\xf4\x90", 0},      // past U+10FFFF
      {"\xc0", 0},           // never a lead
      {"\xff", 0},
      {"\xa9", 0},           // a continuation byte with no lead before it
      {"\xa9\xa9\xa9", 0},
      {"a\xff\xc3", 1},     // what comes before does not matter
      {"\xe6\x9d\xc3", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_incomplete_tail(c.bytes), c.tail) << testing::PrintToString(c.bytes);
}

// For any bytes cut anywhere: decoding what comes before the cut without its
// incomplete tail, then the tail with the rest, gives what decoding the
// whole gives. Oracle: utf8_lossy of the whole.
TEST(Utf8, DecodingAroundAnIncompleteTailIsDecodingTheWhole) {
  static const std::string_view kPieces[] = {"a", " ", "\xc3\xa9", "\xe6\x9d\xb1", "\xf0\x9f\x98\x80",
                                             "\xff", "\x80", "\xc3", "\xe6\x9d", "\xf0\x9f", "\xe0\x80",
                                             "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    for (std::size_t n = rng() % 12; n > 0; --n) bytes += kPieces[rng() % std::size(kPieces)];
    const std::size_t cut = bytes.empty() ? 0 : rng() % (bytes.size() + 1);
    const std::string_view before = std::string_view(bytes).substr(0, cut);
    const std::size_t tail = utf8_incomplete_tail(before);
    ASSERT_LE(tail, 3u);
    const std::string pieces = utf8_lossy(before.substr(0, before.size() - tail)) +
                               utf8_lossy(std::string(before.substr(before.size() - tail)) + bytes.substr(cut));
    ASSERT_EQ(pieces, utf8_lossy(bytes)) << testing::PrintToString(bytes) << " cut at " << cut;
  }
}

}  // namespace
}  // namespace dodidod::base_utils

namespace dodidod::base_utils {
namespace {

TEST(ByteScan, AllAsciiSeesEveryByte) {
  for (std::size_t size : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 130u, 200u}) {
    const std::string ascii(size, 'a');
    EXPECT_TRUE(all_ascii(ascii)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      std::string text = ascii;
      text[at] = static_cast<char>(0x80 | (at % 0x80));
      EXPECT_FALSE(all_ascii(text)) << size << " " << at;
    }
  }
}

}  // namespace
}  // namespace dodidod::base_utils
