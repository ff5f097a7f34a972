/*
 * Checks the debug formatters against exact strings: an optional prints as Some(...) or None, with
 * the inner value formatted by its own type's rule, so a string inside is quoted and a double
 * keeps its shortest form.
 */
#include <gtest/gtest.h>

#include "base_utils/debug_fmt.hpp"

namespace dodidod::base_utils {
namespace {

TEST(DebugFmt, Optionals) {
  EXPECT_EQ(debug_value(std::optional<int>(64)), "Some(64)");
  EXPECT_EQ(debug_value(std::optional<int>()), "None");
  EXPECT_EQ(debug_value(std::optional<bool>(false)), "Some(false)");
  EXPECT_EQ(debug_value(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(debug_value(std::optional<double>(0.85)), "Some(0.85)");
  EXPECT_EQ(debug_value(std::vector<std::string>{"a", "b"}), "[\"a\", \"b\"]");
}

TEST(DebugFmt, Strings) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x1b", "\"\\u{1b}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"a\xc2\x85" "b\xc2\x80\xc2\x9f", "\"a\\u{85}b\\u{80}\\u{9f}\""},  // C1 controls
      {"\xc2\xa0\xc3\xa9", "\"\xc2\xa0\xc3\xa9\""},                        // printable, kept
      {"\xc2", "\"\xc2\""},
      {"ⓥ", "\"ⓥ\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_str(in), out) << in;
}

// Whole values keep a trailing ".0"; 1e16 and 1.5e-5 switch to exponent form, while 0.0001 and
// 123456789.0 stay plain.
TEST(DebugFmt, Floats) {
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},     {1.5, "1.5"},   {0.1, "0.1"},     {-2.0, "-2.0"},  {0.0, "0.0"},
      {12.0, "12.0"},   {1e16, "1e16"}, {1.5e-5, "1.5e-5"}, {0.0001, "0.0001"},
      {123456789.0, "123456789.0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_float(in), out) << out;
}

// The expected strings pick the largest unit that leaves at least 1, as 1500 microseconds giving
// 1.5ms, and drop a zero fraction, as in 2s.
TEST(DebugFmt, Durations) {
  using namespace std::chrono;
  EXPECT_EQ(debug_duration(microseconds(1500)), "1.5ms");
  EXPECT_EQ(debug_duration(seconds(2)), "2s");
  EXPECT_EQ(debug_duration(nanoseconds(17)), "17ns");
  EXPECT_EQ(debug_duration(nanoseconds(250'000)), "250µs");
  EXPECT_EQ(debug_duration(milliseconds(1234)), "1.234s");
}

}  // namespace
}  // namespace dodidod::base_utils
