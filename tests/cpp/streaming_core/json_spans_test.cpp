#include "streaming_core/obo/json_spans.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace dodidod::streaming_core::obo {
namespace {

using Index = JsonSpans::Index;

constexpr std::size_t kUnlimited = 1u << 30;

// A name as a JSON string, sometimes with its letters escaped, so that names
// written apart can read alike.
std::string written_name(const std::string& name, std::mt19937& rng) {
  std::string out = "\"";
  for (const char c : name) {
    if (rng() % 4 == 0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Objects whose members draw their names from `distinct` names: the text,
// and for each member in the order written whether a later member of its
// object has the same name, and whether any other has. Members hold numbers
// or, now and then, an object of the same kind or an array of them.
struct Generated {
  std::string text;
  std::vector<bool> shadowed;
  std::vector<bool> repeated;
};

// With `runs`, a name often comes again at once.
void generate_object(std::size_t members, std::size_t distinct, int depth, std::mt19937& rng, Generated& out,
                     bool runs = false) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < members; ++i)
    names.push_back(runs && i > 0 && rng() % 2 == 0 ? names.back() : fmt::format("n{}", rng() % distinct));
  // Whether a later member has the same name: looked up from the back.
  std::vector<bool> later(members);
  std::set<std::string> seen;
  for (std::size_t i = members; i-- > 0;) later[i] = !seen.insert(names[i]).second;
  std::map<std::string, std::size_t> count;
  for (const auto& name : names) ++count[name];
  out.text += "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i) out.text += rng() % 3 == 0 ? " , " : ",";
    out.text += written_name(names[i], rng) + ":";
    out.shadowed.push_back(later[i]);
    out.repeated.push_back(count[names[i]] > 1);
    if (depth > 0 && rng() % 8 == 0) {
      generate_object(1 + rng() % 20, 1 + rng() % 8, depth - 1, rng, out);
    } else if (depth > 0 && rng() % 12 == 0) {
      out.text += "[";
      for (std::size_t k = rng() % 4; k-- > 0;) {
        generate_object(1 + rng() % 20, 1 + rng() % 8, depth - 1, rng, out);
        out.text += k ? "," : "";
      }
      out.text += "]";
    } else {
      out.text += std::to_string(rng() % 100);
    }
  }
  out.text += "}";
}

// The members of the parsed text, in the order written.
std::vector<Index> members_of(const JsonSpans& spans) {
  std::vector<Index> out;
  for (Index n = 0; n < spans.node(JsonSpans::root()).next; ++n)
    if (spans.node(n).member()) out.push_back(n);
  return out;
}

// Flagged as the text is read, or afterwards on asking.
TEST(JsonSpans, MembersRepeatedLaterAreFlaggedWhateverTheObjectsSize) {
  // A few names, more than a list holds, and more than a table holds; names
  // at random, and names that often come again at once.
  const struct {
    std::size_t members;
    std::size_t distinct;
    bool runs = false;
  } sizes[] = {{2, 1},       {12, 5},           {16, 16},    {40, 17},       {5000, 900},
               {300'000, 290'000}, {100'000, 3}, {40, 17, true}, {5000, 900, true}};
  for (const auto names : {JsonSpans::Names::Flagged, JsonSpans::Names::Later}) {
    std::mt19937 rng(7);
    for (const auto& size : sizes) {
      Generated g;
      generate_object(size.members, size.distinct, 3, rng, g, size.runs);
      auto spans = JsonSpans::parse(g.text, kUnlimited, 64, false, names);
      ASSERT_TRUE(spans) << spans.error();
      EXPECT_EQ(spans->names_flagged(), names == JsonSpans::Names::Flagged);
      spans->flag_names();
      const std::vector<Index> members = members_of(*spans);
      ASSERT_EQ(members.size(), g.shadowed.size());
      std::size_t flagged = 0;
      for (std::size_t i = 0; i < members.size(); ++i) {
        ASSERT_EQ(spans->shadowed(members[i]), g.shadowed[i]) << size.members << " member " << i;
        ASSERT_EQ(spans->name_repeated(members[i]), g.repeated[i]) << size.members << " member " << i;
        flagged += g.shadowed[i];
      }
      EXPECT_EQ(spans->shadowed_count(), flagged);
    }
  }
}

// Objects of one member each, one inside the next, as deep nests are
// written: names short and long, plain, escaped, faulty or with a "!", whitespace
// anywhere between the tokens, sometimes an array or a second member on the
// way; `inner` innermost.
std::string nest(std::size_t levels, const std::string& inner, std::mt19937& rng) {
  const std::string names[] = {"\"a\"", "\"\"", "\"n!x\"", "\"abcdefg\"", "\"abcdefgh\"", "\"\\u0061\"", "\"\xC3\xA9\"",
                               "\"x\\q\"", "\"x\ty\""};
  const std::string spaces[] = {"", "", "", " ", "\n\t", "\r "};
  const auto ws = [&] { return spaces[rng() % std::size(spaces)]; };
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    if (rng() % 8 == 0) {
      open += "[" + ws();
      close = ws() + "]" + close;
    }
    open += "{" + ws() + names[rng() % std::size(names)] + ws() + ":" + ws();
    close = ws() + (rng() % 8 == 0 ? ",\"b\":1" : "") + "}" + close;
  }
  return open + inner + close;
}

// A reading of the values only accepts and refuses what the whole reading
// does, and keeps exactly its scalar and string values of the size asked,
// in the order written: generated texts, some with deep nests, some cut
// short or with a byte changed.
TEST(JsonSpans, AReadingOfTheValuesAgreesWithTheWholeReading) {
  std::mt19937 rng(11);
  const std::string values[] = {"\"a long enough string\"", "\"esc\\naped \\u00e9\"", "123456789012", "-1.5e3",
                                "true", "null", "[]", "{}", "\"\""};
  for (int round = 0; round < 2000; ++round) {
    Generated g;
    generate_object(1 + rng() % 12, 1 + rng() % 6, 3, rng, g);
    std::string text = g.text;
    // Numbers become other values now and then.
    for (std::size_t at = text.find(':'); at != std::string::npos; at = text.find(':', at + 1)) {
      if (rng() % 3 != 0 || at + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at + 1]))) continue;
      std::size_t end = at + 1;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      const std::string& value = values[rng() % std::size(values)];
      // Deep enough, at times, to pass the limit of 4 levels.
      text.replace(at + 1, end - at - 1, rng() % 3 == 0 ? nest(rng() % 5, value, rng) : value);
    }
    if (rng() % 4 == 0) text.resize(rng() % text.size());
    if (rng() % 4 == 0 && !text.empty()) text[rng() % text.size()] = "{}[],:\"x1 \\"[rng() % 12];
    const std::size_t shortest = rng() % 16;
    SCOPED_TRACE(::testing::Message() << "text " << text << ", shortest " << shortest);
    const auto whole = JsonSpans::parse(text, kUnlimited, 4, true);
    const auto kept = JsonSpans::parse_values(text, kUnlimited, 4, true, shortest);
    ASSERT_EQ(whole.has_value(), kept.has_value());
    if (!whole) {
      EXPECT_EQ(whole.error(), kept.error());
      continue;
    }
    std::vector<std::string> want, got;
    for (Index n = 0; n < whole->node_count(); ++n) {
      const auto& x = whole->node(n);
      if (x.kind() == JsonSpans::Kind::Array || x.kind() == JsonSpans::Kind::Object) continue;
      if (x.end - x.begin < shortest) continue;
      want.push_back(fmt::format("{} {} {} {}", x.begin, x.end, static_cast<int>(x.kind()), x.escaped()));
    }
    for (Index n = 0; n < kept->node_count(); ++n) {
      const auto& x = kept->node(n);
      got.push_back(fmt::format("{} {} {} {}", x.begin, x.end, static_cast<int>(x.kind()), x.escaped()));
      EXPECT_EQ(x.next, n + 1);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(kept->escaped_strings(), whole->escaped_strings());
    EXPECT_EQ(kept->exclaims(), whole->exclaims());
  }
}

TEST(JsonSpans, NamesAreFoundWhereWrittenAndRead) {
  const std::string text = R"({"plain": 1, "w\u0069th \"quote\"" :[2], "": {"x": "y"}})";
  auto spans = JsonSpans::parse(text, kUnlimited, 8);
  ASSERT_TRUE(spans) << spans.error();
  const std::vector<Index> members = members_of(*spans);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(spans->raw_key(members[0]), "plain");
  EXPECT_EQ(spans->raw_key(members[1]), R"(w\u0069th \"quote\")");
  EXPECT_EQ(spans->key(members[1]), "with \"quote\"");
  EXPECT_EQ(spans->raw_key(members[2]), "");
  EXPECT_EQ(spans->key(members[3]), "x");
  EXPECT_EQ(text[spans->key_begin(members[1]) - 1], '"');
  EXPECT_EQ(text[spans->key_end(members[1])], '"');
}

// Whether any name holds a dot, as written or escaped, at any place in a
// name short or long, in an object or one inside it; dots in values do not
// count. Read as the text is read and when the names are flagged later.
TEST(JsonSpans, NamesHoldingADotAreNoted) {
  std::mt19937 rng(5);
  std::size_t dotted = 0;
  for (int round = 0; round < 3000; ++round) {
    bool want = false;
    std::string text = "{";
    for (std::size_t n = 1 + rng() % 2; n > 0; --n) {
      std::string name;
      for (std::size_t size = rng() % 14; size > 0; --size) name += "ab"[rng() % 2];
      if (!name.empty() && rng() % 4 == 0) name[rng() % name.size()] = '.';
      want = want || name.find('.') != std::string::npos;
      const char* const values[] = {":{\"x\":1.5}", ":\"a.b\"", ":1"};
      text += written_name(name, rng) + values[rng() % 3] + (n > 1 ? "," : "");
    }
    text += "}";
    dotted += want;
    for (const auto names : {JsonSpans::Names::Flagged, JsonSpans::Names::Later}) {
      auto spans = JsonSpans::parse(text, kUnlimited, 8, false, names);
      ASSERT_TRUE(spans) << spans.error();
      spans->flag_names();
      EXPECT_EQ(spans->dotted_names(), want) << text;
    }
  }
  EXPECT_GT(dotted, 500u);
  EXPECT_LT(dotted, 2500u);
}

TEST(JsonSpans, LoneSurrogatesAreReadOnlyWhenAsked) {
  const std::string text = R"({"\ud800": "a \udc00 b", "\ud800": 1, "\ud801": 2})";
  EXPECT_FALSE(JsonSpans::parse(text, kUnlimited, 8));
  auto spans = JsonSpans::parse(text, kUnlimited, 8, true);
  ASSERT_TRUE(spans) << spans.error();
  const std::vector<Index> members = members_of(*spans);
  // The code point is kept, so names that differ in one stay apart.
  EXPECT_EQ(spans->key(members[0]), "\xED\xA0\x80");
  EXPECT_EQ(spans->string_value(members[0]), "a \xED\xB0\x80 b");
  EXPECT_TRUE(spans->shadowed(members[0]));
  EXPECT_FALSE(spans->shadowed(members[1]));
  EXPECT_FALSE(spans->shadowed(members[2]));
}

}  // namespace
}  // namespace dodidod::streaming_core::obo
