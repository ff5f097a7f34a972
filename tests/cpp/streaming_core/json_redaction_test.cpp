#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "streaming_core/pipeline/json_processor.hpp"
#include "streaming_core/pipeline/json_redaction.hpp"

namespace dodidod::streaming_core::pipeline {
namespace {

// What the rewrite's judge would read a text as, the long way.
struct Reading {
  bool kept_as_text;
  bool opens_at_top;
  bool opens_inside;
  bool holds_strings;
};

Reading read_long_way(const std::string& text) {
  bool holds = false;
  strings_inside(text, 0, [&](std::string_view) {
    holds = true;
    return false;
  });
  return {kept_as_text(text), opens_as_document(text, true), opens_as_document(text, false), holds};
}

void expect_plain_agrees(const std::string& text) {
  if (!plain_text(text)) return;
  const Reading r = read_long_way(text);
  EXPECT_TRUE(r.kept_as_text) << text;
  EXPECT_FALSE(r.opens_at_top) << text;
  EXPECT_FALSE(r.opens_inside) << text;
  EXPECT_FALSE(r.holds_strings) << text;
}

// Every first byte before the tails that make scalars, literals and JSON
// texts out of the right one.
TEST(PlainText, NoFirstByteHidesAScalarOrAJsonText) {
  const std::vector<std::string> tails = {
      "", "0", "1", "5.25", "e5", ".5", "1e400", "nf", "NF", "nfinity", "an", "aN", "rue", "alse", "ull",
      "}", "]", "\"\"", R"("a":"a long text inside"})", R"("a long text inside"])", R"(a long text inside")",
      " {\"a\":1}", "\t[\"x\"]", "\n\"x\"", "\r1", "  true", "word words", "\\u0041"};
  for (int first = 0; first < 256; ++first) {
    for (const std::string& tail : tails) expect_plain_agrees(std::string(1, static_cast<char>(first)) + tail);
  }
}

TEST(PlainText, GeneratedTextsAgreeWithTheLongWay) {
  const std::string alphabet = " \t\n\r+-.0123456789eEinfINFaNtrulsx{}[]\":,\\!";
  std::mt19937 rng(49);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  std::size_t plain = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
    plain += plain_text(text) ? 1 : 0;
    expect_plain_agrees(text);
  }
  // The draw reaches both ways.
  EXPECT_GT(plain, 1000u);
  EXPECT_LT(plain, 190000u);
}

// Texts that each reading tells apart from plain words are never taken for
// them; inf and nan are kept as text, and are plain.
TEST(PlainText, ReadingsThatNeedTheLongWay) {
  for (const char* text : {"1", "-1", "+1", ".5", "1e400", "true", "false", "null", "{}", "[]", "\"x\"", " {}"}) {
    const Reading r = read_long_way(text);
    EXPECT_FALSE(r.kept_as_text && !r.opens_at_top && !r.opens_inside && !r.holds_strings) << text;
    EXPECT_FALSE(plain_text(text)) << text;
  }
  for (const char* text : {"", "a", "x1", "E5", "inf", "Infinity", "NaN", "!", "\\u0031", "\xC3\xA9t\xC3\xA9"})
    EXPECT_TRUE(plain_text(text)) << text;
}

}  // namespace
}  // namespace dodidod::streaming_core::pipeline
