#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <tuple>

#include "base_utils/log_capture.hpp"
#include "streaming_core/pipeline/json_extract.hpp"
#include "streaming_core/pipeline/json_processor.hpp"

namespace dodidod::streaming_core::pipeline {
namespace {

namespace log = base_utils::log;
using nlohmann::json;

constexpr std::string_view kTarget = "dodidod::json_processor";

json scan_all(const std::vector<std::string>& blocks, std::uint64_t min_length = 0) {
  JsonProcessor processor(std::nullopt, min_length);
  for (const auto& block : blocks) EXPECT_TRUE(processor.process_chunk(block));
  auto values = std::move(processor).finalize();
  return values.empty() ? json::object() : values.front();
}

TEST(JsonProcessor, PathTable) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"u":{"name":"bob","tags":["a","b"]}})", R"({"u.name":"bob","u.tags.0":"a","u.tags.1":"b"})"},
      {"[[1, 2], [3]]", R"({"0.0":1,"0.1":2,"1.0":3})"},
      {R"({"k":[[1],[2,3]],"after":true})", R"({"k.0.0":1,"k.1.0":2,"k.1.1":3,"after":true})"},
      {R"([{"a":"x"},{"a":"y"}])", R"({"0.a":"x","1.a":"y"})"},
      {R"("hello")", R"({"":"hello"})"},
      {"42", R"({"":42})"},
      {"null", R"({"":null})"},
      {R"({"a.b":"first","a":{"b":"second"}})", R"({"a.b":"second"})"},
      {R"({"k":"old","k":"new"})", R"({"k":"new"})"},
      {R"({"f":-1.5e3,"t":true,"n":null,"big":12345678901234567890})",
       R"({"f":-1500.0,"t":true,"n":null,"big":1.2345678901234567e19})"},
      {R"({"s":"tab\tquote\"slash\/uni\u00e9"})", "{\"s\":\"tab\\tquote\\\"slash/uni\u00e9\"}"},
      {R"({"pair":"\ud83d\ude00"})", R"({"pair":"uu"})"},
      {R"({"bad":"\uZZ12x"})", R"({"bad":"ux"})"},
      {R"({"":{"":"x"}})", R"({".":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_all({c.input}), json::parse(c.expected)) << c.input;
}

TEST(JsonProcessor, LiteralGrammar) {
  const struct {
    const char* literal;
    const char* stored;  // JSON text of the stored value, or nullptr when invalid
  } cases[] = {
      {"true", "true"},     {"false", "false"},   {"null", "null"},       {"-0", "0"},
      {"17", "17"},         {"1.", "1.0"},        {"1.25", "1.25"},       {"-2E-2", "-0.02"},
      {"1e400", "\"1e400\""}, {"-inf", "\"-inf\""}, {"nan", "\"nan\""},   {"1e-400", "0.0"},
      {"tru", nullptr},     {"nul", nullptr},     {"1e", nullptr},        {"-", nullptr},
      {"0x10", nullptr},    {"--1", nullptr},     {"1.2.3", nullptr},     {"falsey", nullptr},
  };
  for (const auto& c : cases) {
    auto& sink = log::capture();
    json got = scan_all({fmt::format("{{\"k\": {}}}", c.literal)});
    if (c.stored) {
      EXPECT_EQ(got, json::object({{"k", json::parse(c.stored)}})) << c.literal;
    } else {
      EXPECT_EQ(got, json::object()) << c.literal;
      // Shown by its length only: a literal is body content.
      EXPECT_TRUE(sink.contains(kTarget, fmt::format("Invalid literal encountered: [{} bytes]",
                                                     std::string_view(c.literal).size())))
          << c.literal;
    }
  }
  // Seventy digits are beyond the integers: a float.
  EXPECT_TRUE(scan_all({"[" + std::string(70, '7') + "]"}).at("0").is_number_float());
}

TEST(JsonProcessor, MinimumLengthIsInclusive) {
  auto& sink = log::capture();
  const std::string s64(64, 'x'), s63(63, 'y');
  EXPECT_EQ(scan_all({R"({"a":")" + s64 + R"(","b":")" + s63 + R"("})"}, 64), json::object({{"a", s64}}));
  EXPECT_TRUE(sink.contains(kTarget, "Value of length 63 < min_object_length 64 for path b"));
  EXPECT_EQ(scan_all({"\"" + s64 + "\""}, 64), json::object({{"", s64}}));
}

TEST(JsonProcessor, NestedDocumentsAreOpenedThreeDeep) {
  const std::string q(70, 'q');
  json inner = {{"q", q}};
  const std::string level1 = inner.dump();
  json got = scan_all({json::object({{"p", level1}}).dump()}, 10);
  EXPECT_EQ(got, json::object({{"p", level1}, {"p.q", q}}));

  // A string in a string in a string: three levels open, the fourth does not.
  std::string doc = json(json::object({{"d", q}})).dump();
  for (int level = 0; level < 3; ++level) doc = json(json::object({{"s", doc}})).dump();
  got = scan_all({json::object({{"top", doc}}).dump()}, 60);
  EXPECT_TRUE(got.contains("top.s.s.s"));
  EXPECT_FALSE(got.contains("top.s.s.s.d"));

  // Scalars inside a nested document are kept by the length of their path,
  // as text.
  got = scan_all({json::object({{"pp", R"({"number":5,"n":6})"}}).dump()}, 9);
  EXPECT_EQ(got, json::object({{"pp", R"({"number":5,"n":6})"}, {"pp.number", "5"}}));
  // Arrays at the top of a nested document keep the leading dot.
  got = scan_all({R"("[\"abc\"]")"}, 3);
  EXPECT_EQ(got, json::object({{"", "[\"abc\"]"}, {".0", "abc"}}));
}

// Kept strings skip the trial parse when they cannot be a document; what is
// stored must still be what flattening the value gives, for values that
// open with the letters of the literals, with the literals themselves
// padded by whitespace, and with documents.
TEST(JsonProcessor, StringValuesAreStoredAsFlatteningGivesThem) {
  const std::string pad(70, ' ');
  const std::string cases[] = {
      "the quick brown fox jumps over the lazy dog, again and again and again",
      "false alarm" + pad, "null and void" + pad, "nullx" + pad, "truefalse" + pad,
      " true" + pad, "\ttrue\n" + pad, "false" + pad, pad + "null", "tru" + pad, "t" + pad,
      "{\\\"inner_key_long_enough\\\": \\\"" + pad + "\\\"}", "[1, 2, \\\"" + pad + "\\\"]", "-x" + pad, "7 apples" + pad};
  for (const std::uint64_t min_length : {std::uint64_t{4}, std::uint64_t{64}}) {
    for (const std::string& escaped : cases) {
      const std::string key = "a_key_long_enough_to_keep_nested_scalars_of_the_document_at_64_bytes+";
      JsonProcessor processor(std::nullopt, min_length);
      ASSERT_TRUE(processor.process_chunk("{\"" + key + "\": \"" + escaped + "\"}"));
      // The stored text is the scanned (unescaped) string.
      const auto scanned = processor.collected().at(key);
      ASSERT_TRUE(scanned.is_string()) << escaped;
      json want = json::object();
      for (auto& [path, text] :
           flatten_string_value(key, scanned.get<std::string>(), min_length, JsonProcessor::kNestedDocumentDepth))
        want[path] = text;
      EXPECT_EQ(processor.collected(), want) << escaped;
    }
  }
}

TEST(JsonProcessor, DepthBombsAreHandledWithoutRecursion) {
  // The top-level scan keeps its frames in a list: a deep document is fine.
  log::set_max_level(log::Level::Warn);  // the frame listing per bracket would be quadratic
  std::string deep = std::string(200000, '[') + "\"" + std::string(70, 'v') + "\"" + std::string(200000, ']');
  JsonProcessor processor(deep.size(), 64);
  auto result = processor.process_chunk(deep);
  log::set_max_level(log::Level::Trace);
  ASSERT_TRUE(result);
  EXPECT_EQ(processor.collected().size(), 1u);

  // A string holding a document nested deeper than the bound is kept as text
  // and not opened, with a warning.
  auto& sink = log::capture();
  const std::string bomb = std::string(5000, '[') + std::string(5000, ']');
  json got = scan_all({json::object({{"b", bomb}}).dump()}, 10);
  EXPECT_EQ(got, json::object({{"b", bomb}}));
  EXPECT_TRUE(sink.contains(kTarget, "Nested JSON at path b has more than 512 nested containers; not opened"));
  // As deep as the rewrite reads a document is opened, without recursion.
  constexpr std::size_t kDeepest = JsonProcessor::kMaxContainerNesting;
  const std::string ok = std::string(kDeepest, '[') + "\"" + std::string(20, 'w') + "\"" + std::string(kDeepest, ']');
  got = scan_all({json::object({{"b", ok}}).dump()}, 10);
  EXPECT_EQ(got.at("b" + [] {
    std::string p;
    for (std::size_t i = 0; i < kDeepest; ++i) p += ".0";
    return p;
  }()), std::string(20, 'w'));
}

// Every string a JSON text holds, at any depth and inside the JSON texts
// its strings hold, against a reader of its own (a walk of the JSON
// library's tree), for random texts nested past what the scanner opens.
TEST(JsonProcessor, StringsInsideAreEveryStringHeldAtAnyDepth) {
  std::mt19937 rng(49);
  std::function<json(int)> draw = [&](int budget) -> json {
    switch (rng() % (budget <= 0 ? 3 : 6)) {
      case 0: return std::string(rng() % 9, static_cast<char>('a' + rng() % 26)) + "\"\\\n";
      case 1: return static_cast<int>(rng() % 1000);
      case 2: return nullptr;
      case 3: {
        json a = json::array();
        for (unsigned n = rng() % 4; n > 0; --n) a.push_back(draw(budget - 1));
        return a;
      }
      case 4: {
        json o = json::object();
        for (unsigned n = rng() % 4; n > 0; --n) o[std::string(1, static_cast<char>('a' + rng() % 5))] = draw(budget - 1);
        return o;
      }
      default: {
        // A string holding JSON, now and then nested deep.
        std::string text = draw(budget - 1).dump();
        if (rng() % 3 == 0) {
          const std::size_t deep = rng() % 700;
          text = std::string(deep, '[') + text + std::string(deep, ']');
        }
        return text;
      }
    }
  };
  std::size_t deepest = 0;
  std::function<void(const json&, std::vector<std::string>&)> expect = [&](const json& v, std::vector<std::string>& out) {
    if (v.is_array() || v.is_object()) {
      for (const auto& x : v) expect(x, out);
    } else if (v.is_string()) {
      const std::string& text = v.get_ref<const std::string&>();
      if (text.size() >= 3) out.push_back(text);
      if (!json::accept(text)) return;
      deepest = std::max(deepest, container_nesting(text));
      expect(json::parse(text), out);
    }
  };
  for (int round = 0; round < 300; ++round) {
    const json value = draw(5);
    const std::string text = value.dump();
    std::vector<std::string> want, got;
    expect(value, want);
    EXPECT_TRUE(strings_inside(text, 3, [&](std::string_view s) {
      got.emplace_back(s);
      return true;
    }));
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << text.substr(0, 200);
  }
  EXPECT_GT(deepest, JsonProcessor::kMaxContainerNesting);
  // It stops when asked to, and finds nothing in text that is no JSON.
  int calls = 0;
  EXPECT_FALSE(strings_inside(R"(["one", "two"])", 0, [&](std::string_view) { return ++calls == 0; }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(strings_inside(R"([["no end")", 0, [](std::string_view) { return false; }));
}

TEST(JsonProcessor, BufferLimitPerBlock) {
  JsonProcessor processor(10, 0);
  auto too_big = processor.process_chunk("[1,2,3,4,5]");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "Buffer size limit exceeded: 0 + 11 > 10");
  EXPECT_EQ(processor.block_count(), 0u);
  auto at_limit = processor.process_chunk("[1,2,3,45]");
  ASSERT_TRUE(at_limit);
  EXPECT_TRUE(at_limit->completed);
  EXPECT_EQ(processor.collected(), json::parse(R"({"0":1,"1":2,"2":3,"3":45})"));
  EXPECT_EQ(JsonProcessor(std::nullopt, std::nullopt).max_buffer_size(), 1'048'576u);
  EXPECT_EQ(JsonProcessor(std::nullopt, std::nullopt).min_object_length(), 64u);
}

TEST(JsonProcessor, EscapesSplitAcrossBlocks) {
  const std::string doc = R"({"k":"ab\u00e9c\nd\\e"})";
  const json expected = {{"k", "ab\u00e9c\nd\\e"}};
  for (std::size_t split = 1; split < doc.size(); ++split)
    EXPECT_EQ(scan_all({doc.substr(0, split), doc.substr(split)}), expected) << split;
  // The \u escape split after its second hex digit, over three blocks.
  EXPECT_EQ(scan_all({R"(["x\u0)", "0", R"(e9y"])"}), json::object({{"0", "x\u00e9y"}}));
}

TEST(JsonProcessor, NumbersSplitBetweenBlocksBecomeTwoLiterals) {
  EXPECT_EQ(scan_all({R"({"a":{"n":12)", R"(345}})"}), json::parse(R"({"a.n":12,"a":345})"));
}

// A character cut between blocks waits for the next block: the document
// reads as it does whole. A literal running into the cut character waits
// with it (the character may end it or go on with it).
TEST(JsonProcessor, ACharacterCutBetweenBlocksWaitsForTheNextBlock) {
  auto& sink = log::capture();
  const struct {
    std::vector<std::string> blocks;
    const char* expected;
  } cases[] = {
      {{"[\"caf\xc3", "\xa9\"]"}, "{\"0\":\"caf\u00e9\"}"},
      {{"[\"\xe6", "\x9d", "\xb1\"]"}, "{\"0\":\"\u6771\"}"},
      {{"[\"x\xf0\x9f\x98", "\x80y\"]"}, "{\"0\":\"x\U0001F600y\"}"},
      {{"{\"k\xc3", "\xa9\": \"v\"}"}, "{\"k\u00e9\":\"v\"}"},
      {{"{\"\xc3", "\xa9\": {\"\xe6\x9d", "\xb1\": 1}}"}, "{\"\u00e9.\u6771\":1}"},
      {{"[\"a\\\xc3", "\xa9\"]"}, "{\"0\":\"a\u00e9\"}"},            // the letter of an escape
      {{"[\"\\u00\xc3", "\xa9xy\"]"}, "{\"0\":\"uy\"}"},               // inside a \\u escape's digits
      {{"{\"n\": 12\xe3\x80", "\x80}"}, "{\"n\":12}"},                     // U+3000 ends the literal
      {{"{\"n\": 12\xc3", "\xa9, \"m\": 3}"}, "{\"m\":3}"},              // 12é is no literal
      {{"{\"a\": \"\xc3", "", "\xa9\"}"}, "{\"a\":\"\u00e9\"}"},           // an empty block between
      {{"[\"\xff\xc3", "\xa9\"]"}, "{\"0\":\"\ufffd\u00e9\"}"},           // an invalid byte stays one
  };
  for (const auto& c : cases) {
    std::string whole;
    for (const auto& block : c.blocks) whole += block;
    SCOPED_TRACE(testing::PrintToString(c.blocks));
    EXPECT_EQ(scan_all(c.blocks), json::parse(c.expected));
    EXPECT_EQ(scan_all({whole}), json::parse(c.expected));
  }
  // Only a byte that is invalid where it stands draws the warning.
  sink.clear();
  scan_all({"[\"caf\xc3", "\xa9\"]"});
  for (const auto& line : sink.messages(kTarget, log::Level::Warn))
    EXPECT_FALSE(line.starts_with("Invalid UTF-8 sequence in buffer")) << line;
  scan_all({"[\"\xff\xc3", "\xa9\"]"});
  EXPECT_TRUE(sink.contains(kTarget, "Invalid UTF-8 sequence in buffer: invalid utf-8 sequence of 1 bytes from index 2"));
}

// Generated documents with characters of two to four bytes in names, values
// and around literals, invalid bytes and escapes, cut at random inside their
// characters: every cut gives the pairs of the document scanned whole, and
// reads every text it stores on the way (handed out with a block, or set
// aside for a later value of its path) as the whole document does.
TEST(JsonProcessor, CutsInsideCharactersGiveTheWholeDocumentsPairs) {
  static const char* const kChars[] = {"\xC3\xA9", "\xD0\xB6", "\xE6\x9D\xB1", "\xE2\x82\xAC",
                                       "\xE3\x80\x80", "\xC2\xA0", "\xF0\x9F\x98\x80", "\xF0\x9D\x84\x9E"};
  std::mt19937 rng(7);
  const auto text = [&](std::size_t most) {
    std::string out;
    for (std::size_t n = rng() % most; n > 0; --n) {
      switch (rng() % 6) {
        case 0: out += kChars[rng() % std::size(kChars)]; break;
        case 1: out += "\\n"; break;
        case 2: out += "\\u00e9"; break;
        case 3: out += "\xff"; break;
        default: out += static_cast<char>('a' + rng() % 26);
      }
    }
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string doc = "{";
    for (std::size_t m = 1 + rng() % 6; m > 0; --m) {
      doc += "\"" + text(4) + "\": ";
      switch (rng() % 4) {
        case 0: doc += fmt::format("{}{}", rng() % 1000, kChars[rng() % std::size(kChars)]); break;
        case 1: doc += "[\"" + text(30) + "\", " + std::to_string(rng() % 100) + "]"; break;
        default: doc += "\"" + text(40) + "\"";
      }
      doc += m > 1 ? ", " : "}";
    }
    // Cut inside characters only: a cut between two bytes of a literal
    // splits it, as the scanner is to.
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1; at < doc.size(); ++at)
      if ((static_cast<unsigned char>(doc[at]) & 0xC0) == 0x80 && rng() % 3 == 0) cuts.push_back(at);
    std::vector<std::string> blocks;
    std::size_t from = 0;
    for (const std::size_t at : cuts) blocks.push_back(doc.substr(from, at - from)), from = at;
    blocks.push_back(doc.substr(from));

    const auto scanned = [](const std::vector<std::string>& parts) {
      JsonProcessor processor(std::nullopt, 0);
      processor.report_set_aside(true);
      std::set<std::pair<std::string, std::string>> read;
      for (const auto& part : parts) {
        auto entries = processor.process_chunk_entries(part);
        EXPECT_TRUE(entries);
        if (!entries) continue;
        for (const std::size_t i : entries->changed) {
          const JsonPairStore::Value value = entries->pairs->value(i);
          if (value.kind == JsonPairStore::Kind::Text) read.emplace(entries->pairs->path(i), value.text);
        }
        for (const auto& [path, text] : entries->set_aside) read.emplace(path, text);
      }
      return std::pair(processor.collected(), read);
    };
    ASSERT_EQ(scanned(blocks), scanned({doc})) << testing::PrintToString(blocks);
  }
}

// What a reading of blocks hands out, block by block: whether the block
// completed a pair, the entries it stored (path and value) and the texts it
// set aside, then every kept pair.
struct Reading {
  std::vector<std::tuple<bool, std::vector<std::pair<std::string, json>>, JsonPairs>> blocks;
  json collected;
  bool operator==(const Reading&) const = default;
};

Reading read_blocks(const std::vector<std::string>& blocks, std::uint64_t min_length) {
  JsonProcessor processor(std::nullopt, min_length);
  processor.report_set_aside(true);
  Reading out;
  for (const auto& block : blocks) {
    auto entries = processor.process_chunk_entries(block);
    EXPECT_TRUE(entries);
    if (!entries) continue;
    std::vector<std::pair<std::string, json>> changed;
    for (const std::size_t i : entries->changed)
      changed.emplace_back(entries->pairs->path(i), JsonPairStore::to_json(entries->pairs->value(i)));
    out.blocks.emplace_back(entries->completed, std::move(changed), entries->set_aside);
  }
  out.collected = processor.collected();
  return out;
}

// Texts and names of generated documents, made of the given pieces.
struct Pieces {
  std::mt19937& rng;
  std::span<const char* const> pieces;

  // Up to `most` pieces.
  std::string text(std::size_t most) {
    std::string out;
    for (std::size_t n = rng() % most; n > 0; --n) out += pieces[rng() % pieces.size()];
    return out;
  }
  // Empty, digits below `numbers`, repeated, or a text of up to `most` pieces.
  std::string name(unsigned numbers, std::size_t most) {
    switch (rng() % 5) {
      case 0: return "";
      case 1: return std::to_string(rng() % numbers);
      case 2: return "same";
      default: return text(most);
    }
  }
};

// Generated documents of every kind of value (texts short and long, with
// every escape, cut surrogates and characters of two to four bytes, literals
// valid and not, numbers, documents held in strings), names of digits only,
// empty and repeated, nested containers and stray brackets, cut anywhere:
// read without debug lines, where values too short to keep are passed over
// unrecorded, the blocks give what the plain reading (every value recorded,
// as with debug lines on) gives, over many documents in one process.
TEST(JsonProcessor, ValuesTooShortToKeepArePassedOverAsThePlainReadingDropsThem) {
  std::mt19937 rng(29);
  static const char* const kPieces[] = {"a", "Zz", " ", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
                                        "\\u00e9", "\\uD83D", "\\u12", "\\q", "\xC3\xA9", "\xE2\x82\xAC",
                                        "\xF0\x9F\x98\x80", "\xff", "{", "]", ":", ","};
  Pieces pieces{rng, kPieces};
  const auto text = [&](std::size_t most) { return pieces.text(most); };
  const auto name = [&] { return pieces.name(4, 6); };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (rng() % (depth > 0 ? 11 : 8)) {
      case 0: return "\"" + text(8) + "\"";
      case 1: return "\"" + text(60) + "\"";
      case 2: return std::to_string(static_cast<std::int64_t>(rng()) - (1LL << 31));
      case 3: {
        static const char* const kLiterals[] = {"true", "false", "null", "-1.5e3", "1e999", "nan", "-Infinity",
                                                "12x", "tru", "+7", "0.5E-2", "0001"};
        return kLiterals[rng() % std::size(kLiterals)];
      }
      case 4: return "\"{\\\"" + name() + "\\\": \\\"" + text(40) + "\\\", \\\"n\\\": [1, \\\"" + text(30) + "\\\"]}\"";
      case 5: return "\"" + std::string(70 + rng() % 20, '7') + "\"";
      case 6: return "\"[\\\"" + text(50) + "\\\"]\"";
      case 7: return "\"" + text(100) + "\"";
      case 8: {
        std::string out = "[";
        for (std::size_t n = rng() % 4; n > 0; --n) out += value(depth - 1) + (n > 1 ? ", " : "");
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (std::size_t n = rng() % 4; n > 0; --n)
          out += "\"" + name() + "\": " + value(depth - 1) + (n > 1 ? (rng() % 8 ? ", " : " ") : "");
        return out + (rng() % 10 ? "}" : "]");
      }
    }
  };
  for (int round = 0; round < 1500; ++round) {
    const std::string doc = value(4) + (rng() % 4 == 0 ? " " + value(2) : "");
    std::vector<std::string> blocks;
    for (std::size_t from = 0; from < doc.size();) {
      const std::size_t size = 1 + rng() % (rng() % 3 ? 40 : 400);
      blocks.push_back(doc.substr(from, size));
      from += size;
    }
    const std::uint64_t min_length = rng() % 3 == 0 ? 0 : 1 + rng() % 30;
    log::capture();
    log::set_max_level(log::Level::Trace);
    const Reading plain = read_blocks(blocks, min_length);
    log::set_max_level(log::Level::Warn);
    const Reading quiet = read_blocks(blocks, min_length);
    log::set_max_level(log::Level::Trace);
    ASSERT_EQ(quiet, plain) << testing::PrintToString(blocks) << " min_length " << min_length;
  }
}

// Generated documents of every kind of value and name, written once with no
// white space between their tokens and once with runs of it (blanks, tabs,
// line ends, the other white space characters of the grammar, mixed) before
// and after every token, each cut anywhere and the other at the same places
// of its tokens: white space outside strings changes nothing, so block by
// block both store the same entries, set aside the same texts and keep the
// same pairs, at every log level and minimum length, over many documents in
// one process.
TEST(JsonProcessor, WhiteSpaceBetweenTokensChangesNothing) {
  std::mt19937 rng(41);
  // Later tests read debug lines, also after a failure here.
  struct TraceAfter {
    ~TraceAfter() { log::set_max_level(log::Level::Trace); }
  } trace_after;
  static const char* const kPieces[] = {"a",  "Zz", " ", "\\t", "\\n", "\\\"", "\\\\", "\\u00e9", "\\uD83D\\uDE00",
                                        "\xC3\xA9", "\t", "  ", "{", "]",   ":",   ",",    "\xE2\x82\xAC"};
  static const char* const kBlanks[] = {" ", "\t", "\n", "\r", "\r\n", "   ", " \t\n ", "\v", "\f", "\xC2\xA0", " \xC2\x85 "};
  static const char* const kLiterals[] = {"true", "false", "null", "-1.5e3", "0", "123456", "0.5E-2"};
  Pieces pieces{rng, kPieces};
  const auto text = [&](std::size_t most) { return pieces.text(most); };
  const auto name = [&] { return pieces.name(12, 5); };
  // Tokens of one value, to be joined with or without white space.
  std::function<void(int, std::vector<std::string>&)> value = [&](int depth, std::vector<std::string>& out) {
    switch (rng() % (depth > 0 ? 7 : 4)) {
      case 0: out.push_back("\"" + text(8) + "\""); return;
      case 1: out.push_back("\"" + text(50) + "\""); return;
      case 2: out.push_back(kLiterals[rng() % std::size(kLiterals)]); return;
      case 3: out.push_back("\"{\\\"" + name() + "\\\": \\\"" + text(30) + "\\\"}\""); return;
      case 4:
      case 5: {
        out.push_back("{");
        for (std::size_t n = rng() % 4; n > 0; --n) {
          out.push_back("\"" + name() + "\"");
          out.push_back(":");
          value(depth - 1, out);
          if (n > 1) out.push_back(",");
        }
        out.push_back("}");
        return;
      }
      default: {
        out.push_back("[");
        for (std::size_t n = rng() % 4; n > 0; --n) {
          value(depth - 1, out);
          if (n > 1) out.push_back(",");
        }
        out.push_back("]");
        return;
      }
    }
  };
  log::capture();
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::string> tokens;
    value(4, tokens);
    // Each byte of the spaced document is cut where its token's byte (or,
    // for white space, the next token) is cut in the compact one.
    std::string compact;
    std::string spaced;
    std::vector<std::size_t> to_compact;
    const auto blanks = [&] {
      if (rng() % 4 == 0) return;
      spaced += kBlanks[rng() % std::size(kBlanks)];
      to_compact.resize(spaced.size(), compact.size());
    };
    for (const std::string& token : tokens) {
      blanks();
      for (std::size_t i = 0; i < token.size(); ++i) to_compact.push_back(compact.size() + i);
      spaced += token;
      compact += token;
    }
    blanks();
    to_compact.push_back(compact.size());
    std::vector<std::string> spaced_blocks;
    std::vector<std::string> compact_blocks;
    for (std::size_t from = 0; from < spaced.size();) {
      std::size_t to = std::min(spaced.size(), from + 1 + rng() % (rng() % 3 ? 12 : 300));
      // A white space character cut in two holds back a literal before it
      // until its next block, where the compact document has none to wait for.
      while (to < spaced.size() && to > 0 && to_compact[to] == to_compact[to - 1] &&
             (static_cast<unsigned char>(spaced[to]) & 0xC0) == 0x80)
        ++to;
      spaced_blocks.push_back(spaced.substr(from, to - from));
      compact_blocks.push_back(compact.substr(to_compact[from], to_compact[to] - to_compact[from]));
      from = to;
    }
    const std::uint64_t min_length = rng() % 3 == 0 ? 0 : 1 + rng() % 20;
    log::capture();
    log::set_max_level(log::Level::Warn);
    const Reading want = read_blocks(compact_blocks, min_length);
    ASSERT_EQ(read_blocks(spaced_blocks, min_length), want)
        << testing::PrintToString(spaced_blocks) << " min_length " << min_length;
    log::set_max_level(log::Level::Trace);
    ASSERT_EQ(read_blocks(spaced_blocks, min_length), want)
        << testing::PrintToString(spaced_blocks) << " min_length " << min_length;
  }
}

// A literal runs up to a comma, colon, closing bracket or white space: the
// characters the grammar counts as white space, and no other, end it.
TEST(JsonProcessor, LiteralsEndAtEveryWhiteSpaceCharacterAndNoOther) {
  static const char* const kWhite[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                                       "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                       "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  static const char* const kNotWhite[] = {"\x01", "\x08", "\x0E", "\x1C", "\x1F", "!", "x", "\x7F", "\xC2\x84",
                                          "\xC2\xA1", "\xE2\x80\x8B", "\xE2\x80\x8C", "\xEF\xBB\xBF"};
  for (const char* white : kWhite) {
    // Two literals: the second replaces the first at the same path.
    EXPECT_EQ(scan_all({std::string("[1") + white + "2]"}), json::parse(R"({"0": 2})")) << testing::PrintToString(white);
  }
  for (const char* other : kNotWhite) {
    // One literal that is no number: no pair.
    EXPECT_EQ(scan_all({std::string("[1") + other + "2]"}), json::object()) << testing::PrintToString(other);
  }
}

TEST(JsonProcessor, BlockResultsAndLogLines) {
  auto& sink = log::capture();
  JsonProcessor processor(std::nullopt, 5);
  auto empty = processor.process_chunk("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->completed);
  EXPECT_TRUE(processor.values(*empty).empty());
  EXPECT_EQ(processor.block_count(), 1u);
  EXPECT_TRUE(sink.contains(kTarget, "No key-value pairs found in block. Buffer size: 0"));
  EXPECT_TRUE(sink.contains(kTarget, "Buffer contents: "));

  // Only short pairs: completed, and the copy of the kept pairs is empty.
  auto short_only = processor.process_chunk(R"({"a":1,)");
  ASSERT_TRUE(short_only);
  EXPECT_TRUE(short_only->completed);
  EXPECT_EQ(processor.values(*short_only), std::vector<json>{json::object()});

  // The debug copy of a long block is shortened.
  sink.clear();
  const std::string filler(200, ' ');
  ASSERT_TRUE(processor.process_chunk(filler));
  EXPECT_TRUE(sink.contains(kTarget, "Buffer contents: " + std::string(40, ' ') + "..." + std::string(40, ' ')));

  sink.clear();
  auto kept = processor.process_chunk(R"("b":"hello world"})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->changed, json::object({{"b", "hello world"}}));
  EXPECT_EQ(sink.messages(kTarget),
            (std::vector<std::string>{
                "JSON Processor buffer state: 18 bytes, block 4",
                "Processing chunk (18 bytes); buffer size now: 18",
                "Starting string literal. is_key: true",
                "Object key parsed: Some(\"b\")",
                "Colon encountered.",
                "Starting string literal. is_key: false",
                "String value parsed at path b: hello world",
                "EndObject encountered. Stack: []",
                "Adding recursive value: b = String(\"hello world\")",
            }));
  sink.clear();
  auto values = std::move(processor).finalize();
  EXPECT_EQ(values, std::vector<json>{json::object({{"b", "hello world"}})});
  EXPECT_EQ(sink.messages(kTarget),
            (std::vector<std::string>{"Final result: Adding flattened object with 1 key-value pairs",
                                      "Finalization complete, returning 1 objects"}));
}

TEST(JsonProcessor, BlocksWithoutAPairHideWhatMayBeACredential) {
  auto& sink = log::capture();
  const struct {
    std::vector<std::string> blocks;
    const char* last_shown;  // the "Buffer contents" line of the last block
  } cases[] = {
      {{R"({"password":"SB1)"}, "****"},
      // The value goes on in a block of its own, under the same name.
      {{R"({"user":{"api_key":"SB1)", "b-c"}, "****"},
      {{R"({"note":"text)", "more"}, "more"},
      // A name cut between two blocks is hidden with the block that ends it.
      {{R"({"client_)", "secret"}, "****"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks.front());
    JsonProcessor processor(std::nullopt, 1);
    for (const auto& block : c.blocks) {
      sink.clear();
      auto result = processor.process_chunk(block);
      ASSERT_TRUE(result);
      EXPECT_FALSE(result->completed);
    }
    EXPECT_TRUE(sink.contains(kTarget, std::string("Buffer contents: ") + c.last_shown));
    for (const auto& line : sink.messages(kTarget)) EXPECT_EQ(line.find("SB1"), std::string::npos) << line;
  }
}

TEST(JsonProcessor, FrameListingAndFinalizeInsideAString) {
  auto& sink = log::capture();
  JsonProcessor processor(std::nullopt, 0);
  ASSERT_TRUE(processor.process_chunk(R"({"a":[1,{"b":"done"},"cut here)"));
  EXPECT_TRUE(sink.contains(kTarget, "StartArray encountered. Stack: [Object { expecting_key: false }, Array { index: 0, had_key: true }]"));
  auto values = std::move(processor).finalize();
  EXPECT_EQ(values, std::vector<json>{json::parse(R"({"a.0":1,"a.1.b":"done"})")});
  EXPECT_TRUE(sink.contains(kTarget, "Finalizing with 9 bytes remaining in buffer (likely incomplete JSON)"));
  EXPECT_TRUE(std::move(JsonProcessor(std::nullopt, 0)).finalize().empty());
}

// Every frame list is shown as shorten_for_log() shows it, so a deep stack
// costs a bounded line per bracket, not one growing with the depth.
TEST(JsonProcessor, FrameListingsAreShortened) {
  auto& sink = log::capture();
  JsonProcessor processor(std::nullopt, 0);
  ASSERT_TRUE(processor.process_chunk(R"({"a":[[{"b":[)"));
  const std::string full =
      "[Object { expecting_key: false }, Array { index: 0, had_key: true }, Array { index: 0, had_key: false }, "
      "Object { expecting_key: false }, Array { index: 0, had_key: true }]";
  EXPECT_TRUE(sink.contains(kTarget, "StartArray encountered. Stack: " + shorten_for_log(full)));
  ASSERT_TRUE(processor.process_chunk("]"));
  EXPECT_TRUE(sink.contains(
      kTarget, "EndArray encountered. Stack: " + shorten_for_log(full.substr(0, full.rfind(", Array")) + "]")));

  sink.clear();
  JsonProcessor deep(std::nullopt, 0);
  ASSERT_TRUE(deep.process_chunk(std::string(8000, '[') + std::string(8000, ']')));
  std::size_t longest = 0;
  for (const auto& line : sink.messages(kTarget)) longest = std::max(longest, line.size());
  EXPECT_EQ(longest, std::string_view("StartArray encountered. Stack: ").size() + 83);
}

// The buffer counts the unfinished token from its first byte, the opening
// quote of a string that began in an earlier block included.
TEST(JsonProcessor, BufferSizeCountsTheUnfinishedToken) {
  auto& sink = log::capture();
  JsonProcessor split_string(std::nullopt, 0);
  ASSERT_TRUE(split_string.process_chunk(R"({"k": ")" + std::string(30, 'x')));  // token: 31 bytes
  ASSERT_TRUE(split_string.process_chunk(std::string(42, 'y')));
  EXPECT_TRUE(sink.contains(kTarget, "Processing chunk (42 bytes); buffer size now: 73"));
  ASSERT_TRUE(split_string.process_chunk(std::string(10, 'z') + R"("})"));
  EXPECT_TRUE(sink.contains(kTarget, "Processing chunk (12 bytes); buffer size now: 85"));
  ASSERT_TRUE(split_string.process_chunk(" "));
  EXPECT_TRUE(sink.contains(kTarget, "Processing chunk (1 bytes); buffer size now: 1"));
  EXPECT_EQ(split_string.collected().at("k"), std::string(30, 'x') + std::string(42, 'y') + std::string(10, 'z'));

  sink.clear();
  JsonProcessor split_escape(std::nullopt, 0);
  ASSERT_TRUE(split_escape.process_chunk(R"({"k": ")" + std::string(70, 'x') + R"(\u00)"));  // token: 75 bytes
  ASSERT_TRUE(split_escape.process_chunk(R"(e9" ,  })"));
  EXPECT_TRUE(sink.contains(kTarget, "Processing chunk (8 bytes); buffer size now: 83"));
  EXPECT_EQ(split_escape.collected().at("k"), std::string(70, 'x') + "\u00e9");
}

// `depth` objects, each holding a 70-byte value and the next object under a
// 20-byte key: the value paths grow by 21 bytes a level.
std::string deep_document(int depth) {
  const std::string level = R"({"v":")" + std::string(70, 'v') + R"(",")" + std::string(20, 'n') + R"(":)";
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += level;
  doc += "null";
  doc.append(static_cast<std::size_t>(depth), '}');
  return doc;
}

TEST(JsonProcessor, KeptPathsAreBoundedInTotalLength) {
  log::set_max_level(log::Level::Warn);
  const std::string ok = deep_document(500);
  JsonProcessor shallow(ok.size(), 64);
  ASSERT_TRUE(shallow.process_chunk(ok));
  EXPECT_EQ(shallow.pairs().size(), 500u);

  auto& sink = log::capture();
  log::set_max_level(log::Level::Warn);
  const std::string doc = deep_document(4000);  // paths would total about 168 MB
  JsonProcessor deep(doc.size(), 64);
  EXPECT_EQ(deep.path_budget(), JsonProcessor::kMinPathBudget);
  auto failed = deep.process_chunk(doc);
  log::set_max_level(log::Level::Trace);
  ASSERT_FALSE(failed);
  const std::string message = fmt::format(
      "JSON paths too long: the kept paths would total more than 67108864 bytes for {} bytes of input", doc.size());
  EXPECT_EQ(failed.error().display(), message);
  EXPECT_EQ(failed.error().kind(), JsonIoError::Kind::PathLimit);
  EXPECT_EQ(sink.messages(kTarget, log::Level::Warn), std::vector<std::string>{message});
  // The limit grows with the input: 32 bytes of path per byte read.
  JsonProcessor big(std::nullopt, 64);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(big.process_chunk(std::string(1 << 20, ' ')));
  EXPECT_EQ(big.path_budget(), 96u << 20);
}

// A block's stored entries come in the byte order of their paths, each once,
// whatever the paths share: long common beginnings, names of digits, empty
// names, escaped NUL characters, bytes past ASCII, repeated names. Generated
// one-block documents (every entry is the block's), against the paths
// sorted apart as texts; every tenth a wide one, of thousands of entries,
// some of them stored more than once.
TEST(JsonProcessor, ABlocksEntriesComeInTheByteOrderOfTheirPaths) {
  static const char* const kNames[] = {"",          "a",          "ab",        "abcdefgh",  "abcdefghi", "abcdefgh\\u0000",
                                       "abcdefg",   "0",          "10",        "9",         "\\u0000",  "\\u00e9t\\u00e9",
                                       "\\u00ff",  "a.b",        "abcdefghij", "zz",       "\\uffff",  "abcdefgh.x"};
  std::mt19937 rng(29);
  const std::string text(70, 't');
  int many = 0;  // rounds of more entries than are sorted by comparisons alone
  for (int round = 0; round < 300; ++round) {
    const bool wide = round % 10 == 0;
    std::string doc = "{";
    std::function<void(int)> members = [&](int depth) {
      const std::size_t n = wide && depth == 0 ? 800 + rng() % 4000 : 1 + rng() % 6;
      for (std::size_t i = 0; i < n; ++i) {
        if (i) doc += ",";
        doc += "\"" + std::string(kNames[rng() % std::size(kNames)]);
        if (wide && rng() % 2 == 0) doc += std::to_string(rng() % 3000);
        doc += "\":";
        if (depth < 3 && rng() % 3 == 0) {
          doc += "{";
          members(depth + 1);
          doc += "}";
        } else if (rng() % 5 == 0) {
          doc += "[\"" + text + "\",\"" + text + "x\"]";
        } else {
          doc += "\"" + text + std::to_string(rng() % 7) + "\"";
        }
      }
    };
    members(0);
    doc += "}";
    JsonProcessor p(doc.size(), 64);
    auto entries = p.process_chunk_entries(doc);
    ASSERT_TRUE(entries.has_value()) << entries.error().display();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < p.pairs().size(); ++i) expected.emplace_back(p.pairs().path(i));
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> got;
    for (const std::size_t i : entries->changed) got.emplace_back(p.pairs().path(i));
    ASSERT_EQ(got, expected) << doc;
    if (got.size() >= 2048) ++many;
  }
  EXPECT_GE(many, 20);
}

TEST(JsonProcessor, ShortenForLog) {
  EXPECT_EQ(shorten_for_log(std::string(77, 'a')), std::string(77, 'a'));
  const std::string hundred = std::string(50, 'a') + std::string(50, 'b');
  EXPECT_EQ(shorten_for_log(hundred), std::string(40, 'a') + "..." + std::string(40, 'b'));
  EXPECT_EQ(shorten_for_log(hundred).size(), 83u);
  const std::string wide = "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀";  // 20 characters, 80 bytes
  EXPECT_EQ(shorten_for_log(wide), wide + "..." + wide);
}

// Extracting from the entries each block stored gives what extracting from
// the full copy after every block gives, in the same order.
TEST(JsonProcessor, ChangedEntriesExtractLikeFullCopies) {
  std::mt19937 rng(11);
  std::string doc = "{";
  for (int i = 0; i < 300; ++i) {
    const std::string text = fmt::format("value {} {}", rng() % 40, std::string(60, 'a' + rng() % 3));
    doc += fmt::format("\"k{}\": \"{}\", \"n{}\": {{\"x\": \"{}\"}}, ", rng() % 50, text, i, text);
  }
  doc += "\"end\": 1}";
  JsonProcessor processor(std::nullopt, 64);
  SeenHashes seen_full, seen_delta;
  JsonPairs full, delta;
  for (std::size_t off = 0; off < doc.size();) {
    const std::size_t size = 1 + rng() % 300;
    auto result = processor.process_chunk(doc.substr(off, size));
    off += size;
    ASSERT_TRUE(result);
    for (auto& p : extract_json_string_values(processor.values(*result), 64, seen_full)) full.push_back(p);
    for (auto& p : extract_json_value_strings(result->changed, 64, seen_delta)) delta.push_back(p);
  }
  EXPECT_FALSE(full.empty());
  EXPECT_EQ(delta, full);
}

// Texts kept from a block the caller hands over with its owner are left in
// that block (the store keeping it alive) and equal the copies kept without
// one, whatever the split: strings across blocks, escapes and invalid UTF-8
// are copied.
TEST(JsonProcessor, KeptTextsStayInTheCallersBlocks) {
  std::mt19937 rng(3);
  std::string doc = "[";
  for (int i = 0; i < 200; ++i) {
    std::string text = fmt::format("text number {} {}", i, std::string(10 + rng() % 30, 'a' + rng() % 3));
    if (i % 7 == 0) text += "\\n escaped \\u00e9";
    if (i % 11 == 0) text += "\xff";
    doc += fmt::format(R"({{"id": {}, "v": "{}", "x": {}, "k{}": "{}"}},)", i, text, i * 1.5, i % 9, text);
  }
  doc += "null]";
  JsonProcessor copied(std::nullopt, 8), held(std::nullopt, 8);
  std::vector<std::shared_ptr<const std::string>> blocks;
  for (std::size_t off = 0; off < doc.size();) {
    const std::size_t size = 1 + rng() % 400;
    auto block = std::make_shared<const std::string>(doc.substr(off, size));
    off += size;
    ASSERT_TRUE(copied.process_chunk(*block));
    ASSERT_TRUE(held.process_chunk_entries(std::span(reinterpret_cast<const std::uint8_t*>(block->data()), block->size()),
                                           block));
    blocks.push_back(std::move(block));
  }
  const json expected = copied.collected();
  ASSERT_EQ(held.collected(), expected);

  const JsonPairStore& pairs = held.pairs();
  std::size_t in_blocks = 0, texts = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto value = pairs.value(i);
    if (value.kind != JsonPairStore::Kind::Text) continue;
    ++texts;
    for (const auto& block : blocks)
      if (value.text.data() >= block->data() && value.text.data() + value.text.size() <= block->data() + block->size())
        ++in_blocks;
  }
  EXPECT_GT(in_blocks, texts / 4);
  EXPECT_LT(in_blocks, texts);

  // The store, and then its keeper alone, keep the texts alive.
  JsonPairStore taken = std::move(held).take_pairs();
  blocks.clear();
  EXPECT_EQ(taken.to_json(), expected);
  std::vector<std::pair<std::string_view, std::string_view>> views;
  for (std::size_t i = 0; i < taken.size(); ++i)
    if (taken.value(i).kind == JsonPairStore::Kind::Text) views.emplace_back(taken.path(i), taken.value(i).text);
  const auto keeper = taken.keeper();
  { JsonPairStore gone = std::move(taken); }
  for (const auto& [path, text] : views) EXPECT_EQ(expected.at(std::string(path)), std::string(text));
}

namespace reading {

// A random string content as it may be written in a JSON text: letters,
// characters of two to four bytes, and escapes (surrogates paired or alone).
// It opens with a letter, so it never holds a JSON document, which the
// scanner would open.
std::string written_content(std::mt19937& rng) {
  static const char* const kPieces[] = {"a",       "b c",     "\xC3\xA9", "\xE6\x9D\xB1", "\xF0\x9F\x98\x80",
                                        "\\n",     "\\\"",    "\\\\",     "\\/",          "\\u00e9",
                                        "\\u6771", "\\ud83d", "\\ude00",  "\\ud83d\\ude00", "\\u0000"};
  std::string out = "x";
  for (std::size_t n = rng() % 40; n > 0; --n) out += kPieces[rng() % std::size(kPieces)];
  return out;
}

}  // namespace reading

TEST(JsonProcessor, TheScannersTextOfAStringIsWorkedOutFromTheTextWhateverTheCuts) {
  // The oracle is the scanner itself: a body holding the content, cut into
  // blocks at random, keeps at "v" the text scanned_string_text() gives.
  std::mt19937 rng(3);
  for (int round = 0; round < 2000; ++round) {
    const std::string content = reading::written_content(rng);
    const std::string body = "{\"v\": \"" + content + "\", \"w\": 1}";
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1; at < body.size(); ++at)
      if (rng() % 6 == 0) cuts.push_back(at);
    JsonProcessor processor(std::nullopt, 0);
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
      ASSERT_TRUE(processor.process_chunk(body.substr(from, cut - from)));
      from = cut;
    }
    ASSERT_TRUE(processor.process_chunk(body.substr(from)));
    const JsonPairStore& pairs = processor.pairs();
    const std::size_t at = pairs.find("v");
    ASSERT_NE(at, pairs.size()) << body;
    const JsonPairStore::Value kept = pairs.value(at);
    const std::string_view text = kept.kind == JsonPairStore::Kind::Text ? kept.text : std::string_view("<scalar>");
    // A text of digits alone is kept as a number: none is generated here.
    ASSERT_EQ(kept.kind, JsonPairStore::Kind::Text) << body;
    EXPECT_EQ(text, scanned_string_text(content)) << body;
  }
}

TEST(JsonProcessor, ValuesSetAsideForAnotherOfTheirPathAreReported) {
  const std::string d = "denied text of some length";
  const std::string a = "allowed text of some length";
  const auto quoted = [](const std::string& s) { return json(s).dump(); };
  const struct {
    std::string name;
    std::vector<std::string> blocks;
    JsonPairs set_aside;  // over all blocks
  } cases[] = {
      {"repeated name", {"{\"k\": " + quoted(d) + ", \"k\": " + quoted(a) + "}"}, {{"k", d}}},
      {"the same text again", {"{\"k\": " + quoted(a) + ", \"k\": " + quoted(a) + "}"}, {}},
      {"dotted name", {"{\"a.b\": " + quoted(d) + ", \"a\": {\"b\": " + quoted(a) + "}}"}, {{"a.b", d}}},
      {"names read alike", {"{\"\\ud83d\\ude00\": " + quoted(d) + ", \"uu\": " + quoted(a) + "}"}, {{"uu", d}}},
      // The earlier value ended its block: it was handed over with it.
      {"in two blocks", {"{\"k\": " + quoted(d) + ",", " \"k\": " + quoted(a) + "}"}, {}},
      {"inside a JSON text held in a string",
       {json({{"s", "{\"x\": " + quoted(d) + ", \"x\": " + quoted(a) + ", \"y\": {\"z\": [" + quoted(d) +
                        "], \"z\": 1}}"}}).dump()},
       {{"s.x", d}, {"s.y.z.0", d}}},
      {"two levels down",
       {json({{"s", json({{"t", "{\"x\": " + quoted(d) + ", \"x\": " + quoted(a) + "}"}}).dump()}}).dump()},
       {{"s.t.x", d}}},
      // Python's json reads a lone surrogate escape; the JSON reader refuses
      // the text, whose values then are all left out (scalars as flattening
      // gives them: by the length of their path).
      {"a JSON text with a lone surrogate",
       {json({{"s", "{\"x\": \"\\ud83d " + d + "\", \"y\": [" + quoted(a) + ", 7]}"}}).dump()},
       {{"s.x", "\xED\xA0\xBD " + d}, {"s.y.0", a}, {"s.y.1", "7"}}},
  };
  for (const auto& c : cases) {
    JsonProcessor processor(std::nullopt, 4);
    processor.report_set_aside(true);
    JsonPairs reported;
    for (const auto& block : c.blocks) {
      auto entries = processor.process_chunk_entries(block);
      ASSERT_TRUE(entries) << c.name;
      reported.insert(reported.end(), entries->set_aside.begin(), entries->set_aside.end());
    }
    EXPECT_EQ(reported, c.set_aside) << c.name;
    // What the processor keeps is what it keeps without reporting.
    JsonProcessor plain(std::nullopt, 4);
    for (const auto& block : c.blocks) ASSERT_TRUE(plain.process_chunk(block));
    EXPECT_EQ(processor.collected(), plain.collected()) << c.name;
  }
  // Off by default.
  JsonProcessor processor(std::nullopt, 4);
  auto entries = processor.process_chunk_entries("{\"k\": " + quoted(d) + ", \"k\": " + quoted(a) + "}");
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->set_aside.empty());
}

}  // namespace
}  // namespace dodidod::streaming_core::pipeline
