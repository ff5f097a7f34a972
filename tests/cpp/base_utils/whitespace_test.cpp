#include <gtest/gtest.h>

#include <string>

#include "base_utils/whitespace.hpp"

namespace dodidod::base_utils {
namespace {

TEST(Whitespace, TrimsUnicodeWhiteSpaceOnBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\u00a0x\u3000", "x"},             // no-break space, ideographic space
      {"\u2003\u2028y\u205f\u0085", "y"},  // em space, line separator, NEL
      {"\u200bz", "\u200bz"},              // zero-width space is not white space
      {"\xff ", "\xff"},                   // invalid bytes stop the trim
      {" \xe2\x80", "\xe2\x80"},           // truncated sequence kept
      {"é ", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace dodidod::base_utils
