#include "streaming_core/obo/json_spans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
// A generated object whose members hold all kinds of values, with `nests`
// some of them in deep nests (deep enough, at times, to pass a limit of 4
// levels, with faulty names now and then).
std::string generated_values(std::mt19937& rng, bool nests = true) {
  const std::string values[] = {"\"a long enough string\"", "\"esc\\naped \\u00e9\"", "123456789012", "-1.5e3",
                                "true", "null", "[]", "{}", "\"\"",
                                // Runs of arrays opening one another, and objects of one short string.
                                "[[ [\n[\"in\"] ],[[[1]]] ]]", "[[[[]]],[[\"x\",[[\"a long enough string\"]]]]]",
                                "[{\"a\":\"x\"},{\"a\":\"x!y\"} ,{\"b\":\"\\u0041\"},{\"c\":\"\xC3\xA9\"},{\"d\":\"\"}]",
                                "[{\"a\":\"ab\"},{\"a\":\"a long enough string\"},{\"a\":\"\\t\"}]"};
  Generated g;
  generate_object(1 + rng() % 12, 1 + rng() % 6, 3, rng, g);
  std::string text = g.text;
  // Numbers become other values now and then.
  for (std::size_t at = text.find(':'); at != std::string::npos; at = text.find(':', at + 1)) {
    if (rng() % 3 != 0 || at + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at + 1]))) continue;
    std::size_t end = at + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    const std::string& value = values[rng() % std::size(values)];
    text.replace(at + 1, end - at - 1, nests && rng() % 3 == 0 ? nest(rng() % 5, value, rng) : value);
  }
  return text;
}

// Cut short, or a byte changed, now and then.
void spoil(std::string& text, std::mt19937& rng) {
  if (rng() % 4 == 0) text.resize(rng() % text.size());
  if (rng() % 4 == 0 && !text.empty()) text[rng() % text.size()] = "{}[],:\"x1 \\"[rng() % 12];
}

// The scalar and string values of a whole reading written in at least
// `shortest` bytes, as "begin end kind escaped", `offset` added to places.
void list_values(const JsonSpans& t, std::size_t offset, std::size_t shortest, std::vector<std::string>& out) {
  for (Index n = 0; n < t.node_count(); ++n) {
    const auto& x = t.node(n);
    if (x.kind() == JsonSpans::Kind::Array || x.kind() == JsonSpans::Kind::Object) continue;
    if (x.end - x.begin < shortest) continue;
    out.push_back(
        fmt::format("{} {} {} {}", offset + x.begin, offset + x.end, static_cast<int>(x.kind()), x.escaped()));
  }
}

// The reading of the values of `text` accepts and refuses it as the whole
// reading does, with the same error, and keeps exactly the whole reading's
// scalar and string values of the size asked, each its own `next`.
void expect_values_agree(const std::string& text, std::size_t nesting, std::size_t shortest) {
  const auto whole = JsonSpans::parse(text, kUnlimited, nesting, true);
  const auto kept = JsonSpans::parse_values(text, kUnlimited, nesting, true, shortest);
  ASSERT_EQ(whole.has_value(), kept.has_value());
  if (!whole) {
    EXPECT_EQ(whole.error(), kept.error());
    return;
  }
  std::vector<std::string> want, got;
  list_values(*whole, 0, shortest, want);
  list_values(*kept, 0, 0, got);
  for (Index n = 0; n < kept->node_count(); ++n) EXPECT_EQ(kept->node(n).next, n + 1);
  EXPECT_EQ(got, want);
  EXPECT_EQ(kept->escaped_strings(), whole->escaped_strings());
  EXPECT_EQ(kept->exclaims(), whole->exclaims());
  EXPECT_EQ(kept->word_escapes(), whole->word_escapes());
}

TEST(JsonSpans, AReadingOfTheValuesAgreesWithTheWholeReading) {
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string text = generated_values(rng);
    spoil(text, rng);
    const std::size_t shortest = rng() % 16;
    SCOPED_TRACE(::testing::Message() << "text " << text << ", shortest " << shortest);
    expect_values_agree(text, 4, shortest);
  }
}

// The most members an object of the tree has.
std::size_t most_members(const JsonSpans& t) {
  std::size_t most = 0;
  for (Index n = 0; n < t.node_count(); ++n) {
    if (t.node(n).kind() != JsonSpans::Kind::Object) continue;
    std::size_t members = 0;
    for (Index c = n + 1; c < t.node(n).next; c = t.node(c).next) ++members;
    most = std::max(most, members);
  }
  return most;
}

// A reading of the values that stops where an object gives a name twice
// (escapes decoded), or has more than 1,024 names, stops exactly where the
// whole reading flags a member shadowed or finds such an object: objects
// of few and of many members, names written with and
// without escapes, nests of objects of one member, small values the
// reading takes in loops of its own; some texts cut short or with a byte
// changed. Where it reads to the end it keeps what parse_values() keeps.
TEST(JsonSpans, AReadingOfTheValuesFindsTheNamesGivenTwice) {
  std::mt19937 rng(29);
  std::size_t repeated = 0, unique = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    switch (round % 4) {
      case 3: {
        // Many names, each once, some written with escapes; half the time
        // one of them comes again, anywhere.
        const std::size_t members = 1 + rng() % (rng() % 2 ? 20 : 3000);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < members; ++i) names.push_back(fmt::format("u{}", i));
        if (members > 1 && rng() % 2) names[rng() % members] = names[rng() % members];
        text = "{";
        for (std::size_t i = 0; i < members; ++i)
          text += (i ? "," : "") + written_name(names[i], rng) + ":" + (i % 7 == 0 ? "{\"a\":[1,\"b\"]}" : "2");
        text += "}";
        break;
      }
      case 0: {
        Generated g;
        const std::size_t members = rng() % 4 == 0 ? 40 + rng() % 400 : 1 + rng() % 12;
        generate_object(members, rng() % 2 ? members : 1 + rng() % members, 3, rng, g);
        text = g.text;
        break;
      }
      case 1: text = generated_values(rng); break;
      default: text = "[" + nest(1 + rng() % 40, "1", rng) + "," + generated_values(rng, false) + "]";
    }
    if (round % 5 == 0) spoil(text, rng);
    const std::size_t shortest = rng() % 16;
    SCOPED_TRACE(::testing::Message() << "text " << text << ", shortest " << shortest);
    auto whole = JsonSpans::parse(text, kUnlimited, 64, true);
    const auto read = JsonSpans::parse_values_unless_repeated(text, kUnlimited, 64, true, shortest);
    if (!read) {
      // Refused before any name came twice: as the whole reading refuses it.
      ASSERT_FALSE(whole);
      EXPECT_EQ(read.error(), whole.error());
      continue;
    }
    if (!*read) {
      // Stopped at a name given twice or a large object: the whole reading
      // flags one or finds one, or refuses the text past it.
      if (whole) {
        whole->flag_names();
        EXPECT_TRUE(whole->shadowed_count() != 0 || most_members(*whole) > 1024);
      }
      ++repeated;
      continue;
    }
    ASSERT_TRUE(whole) << whole.error();
    whole->flag_names();
    EXPECT_EQ(whole->shadowed_count(), 0u);
    EXPECT_LE(most_members(*whole), 1024u);
    ++unique;
    std::vector<std::string> want, got;
    list_values(*whole, 0, shortest, want);
    list_values(**read, 0, 0, got);
    EXPECT_EQ(got, want);
  }
  // Both ways are met often.
  EXPECT_GT(repeated, 500u);
  EXPECT_GT(unique, 400u);
}

// Runs of tiny values, which the reading of values takes in a loop of its
// own, are accepted and refused as the whole reading does, up to the
// nesting limit and the length of the values kept.
TEST(JsonSpans, TinyValuesAreReadAsTheWholeReadingReadsThem) {
  const std::string texts[] = {
      R"([[[1,{"a":1,"b":2}]]])", R"([[[[1,{"a":1}]]]])", R"([[[[{"a":1},1]]]])", R"([1,{"a":1},{"b":2}])",
      R"({"a":1,"b":01})", R"({"a":1,"b":1.5,"c":-0})", R"({"a":1,"b":-})", R"({"a":1,"b":tru})",
      R"({"a":1 ,"b":null, "c":false ])", R"({"a":1,"b":true}x)", R"([1,2,{"a":1,"b":2}],)",
      R"([{"a":1},{"a":1,"b":[1,2,-3]},{"a":"a long string"}])", R"({"a":12345,"bb":123456,"c":-1e5})",
      R"([0,-0,10,true,false,null,{}])", R"({"a":1,"a"":2,"abcdefghij":3,"é":4})", R"([{"a":1}{"b":2}])",
      R"([{"a":"x"},{"a":"yy"},{"a":"a long string"}])", R"({"a":"x","b":"!","c":"é","d":"x\u0041"})",
      R"([{"a":"x"},{"a":"y)", R"([{"a":"x"},{"a":"y"x}])", R"([{"a":"x"} {"a":"y"}])", R"({"a":"x","b":"	"})",
      R"([[[[["x"]]]],[[[ ]]], [ [ [1] ] ]])", R"([[[[[[1]]]]]])", R"([[[[1]]],[[[[2]]]]])", R"([[[[)"};
  for (const std::string& text : texts) {
    for (const std::size_t nesting : {3, 4, 512}) {
      for (const std::size_t shortest : {0, 2, 5, 7}) {
        SCOPED_TRACE(::testing::Message() << text << ", nesting " << nesting << ", shortest " << shortest);
        expect_values_agree(text, nesting, shortest);
      }
    }
  }
}

// A long string: plain, or with escapes, multi-byte characters and a "!"
// anywhere in it (a cut between blocks may fall inside any of them).
std::string long_string(std::size_t size, std::mt19937& rng) {
  const std::string pieces[] = {"abcdefgh", "x", " ", "\\n", "\\u00e9", "\\ud83d\\ude00",
                                "\xC3\xA9", "\xF0\x9F\x98\x80", "!"};
  std::string out = "\"";
  const bool plain = rng() % 2 == 0;
  while (out.size() < size) out += plain ? pieces[0] : pieces[rng() % std::size(pieces)];
  return out + "\"";
}

// A large text of the kinds of values the reading meets, spread so that the
// blocks' ends fall in every kind of token: an array of generated objects,
// with long strings (past the few bytes the reader copies at a block's end,
// and past whole blocks), long numbers and long runs of white space between
// them.
std::string large_text(std::size_t size, std::mt19937& rng) {
  std::string text = "[";
  while (text.size() < size) {
    if (text.size() > 1) text += ",";
    switch (rng() % 16) {
      case 0: text += long_string(std::size_t{1} << (8 + rng() % 11), rng); break;
      case 1: text += std::string(1 + rng() % 9000, rng() % 2 ? ' ' : '\n') + "1"; break;
      case 2: text += "-" + std::string(1 + rng() % 6000, '7') + ".5e+3"; break;
      case 4: text += "true,null , false,12,-3,0,[0,-0 ,7],{\"t\":true,\"n\":null}"; break;
      case 5: {
        // Arrays opening one another, closed in one run.
        const std::size_t levels = 1 + rng() % 400;
        for (std::size_t i = 0; i < levels; ++i) text += std::string(rng() % 4 == 0 ? 1 : 0, ' ') + "[";
        text += rng() % 2 ? "\"in\"" : "";
        for (std::size_t i = 0; i < levels; ++i) text += std::string(rng() % 4 == 0 ? 1 : 0, '\n') + "]";
        break;
      }
      case 6: {
        // Objects of one short string each: plain, with a "!", an escape or
        // a character of several bytes now and then.
        const std::string strings[] = {"x", "ab", "x!", "\\u0041", "\xC3\xA9", "", "a long enough string"};
        text += "[";
        for (std::size_t i = 1 + rng() % 2000; i > 0; --i)
          text += fmt::format("{{\"a\":\"{}\"}}{}", strings[rng() % std::size(strings)], i > 1 ? "," : "");
        text += "]";
        break;
      }
      case 3: {
        // A nest of plain names, closed in one run of brackets.
        const std::size_t levels = 1 + rng() % 300;
        for (std::size_t i = 0; i < levels; ++i) text += i % 7 == 6 ? "[" : "{\"ab\":";
        text += "\"in\"";
        for (std::size_t i = levels; i-- > 0;) text += std::string(rng() % 3, ' ') + (i % 7 == 6 ? "]" : "}");
        break;
      }
      default: text += generated_values(rng, false);
    }
  }
  return text + (rng() % 4 == 0 ? "]  \n" : "]");
}

// The values of a large text read in blocks, where they lie, are those of
// the whole reading at the same places: generated texts cut into blocks of
// random sizes (the reading in blocks takes blocks of 64 KiB and more),
// some texts cut short or with a byte changed, which it must refuse.
TEST(JsonSpans, AReadingInBlocksAgreesWithTheWholeReading) {
  std::mt19937 rng(17);
  std::size_t read_in_blocks = 0;
  for (int round = 0; round < 300; ++round) {
    // Now and then a text of one long number or string alone.
    const bool scalar = rng() % 16 == 0;
    std::string text = scalar ? (rng() % 2 ? "-" + std::string(70'000 + rng() % 200'000, '7') + ".5"
                                           : long_string(70'000 + rng() % 200'000, rng))
                              : large_text(100'000 + rng() % 400'000, rng);
    spoil(text, rng);
    const std::size_t shortest = rng() % 24;
    const std::size_t max_nesting = rng() % 4 == 0 ? 4 : 512;
    std::vector<std::string_view> blocks;
    // Blocks end at random, or in or just past a token of some kind: a
    // long number, a string, an escape, a character of several bytes, a
    // bracket, white space.
    const std::string_view within[] = {"77", "\"", "\\", "\xC3", "\xF0\x9F", "]", "}", "  ", ","};
    for (std::size_t at = 0; at < text.size();) {
      std::size_t size = rng() % 8 == 0 ? 65'536 : 65'536 + (rng() % 3 == 0 ? rng() % 64 : rng() % 150'000);
      if (rng() % 2 == 0) {
        const std::string_view token = within[rng() % std::size(within)];
        std::size_t found = text.find(token, at + size);
        // Anywhere in a long number, also far from where it begins.
        if (token == "77" && found != std::string::npos) found += rng() % (text.find('.', found) - found);
        if (found != std::string::npos) size = found + rng() % 2 - at;
      }
      blocks.push_back(std::string_view(text).substr(at, size));
      at += blocks.back().size();
      // An empty block now and then: it takes no part.
      if (rng() % 10 == 0) blocks.push_back({});
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << ", " << text.size() << " bytes in " << blocks.size()
                                      << " blocks, shortest " << shortest);
    const auto whole = JsonSpans::parse(text, kUnlimited, max_nesting, true);
    std::size_t runs_seen = 0;
    // Told of each run, with whether a string of it may hold a "!".
    const auto seen = [&](const JsonSpans& run, std::size_t, bool may_exclaim) {
      ++runs_seen;
      for (Index n = 0; n < run.node_count(); ++n) {
        if (run.node(n).kind() != JsonSpans::Kind::String || may_exclaim) continue;
        EXPECT_TRUE(!run.node(n).escaped() && run.raw(n).find('!') == std::string_view::npos);
      }
      return true;
    };
    const auto kept = JsonSpans::parse_values_in(blocks, kUnlimited, max_nesting, true, shortest, seen);
    if (!whole) {
      EXPECT_FALSE(kept.has_value()) << whole.error();
      continue;
    }
    // A value alone that ends with a block may go on past it: it is left
    // to the whole reading.
    if (scalar && !kept) continue;
    ASSERT_TRUE(kept.has_value());
    ++read_in_blocks;
    std::vector<std::string> want, got;
    list_values(*whole, 0, shortest, want);
    ASSERT_EQ(kept->runs.size(), kept->offsets.size());
    EXPECT_EQ(runs_seen, kept->runs.size());
    for (std::size_t r = 0; r < kept->runs.size(); ++r) {
      const JsonSpans& run = kept->runs[r];
      for (Index n = 0; n < run.node_count(); ++n) {
        EXPECT_EQ(run.node(n).next, n + 1);
        // Each value's bytes are where the whole reading has them.
        ASSERT_EQ(run.raw(n), whole->text().substr(kept->offsets[r] + run.node(n).begin,
                                                   run.node(n).end - run.node(n).begin));
      }
      list_values(run, kept->offsets[r], 0, got);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(kept->escaped_strings, whole->escaped_strings());
    EXPECT_EQ(kept->word_escapes, whole->word_escapes());
    // Every "!" of a text that parses stands in a string or a name.
    EXPECT_EQ(kept->exclaims, text.find('!') != std::string::npos);
    // Runs refused are not kept; the rest is the same.
    if (round % 4 == 0) {
      const auto none = JsonSpans::parse_values_in(blocks, kUnlimited, max_nesting, true, shortest,
                                                   [](const JsonSpans&, std::size_t, bool) { return false; });
      ASSERT_TRUE(none.has_value());
      EXPECT_TRUE(none->runs.empty());
      EXPECT_EQ(none->escaped_strings, kept->escaped_strings);
      EXPECT_EQ(none->exclaims, kept->exclaims);
    }
  }
  // Most texts parse: the test proves nothing if none were read.
  EXPECT_GT(read_in_blocks, 100u);
}

// A JSON string read a byte at a time, apart from the reader: where it ends
// (past its closing quote), and whether it holds an escape or a "!";
// nothing when it is faulty (a control byte, a bad escape, a lone
// surrogate, bytes that are not UTF-8, no closing quote).
struct StringRead {
  std::size_t end;
  bool escaped;
  bool bang;
  bool word_escape;  // a \u escape stands for an ASCII letter or digit, "!" or "-"
};

// The length of the UTF-8 character at `at`, or 0 where none begins.
std::size_t utf8_char(std::string_view t, std::size_t at) {
  const auto byte = [&](std::size_t i) { return at + i < t.size() ? static_cast<unsigned char>(t[at + i]) : 0u; };
  const auto follows = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
    return byte(i) >= low && byte(i) <= high;
  };
  const unsigned c = byte(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return follows(1) ? 2 : 0;
  if (c == 0xE0) return follows(1, 0xA0) && follows(2) ? 3 : 0;
  if (c == 0xED) return follows(1, 0x80, 0x9F) && follows(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return follows(1) && follows(2) ? 3 : 0;
  if (c == 0xF0) return follows(1, 0x90) && follows(2) && follows(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return follows(1) && follows(2) && follows(3) ? 4 : 0;
  if (c == 0xF4) return follows(1, 0x80, 0x8F) && follows(2) && follows(3) ? 4 : 0;
  return 0;
}

std::optional<StringRead> read_string_bytewise(std::string_view t, std::size_t start) {
  const auto hex4 = [&](std::size_t at) -> long {
    if (at + 4 > t.size()) return -1;
    long v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = t[at + i];
      const std::size_t d = std::string_view("0123456789abcdef").find(static_cast<char>(std::tolower(c)));
      if (d == std::string_view::npos) return -1;
      v = v * 16 + static_cast<long>(d);
    }
    return v;
  };
  StringRead r{0, false, false, false};
  for (std::size_t p = start + 1; p < t.size();) {
    const auto c = static_cast<unsigned char>(t[p]);
    if (c == '"') {
      r.end = p + 1;
      return r;
    }
    if (c < 0x20) return std::nullopt;
    r.bang = r.bang || c == '!';
    if (c != '\\') {
      const std::size_t size = utf8_char(t, p);
      if (size == 0) return std::nullopt;
      p += size;
      continue;
    }
    r.escaped = true;
    if (p + 1 >= t.size()) return std::nullopt;
    if (std::string_view("\"\\/bfnrt").find(t[p + 1]) != std::string_view::npos) {
      p += 2;
      continue;
    }
    const long cp = t[p + 1] == 'u' ? hex4(p + 2) : -1;
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return std::nullopt;
    r.word_escape = r.word_escape || (cp < 0x80 && (std::isalnum(static_cast<int>(cp)) || cp == '!' || cp == '-'));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const long low = t.substr(p + 6, 2) == "\\u" ? hex4(p + 8) : -1;
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      p += 6;
    }
    p += 6;
  }
  return std::nullopt;
}

// Strings, which the reader reads 16 bytes at a time from their first
// byte, read as a reading a byte at a time reads them: each kind of byte
// that ends a plain run or makes a string faulty, at every place from the
// first byte to past the second load; plain strings of every length (the
// closing quote at every place); the string at any alignment, also at the
// very end of the text, where no load of 16 bytes fits; and at a block's
// end, read where the blocks lie.
TEST(JsonSpans, StringsAreReadAsAReadingAByteAtATimeReadsThem) {
  const std::string_view pieces[] = {"", "!", "\\\"", "\\\\", "\\n", "\\/", "\\u00e9", "\\ud83d\\ude00",
                                     "\\u0021", "\\u002D", "\\u007e", "\\u007f", "\\u001f", "\\u0020", "\\u003c", "\\u0061", "\\u0039",
                                     "\\ud800", "\\udc00", "\\ud800\\u0041", "\\q", "\\u12g4", "\\", "\x01",
                                     "\x1f", "\t", "\x7f", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x82\xAC", "\xFF",
                                     "\xC3"
                                     "a",
                                     "\xA9", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"};
  std::mt19937 rng(23);
  std::size_t valid = 0, cases = 0;
  for (const std::string_view piece : pieces) {
    for (std::size_t offset = 0; offset <= 40; ++offset) {
      for (int draw = 0; draw < 4; ++draw) {
        std::string content;
        for (std::size_t i = 0; i < offset; ++i) content += static_cast<char>('a' + rng() % 26);
        content += piece;
        for (std::size_t i = draw % 2 == 0 ? 0 : rng() % 24; i > 0; --i) content += static_cast<char>('a' + rng() % 26);
        const std::string pad(rng() % 16, ' ');
        const std::string text = "[" + pad + "\"" + content + "\"" + std::string(draw < 2 ? 0 : rng() % 20, ' ') + "]";
        const std::size_t start = 1 + pad.size();
        const std::optional<StringRead> want = read_string_bytewise(text, start);
        const bool parses = want && text.find_first_not_of(' ', want->end) == text.size() - 1;
        valid += parses;
        ++cases;
        SCOPED_TRACE(::testing::Message() << "piece " << fmt::format("{:?}", piece) << " at " << offset << ", text "
                                          << fmt::format("{:?}", text));
        const auto whole = JsonSpans::parse(text, kUnlimited, 8);
        const auto values = JsonSpans::parse_values(text, kUnlimited, 8, false, 0);
        ASSERT_EQ(whole.has_value(), parses);
        ASSERT_EQ(values.has_value(), parses);
        if (!parses) continue;
        for (const auto& [tree, node] : {std::pair{&*whole, Index{1}}, std::pair{&*values, Index{0}}}) {
          ASSERT_EQ(tree->node_count(), node + 1);
          EXPECT_EQ(tree->node(node).begin, start);
          EXPECT_EQ(tree->node(node).end, want->end);
          EXPECT_EQ(tree->node(node).escaped(), want->escaped);
          EXPECT_EQ(tree->escaped_strings(), want->escaped);
          EXPECT_EQ(tree->exclaims(), want->bang);
          EXPECT_EQ(tree->word_escapes(), want->word_escape);
        }
        if (cases % 8 != 0) continue;
        // After a long run of white space, read in two blocks that part
        // anywhere near the string.
        const std::string spaced = "[" + std::string(70'000, ' ') + text.substr(1);
        const std::size_t cut = std::min(spaced.size() - 1, 70'000 + rng() % 80);
        const std::vector<std::string_view> blocks = {std::string_view(spaced).substr(0, cut),
                                                      std::string_view(spaced).substr(cut)};
        const auto kept = JsonSpans::parse_values_in(blocks, kUnlimited, 8, false, 0);
        ASSERT_TRUE(kept.has_value());
        ASSERT_EQ(kept->runs.size(), 1u);
        const JsonSpans& run = kept->runs[0];
        ASSERT_EQ(run.node_count(), 1u);
        EXPECT_EQ(kept->offsets[0] + run.node(0).begin, 70'000 + start);
        EXPECT_EQ(kept->offsets[0] + run.node(0).end, 70'000 + want->end);
        EXPECT_EQ(run.node(0).escaped(), want->escaped);
        EXPECT_EQ(kept->escaped_strings, want->escaped);
        EXPECT_EQ(kept->exclaims, want->bang);
        EXPECT_EQ(kept->word_escapes, want->word_escape);
      }
    }
  }
  // Both ways are met often.
  EXPECT_GT(valid, cases / 3);
  EXPECT_LT(valid, cases * 2 / 3);
}

// Small blocks are left to the whole reading, as is a text opening with a
// byte order mark.
TEST(JsonSpans, AReadingInBlocksLeavesSomeTextsToTheWholeReading) {
  const std::string text = "[" + std::string(200'000, ' ') + "1]";
  const std::string_view t = text;
  const std::vector<std::string_view> small = {t.substr(0, 1000), t.substr(1000)};
  EXPECT_FALSE(JsonSpans::parse_values_in(small, kUnlimited, 4, true, 0).has_value());
  const std::vector<std::string_view> large = {t.substr(0, 100'000), t.substr(100'000)};
  EXPECT_TRUE(JsonSpans::parse_values_in(large, kUnlimited, 4, true, 0).has_value());
  EXPECT_FALSE(JsonSpans::parse_values_in(large, text.size() - 1, 4, true, 0).has_value());
  const std::string marked = "\xEF\xBB\xBF" + text;
  const std::vector<std::string_view> bom = {std::string_view(marked).substr(0, 100'000),
                                             std::string_view(marked).substr(100'000)};
  EXPECT_FALSE(JsonSpans::parse_values_in(bom, kUnlimited, 4, true, 0).has_value());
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


// A JSON value drawn for the compact sizes: objects whose names repeat
// (written with escapes now and then, so names written apart read alike),
// arrays, strings a writer escapes otherwise than written, integers and
// literals, white space between the tokens.
void compact_sized(std::string& out, int depth, std::mt19937& rng) {
  const auto ws = [&] { return rng() % 3 == 0 ? std::string(1 + rng() % 2, rng() % 2 ? ' ' : '\n') : ""; };
  const unsigned pick = rng() % 10;
  if (depth == 0 || pick < 4) {
    static const char* const kScalars[] = {"true", "null", "0", "-17", "12345", R"("")", R"("ab")",
                                           R"("a\/b\u00e9\n")", R"("\u0041\t\"")", "\"\xC3\xA9\""};
    out += kScalars[rng() % std::size(kScalars)];
    return;
  }
  const bool object = pick >= 7;
  out += object ? "{" : "[";
  for (unsigned n = rng() % 5, i = 0; i < n; ++i) {
    out += ws() + (i ? "," : "") + ws();
    if (object) {
      static const char* const kNames[] = {"a", "b", "ab", ""};
      out += written_name(kNames[rng() % std::size(kNames)], rng) + ws() + ":" + ws();
    }
    compact_sized(out, depth - 1, rng);
  }
  out += ws() + (object ? "}" : "]");
}

// The compact size of every value is the length of what a writer writes
// when it reads the value's text and writes it anew: of a name given twice
// the last member only. With the names flagged as read, and found later.
TEST(JsonSpans, CompactSizesAreThoseOfTheValuesWrittenAnew) {
  std::mt19937 rng(11);
  std::size_t shadowing = 0;
  for (int round = 0; round < 600; ++round) {
    std::string text;
    compact_sized(text, 1 + round % 5, rng);
    for (const auto names : {JsonSpans::Names::Flagged, JsonSpans::Names::Later}) {
      auto spans = JsonSpans::parse(text, kUnlimited, 64, false, names);
      ASSERT_TRUE(spans) << text << ": " << spans.error();
      for (Index n = 0; n < spans->node_count(); ++n) {
        const std::string written = nlohmann::json::parse(spans->raw(n)).dump();
        ASSERT_EQ(spans->compact_size(n), written.size()) << text << " at node " << n << ": " << spans->raw(n);
      }
    }
    shadowing += JsonSpans::parse(text, kUnlimited, 64)->shadowed_count() > 0;
  }
  // Many of the texts give a name twice.
  EXPECT_GT(shadowing, 100u);
}

}  // namespace
}  // namespace dodidod::streaming_core::obo
