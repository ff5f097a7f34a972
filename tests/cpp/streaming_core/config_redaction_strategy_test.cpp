/*
 * Tests parse_redaction_strategy, the text parser for RedactionStrategy, in three ways: the text
 * forms it accepts, the exact error text of the forms it rejects, and the two renderings debug()
 * and display(). The local keys helper builds expected by_keys values from nested string lists, so
 * each case fits on one line. The last test shows that display() output parses back to an equal
 * strategy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streaming_core/config/redaction_strategy.hpp"

namespace dodidod::streaming_core::config {
namespace {

using Groups = std::vector<std::vector<std::string>>;

// Wraps each inner list as one KeyGroup, keeping order and duplicates. An empty Groups gives a
// by_keys strategy with no groups, which is what every empty bracket form in the first test is
// expected to produce.
RedactionStrategy keys(const Groups& groups) {
  std::vector<KeyGroup> out;
  for (const auto& g : groups) out.push_back(KeyGroup{g});
  return RedactionStrategy::by_keys(out);
}

TEST(RedactionStrategy, ParsesTheTextForms) {
  struct Case {
    std::string text;
    RedactionStrategy expected;
  };
  // The keyword match ignores case and the trimming also strips non-ASCII spaces such as U+00A0
  // and U+3000. Inside brackets, empty items are dropped, duplicates are kept and spaces inside a
  // key are kept. A bracket closes the form only as the final character, so "by_keys[]]" yields
  // the key "]". Text before a '(' in the same item is dropped: "a(b)" gives only b. Quote
  // characters stay in the key literally.
  const Case cases[] = {
      {" BY_NMERS ", RedactionStrategy::by_nmers()},
      {"By_Values", RedactionStrategy::by_values()},
      {"\u00a0by_values\u3000", RedactionStrategy::by_values()},
      {"by_keys[]", keys({})},
      {"by_keys[ ]", keys({})},
      {"by_keys[()]", keys({})},
      {"by_keys[,]", keys({})},
      {"by_keys[( )]", keys({})},
      {"by_keys[a,b]", keys({{"a"}, {"b"}})},
      {"by_keys[(a,b),c]", keys({{"a", "b"}, {"c"}})},
      {"by_keys[ ( a , b ) , c ]", keys({{"a", "b"}, {"c"}})},
      {"by_keys[a,,b]", keys({{"a"}, {"b"}})},
      {"by_keys[a,]", keys({{"a"}})},
      {"by_keys[a,a]", keys({{"a"}, {"a"}})},
      {"by_keys[(a b),c d]", keys({{"a b"}, {"c d"}})},
      {"by_keys[(a)(b)]", keys({{"a"}, {"b"}})},
      {"by_keys[(a)b]", keys({{"a"}, {"b"}})},
      {"by_keys[a(b)]", keys({{"b"}})},
      {"by_keys[(a,]", keys({})},
      {"by_keys[(]", keys({})},
      {"by_keys[]]", keys({{"]"}})},
      {"by_keys[a],[b]", keys({{"a]"}, {"[b"}})},
      {"by_keys[\"q\"]", keys({{"\"q\""}})},
  };
  // ASSERT stops at the first text that fails to parse and prints its error. EXPECT compares the
  // whole strategy and prints the debug form of what was produced.
  for (const auto& c : cases) {
    auto parsed = parse_redaction_strategy(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text << " gave " << parsed->debug();
  }
}

// The by_keys keyword, unlike by_nmers and by_values, is matched case-sensitively. The generic
// message echoes the trimmed input, so "  by_nmer  " reports "by_nmer" and whitespace-only input
// reports nothing after the colon. A missing final ']' gives the generic message, while bracket
// errors inside the list get their own messages.
TEST(RedactionStrategy, RejectsWithExactMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"BY_KEYS[a]", "Invalid redaction strategy: BY_KEYS[a]"},
      {"by_keys[(a,(b))]", "Nested tuples not supported in by_keys"},
      {"by_keys[((a)]", "Nested tuples not supported in by_keys"},
      {"by_keys[a)]", "Unexpected ')' in by_keys"},
      {"by_keys[())]", "Unexpected ')' in by_keys"},
      {"by_keys[(a))]", "Unexpected ')' in by_keys"},
      {"by_keys[(a,b]", "Unclosed '(' in by_keys"},
      {"by_keys[(a]", "Unclosed '(' in by_keys"},
      {"by_keys[(a,b)", "Invalid redaction strategy: by_keys[(a,b)"},
      {"by_keys", "Invalid redaction strategy: by_keys"},
      {"by_keys[a", "Invalid redaction strategy: by_keys[a"},
      {"by_nmer", "Invalid redaction strategy: by_nmer"},
      {"by_values[]", "Invalid redaction strategy: by_values[]"},
      {"  by_nmer  ", "Invalid redaction strategy: by_nmer"},
      {"", "Invalid redaction strategy: "},
      {" \t ", "Invalid redaction strategy: "},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_redaction_strategy(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
}

// debug() names the variant in CamelCase and lists each group's keys as quoted strings. display()
// writes the lower-case text form: single-key groups appear bare and multi-key groups appear in
// parentheses.
TEST(RedactionStrategy, DebugAndDisplayForms) {
  EXPECT_EQ(RedactionStrategy().debug(), "ByNmers");
  EXPECT_EQ(RedactionStrategy::by_values().debug(), "ByValues");
  EXPECT_EQ(parse_redaction_strategy("by_keys[(a,b),c]")->debug(),
            "ByKeys([KeyGroup { keys: [\"a\", \"b\"] }, KeyGroup { keys: [\"c\"] }])");
  EXPECT_EQ(parse_redaction_strategy("by_keys[]")->debug(), "ByKeys([])");
  // Quotes inside a key are backslash-escaped in the debug form: the key say "hi" appears as \"say
  // \\\"hi\\\"\" inside the list.
  EXPECT_EQ(keys({{"say \"hi\""}}).debug(), "ByKeys([KeyGroup { keys: [\"say \\\"hi\\\"\"] }])");

  EXPECT_EQ(RedactionStrategy().display(), "by_nmers");
  EXPECT_EQ(RedactionStrategy::by_values().display(), "by_values");
  EXPECT_EQ(keys({}).display(), "by_keys[]");
  const auto strategy = keys({{"a", "b"}, {"c"}, {"d e"}});
  EXPECT_EQ(strategy.display(), "by_keys[(a,b),c,d e]");
  // The display text "by_keys[(a,b),c,d e]" parses back to the same three groups, including the
  // key that holds a space.
  EXPECT_EQ(parse_redaction_strategy(strategy.display()), strategy);
}

}  // namespace
}  // namespace dodidod::streaming_core::config
