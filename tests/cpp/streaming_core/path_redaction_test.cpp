#include "streaming_core/obo/path_redaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "base_utils/log_capture.hpp"
#include "obo/redaction_steps.hpp"

namespace dodidod::streaming_core::obo {
namespace {

namespace log = base_utils::log;
using config::KeyGroup;
using config::RedactionStrategy;
using nlohmann::json;

constexpr std::string_view kTarget = "dodidod::path_redaction";

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(DODIDOD_FIXTURES_DIR) + "/path_redaction/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

RedactionItem item(std::vector<std::string> path, std::string replacement = "R") {
  const std::uint64_t depth = path.size();
  return {std::move(path), std::move(replacement), depth};
}

std::expected<std::string, std::string> redact(std::string_view text, std::vector<RedactionItem> items,
                                               const RedactionStrategy& strategy = RedactionStrategy::by_values()) {
  return apply_path_redactions(text, std::move(items), strategy);
}

std::string marker(std::size_t n) { return redaction_marker_text(n); }

TEST(PathRedaction, WithoutItemsOrByKeysTheTextComesBackUnparsed) {
  for (const auto& strategy : {RedactionStrategy::by_nmers(), RedactionStrategy::by_values()}) {
    for (const std::string text : {"not json at all", "{\"b\": 1, \"a\": 2}", ""}) {
      auto out = redact(text, {}, strategy);
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, text);
    }
  }
  // by_keys without groups reads the text (refusing what is not JSON) and
  // changes nothing: every byte stays as written.
  const std::string text = "{ \"b\" : [1, 2],\n \"B\": {\"z\": null, \"a\": true}, \"a\": 1.50e0 } \n";
  auto out = redact(text, {}, RedactionStrategy::by_keys({}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, text);
  EXPECT_FALSE(redact("not json at all", {}, RedactionStrategy::by_keys({})));
}

TEST(PathRedaction, UnparsableDocumentsFailTheCall) {
  const std::string deep_ok = std::string(512, '[') + std::string(512, ']');
  const std::string deep_bad = std::string(513, '[') + std::string(513, ']');
  const std::string bomb = std::string(100'000, '[') + std::string(100'000, ']');
  // The reader's texts name a token by kind and size, never by its bytes.
  const struct {
    std::string text;
    std::string error;  // empty: the call succeeds
  } cases[] = {
      {"not json", "syntax error at byte 0: expected a value, found an invalid literal"},
      {"{} {}", "syntax error at byte 3: expected the end of the text after the value, found '{'"},
      {"[1,", "syntax error at byte 3: expected a value, found the end of the text"},
      {"", "syntax error at byte 0: expected a value, found the end of the text"},
      {R"({"a" "secret value"})", "syntax error at byte 5: expected ':', found String [12 bytes]"},
      {R"({"a": 1 "secret"})", "syntax error at byte 8: expected ',' or '}', found String [6 bytes]"},
      {R"(["secret)", "unterminated String [6 bytes] at byte 1"},
      {"[\"secret\nvalue\"]", "invalid String [12 bytes] at byte 1: unescaped control character at byte 8"},
      {R"(["secret\qvalue"])", "invalid String [13 bytes] at byte 1: invalid escape at byte 8"},
      {R"(["\u12G4"])", "invalid String [6 bytes] at byte 1: invalid \\u escape at byte 2"},
      {"\"\xff\"", "invalid String [1 bytes] at byte 0: invalid UTF-8 at byte 1"},
      // Lone surrogate escapes are read, as Python's json reads them.
      {R"(["\ud800"])", ""},
      {R"(["\ud800\u0041 \ud83d\ud83d\ude00"])", ""},
      {R"(["\udc00", {"\udfff": 1}])", ""},
      {"[01]", "syntax error at byte 2: expected ',' or ']', found a Number"},
      {"[1.]", "invalid Number at byte 1"},
      {"-", "invalid Number at byte 0"},
      {"[tru]", "syntax error at byte 1: expected a value or ']', found an invalid literal"},
      {"{\"a\":1,}", "syntax error at byte 7: expected a member name, found '}'"},
      {"\x01", "syntax error at byte 0: expected a value, found byte 0x01"},
      {deep_ok, ""},
      {deep_bad, "nesting deeper than 512 levels"},
      {bomb, "nesting deeper than 512 levels"},
      // Brackets inside strings do not count.
      {"[\"" + std::string(1000, '[') + "\"]", ""},
      {"\xEF\xBB\xBF [\"after a byte order mark\"]", ""},
      {R"( [ "\ud83d\ude00", -0.0e+1, 1E5, true, false, null, {} ] )", ""},
  };
  for (const auto& c : cases) {
    auto out = redact(c.text, {item({"0"})});
    if (c.error.empty()) {
      EXPECT_TRUE(out) << out.error();
    } else {
      ASSERT_FALSE(out) << c.text.substr(0, 40);
      EXPECT_EQ(out.error(), "Failed to parse JSON: " + c.error);
    }
  }
}

TEST(PathRedaction, DocumentSizeCapIsInclusive) {
  std::string text = "\"" + std::string(kMaxRedactionDocumentBytes - 2, 'x') + "\"";
  auto out = redact(text, {}, RedactionStrategy::by_keys({}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), text.size());
  text.insert(1, "y");
  out = redact(text, {}, RedactionStrategy::by_keys({}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Failed to parse JSON: document of 67108865 bytes exceeds 67108864 bytes");
}

TEST(PathRedaction, PathsAndTheirResults) {
  const struct {
    const char* doc;
    std::vector<std::string> path;
    const char* result;  // compact JSON, or nullptr when the call fails with `error`
    const char* error = "";
  } cases[] = {
      {R"({"a":{}})", {"a", "x"}, R"({"a":{"x":"R"}})"},
      {R"({"a":{"b":1}})", {"a", "b"}, R"({"a":{"b":"R"}})"},
      {R"({"a":[true,null,false]})", {"a", "1"}, R"({"a":[true,"R",false]})"},
      {R"({"a":[0,1,2]})", {"a", "+2"}, R"({"a":[0,1,"R"]})"},
      {R"({"a":[0,1,2]})", {"a", "002"}, R"({"a":[0,1,"R"]})"},
      {R"({"a":{"-1":0}})", {"a", "-1"}, R"({"a":{"-1":"R"}})"},
      // Digit segments name members of exactly that text at objects.
      {R"({"0":{"1":"x"}})", {"0", "1"}, R"({"0":{"1":"R"}})"},
      // Dotted member names, as the pipeline's dotted paths cut them.
      {R"({"x":{"a.b.c":"s"}})", {"x", "a", "b", "c"}, R"({"x":{"a.b.c":"R"}})"},
      {R"({"a.b":"s","a":{"b":"t"}})", {"a", "b"}, R"({"a.b":"R","a":{"b":"R"}})"},
      {R"({"a.":{"":"s"}})", {"a", "", ""}, R"({"a.":{"":"R"}})"},
      {R"({"":{"":"s"}})", {"", ""}, R"({"":{"":"R"}})"},
      {R"({"n":12.5,"t":true})", {"t"}, R"({"n":12.5,"t":"R"})"},
      // A JSON text in a string keeps its own form too; only the string's
      // escapes are written anew.
      {R"({"s":"{\"a\":{\"b\":1}, \"c\": 2}"})", {"s", "a", "b"}, R"({"s":"{\"a\":{\"b\":\"R\"}, \"c\": 2}"})"},
      {R"({"s":"[1, {\"k\": 2}]"})", {"s", "1", "k"}, R"({"s":"[1, {\"k\": \"R\"}]"})"},
      {R"(["{\"k\": 2}"])", {"0", "k"}, R"(["{\"k\": \"R\"}"])"},
      {R"({"s":"{\u0022k\u0022: 2, \"u\": \"\u00e9\/\"}"})", {"s", "k"}, R"({"s":"{\"k\": \"R\", \"u\": \"é/\"}"})"},
      // A name given twice: its value is redacted, the earlier member goes.
      {R"({"k":"first", "k":"second"})", {"k"}, R"({"k":"R"})"},
      {R"({"o":{"k":1},"o":{"k":2}})", {"o", "k"}, R"({"o":{"k":"R"}})"},
      // A missing last member is added after the present ones.
      {R"({ "a" : { "x" : 1 } })", {"a", "y"}, R"({ "a" : { "x" : 1,"y":"R" } })"},
      {R"({"a":{ }})", {"a", "y"}, R"({"a":{"y":"R" }})"},
      // A document that is one string: "" names it, ".k" a member of the
      // JSON it holds, as the pipeline's paths do.
      {R"("plain")", {""}, R"("R")"},
      {R"("{\"k\":1,\"j\":2}")", {"", "k"}, R"("{\"k\":\"R\",\"j\":2}")"},
      {R"({"a":{"b":1}})", {"a", "x", "y"}, nullptr, "Key 'x' not found"},
      {R"({"a":{"b":1}})", {"a", "0"}, nullptr, "Expected array for index '0', found non-array"},
      {R"({"a":[1,2]})", {"a", "5"}, nullptr, "Array index 5 out of bounds (length 2)"},
      {R"({"a":[1,2]})", {"a", "k"}, nullptr, "Expected object or array at 'k', found Array [2 elements]"},
      // Values found on the way are named by kind and size only.
      {R"({"a":5})", {"a", "b"}, nullptr,
       "Key 'a' is neither a JSON string nor an object/array (found: Number [1 bytes])"},
      {R"({"a":true})", {"a", "b"}, nullptr, "Key 'a' is neither a JSON string nor an object/array (found: Bool(true))"},
      {R"({"a":["hi"]})", {"a", "0", "x"}, nullptr, "Expected object or array at 'x', found String [2 bytes]"},
      {R"({"a":["h\u00e9"]})", {"a", "0", "x"}, nullptr, "Expected object or array at 'x', found String [3 bytes]"},
      {R"({"a":[[1,2]]})", {"a", "0", "x"}, nullptr, "Expected object or array at 'x', found Array [2 elements]"},
      {R"({"a":["hi"]})", {"a", "0", "1"}, nullptr, "Expected array for index '1', found non-array"},
      {"5", {"a"}, nullptr, "Expected object or array at 'a', found Number [1 bytes]"},
      {R"({"a":{}})", {}, nullptr, "Empty path"},
  };
  for (const auto& c : cases) {
    auto out = redact(c.doc, {item(c.path)});
    if (c.result) {
      ASSERT_TRUE(out) << c.doc << " " << out.error();
      EXPECT_EQ(*out, c.result) << c.doc;
    } else {
      ASSERT_FALSE(out) << c.doc;
      std::string list = "[";
      for (std::size_t i = 0; i < c.path.size(); ++i) list += (i ? ", \"" : "\"") + c.path[i] + "\"";
      EXPECT_EQ(out.error(), "Failed to apply redaction at path " + list + "]: " + c.error);
    }
  }
  auto out = redact(R"({"s":"hello"})", {item({"s", "x"})});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Failed to apply redaction at path [\"s\", \"x\"]: Failed to parse nested JSON at 's': "
                         "syntax error at byte 0: expected a value, found an invalid literal");
  // The nesting bound holds inside strings too; the document around them
  // is shallow.
  for (const std::size_t depth : {std::size_t{512}, std::size_t{513}}) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    out = redact(json{{"s", deep}}.dump(), {item({"s", "0"})});
    EXPECT_EQ(static_cast<bool>(out), depth == 512);
    if (!out) {
      EXPECT_EQ(out.error(), "Failed to apply redaction at path [\"s\", \"0\"]: Failed to parse nested JSON at 's': "
                             "nesting deeper than 512 levels");
    }
  }
}

TEST(PathRedaction, EscapesSurviveARewrite) {
  const std::string text = fixture("escapes.json");
  auto out = redact(text, {item({"escapes", "secret"})});
  ASSERT_TRUE(out) << out.error();
  // Only the redacted value changes; escapes, line breaks and member order
  // stay as written.
  std::string want = text;
  want.replace(want.find("\"redact me\""), 11, "\"R\"");
  EXPECT_EQ(*out, want);

  // The member names of the fixture: dotted, digits, empty.
  out = redact(text, {item({"a", "b"}), item({"0", "1"}), item({"", ""}), item({"list", "2", "x"})});
  ASSERT_TRUE(out) << out.error();
  json got = json::parse(*out);
  EXPECT_EQ(got["a.b"], "R");
  EXPECT_EQ(got["a"]["b"], "R");
  EXPECT_EQ(got["0"]["1"], "R");
  EXPECT_EQ(got[""][""], "R");
  EXPECT_EQ(got["list"], json::parse(R"([10, "twenty", {"x": "R"}])"));
}

TEST(PathRedaction, JsonInAStringInAString) {
  const std::string text = fixture("nested_strings.json");
  auto out = redact(text, {item({"envelope", "payload", "card", "number"}, marker(18)),
                           item({"envelope", "payload", "card", "holder"}), item({"envelope", "kind"})});
  ASSERT_TRUE(out) << out.error();
  json doc = json::parse(*out);
  json middle = json::parse(doc["envelope"].get<std::string>());
  json inner = json::parse(middle["payload"].get<std::string>());
  EXPECT_EQ(inner, json::parse(R"({"card":{"holder":"R","number":"!-REDACTED 18B DODIDOD.IO-!"}})"));
  EXPECT_EQ(middle["kind"], "R");
  EXPECT_EQ(out->find("4111"), std::string::npos);
  // Each string is written back once, innermost first.
  auto& sink = log::capture();
  out = redact(text, {item({"envelope", "payload", "card", "number"}), item({"envelope", "payload", "card", "holder"})});
  ASSERT_TRUE(out);
  std::vector<std::string> rewrites;
  for (const auto& m : sink.messages(kTarget))
    if (m.starts_with("Re-serialized")) rewrites.push_back(m.substr(0, m.find(':')));
  EXPECT_EQ(rewrites, (std::vector<std::string>{"Re-serialized nested JSON at key 'payload'",
                                                "Re-serialized nested JSON at key 'envelope'"}));
  const auto lines = sink.messages(kTarget);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Key 'envelope' contains nested JSON string, parsing..."), 1);
}

TEST(PathRedaction, ReplacingAValueDropsTheNestedTextsInsideIt) {
  // a.s.k goes first (deeper) through the string s; then a.s replaces the
  // string itself, then a replaces the whole object: the last word is a's.
  // A string holding JSON in which a value was redacted is redacted whole,
  // whatever its own replacement: that could hold the inner value's text.
  const std::string doc = R"({"a":{"s":"{\"k\":1}"},"b":"{\"k\":2}"})";
  auto out = redact(doc, {item({"a", "s"}, "S"), item({"a", "s", "k"}, "K"), item({"b", "k"}, "B")});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"a":{"s":")" + marker(7) + R"("},"b":"{\"k\":\"B\"}"})");
  // A replacement that is a marker already stands as it is.
  out = redact(doc, {item({"a", "s"}, marker(99)), item({"a", "s", "k"}, "K")});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"a":{"s":")" + marker(99) + R"("},"b":"{\"k\":2}"})");
  out = redact(doc, {item({"a"}, "A"), item({"a", "s", "k"}, "K")});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"a":"A","b":"{\"k\":2}"})");
  // A string only read, never changed, keeps its text as it was.
  out = redact(doc, {item({"a", "s", "nope", "deeper"}, "x"), item({"b", "k"}, "B")}, RedactionStrategy::by_keys({}));
  EXPECT_FALSE(out);
}

// The strings a text holds, and the strings of the JSON texts they hold,
// down to the last level.
std::vector<std::string> decoded_texts(const std::string& text) {
  std::vector<std::string> out{text};
  std::vector<json> stack;
  if (json::accept(text)) stack.push_back(json::parse(text));
  while (!stack.empty()) {
    json v = std::move(stack.back());
    stack.pop_back();
    if (v.is_string()) {
      out.push_back(v.get<std::string>());
      if (json::accept(out.back())) stack.push_back(json::parse(out.back()));
    } else if (v.is_structured()) {
      for (auto& child : v) stack.push_back(child);
    }
  }
  return out;
}

// Whether a 16-byte run of `secret` occurs in any text.
bool shows(const std::vector<std::string>& texts, const std::string& secret) {
  for (std::size_t i = 0; i + 16 <= secret.size(); ++i)
    for (const auto& t : texts)
      if (t.find(secret.substr(i, 16)) != std::string::npos) return true;
  return false;
}

TEST(PathRedaction, AStringHoldingRedactedJsonIsRedactedWhole) {
  const std::string secret = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike";
  // Each level a string holding the JSON of the level below it.
  const struct {
    int levels;
    std::vector<std::string> outer;  // path of the string holding the others
    std::vector<std::string> inner;  // path of the secret
  } cases[] = {
      {1, {"p"}, {"p", "deep"}},
      {2, {"p"}, {"p", "q", "deep"}},
      {2, {"p", "q"}, {"p", "q", "deep"}},
      {3, {"p"}, {"p", "q", "r", "deep"}},
      {3, {"p", "q", "r"}, {"p", "q", "r", "deep"}},
  };
  for (const auto& c : cases) {
    json level = {{"deep", secret}, {"n", 1e5}};
    const char* names[] = {"r", "q", "p"};
    for (int i = 3 - c.levels; i < 3; ++i) level = {{names[i], level.dump()}, {"n", 7}};
    const std::string doc = level.dump();
    // What the outer string's item holds: its text, for by_nmers with only
    // a piece in the middle replaced by a marker.
    json outer_value = json::parse(doc);
    for (std::size_t i = 0; i < c.outer.size(); ++i) {
      outer_value = outer_value[c.outer[i]];
      if (i + 1 < c.outer.size()) outer_value = json::parse(outer_value.get<std::string>());
    }
    const std::string original = outer_value.get<std::string>();
    std::string by_nmers = original;
    by_nmers.replace(by_nmers.size() / 3, 20, " " + marker(20) + " ");
    for (const bool reversed : {false, true}) {
      std::vector<RedactionItem> items{item(c.outer, by_nmers), item(c.inner, marker(secret.size()))};
      if (reversed) std::swap(items[0], items[1]);
      auto out = redact(doc, items, RedactionStrategy::by_nmers());
      ASSERT_TRUE(out) << out.error();
      EXPECT_FALSE(shows(decoded_texts(*out), secret)) << c.levels << " " << *out;
      EXPECT_NE(out->find(marker(original.size())), std::string::npos) << *out;
    }
    // Without an item of its own the outer string keeps all but the secret.
    auto out = redact(doc, {item(c.inner, "R")}, RedactionStrategy::by_nmers());
    ASSERT_TRUE(out) << out.error();
    const auto texts = decoded_texts(*out);
    EXPECT_FALSE(shows(texts, secret));
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
      return json::accept(t) && json::parse(t) == json{{"deep", "R"}, {"n", 1e5}};
    })) << *out;
  }
}

TEST(PathRedaction, ValuesNotRedactedKeepTheirBytes) {
  const std::string values[] = {
      "123456789012345678901234567890",
      "-98765432109876543210987654321",
      "1.0",
      "1e5",
      "-0.0",
      "0.1",
      "0.10",
      "2.5E-3",
      "1E+400",
      R"("tab\there \"quoted\" back\\slash \/ \u00E9 \u2028")",
      "\"Gr\u00fc\u00dfe, \u6771\u4eac, \U0001F600\"",
      R"("\ud83d\ude00")",
      R"([1, 2.50, {"x" : -0}])",
      R"("{\"inner\": 1e5, \"text\": \"caf\u00e9\"}")",
      "true",
      "null",
  };
  for (const std::string& value : values) {
    const std::string head = "{\n  \"keep\" :  " + value + ",\n  \"gone\": \"secret text\",\n  \"also\": [";
    const std::string doc = head + value + "]\n}\n";
    auto out = redact(doc, {item({"gone"}, "R")});
    ASSERT_TRUE(out) << value << " " << out.error();
    std::string want = doc;
    want.replace(want.find("\"secret text\""), 13, "\"R\"");
    EXPECT_EQ(*out, want) << value;
  }
  // Inside a string holding JSON the JSON keeps its own form; only the
  // string's escapes are written anew.
  const std::string doc = R"({"s": "{\"n\": 123456789012345678901234567890, \"f\": 1e5, \"t\": \"caf\\u00e9\", \"x\": \"y\"}"})";
  auto out = redact(doc, {item({"s", "x"}, "R")});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"s": "{\"n\": 123456789012345678901234567890, \"f\": 1e5, \"t\": \"caf\\u00e9\", \"x\": \"R\"}"})");
}

TEST(PathRedaction, DepthOrderAndLaterItemsWin) {
  auto out = redact(R"({"a":{"b":{"c":1}}})", {item({"a", "b"}, "outer"), item({"a", "b", "c"}, "inner")});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"a":{"b":"outer"}})");
  out = redact(R"({"a":1})", {item({"a"}, "first"), item({"a"}, "second")});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"a":"second"})");
}

TEST(PathRedaction, AnItemIsAppliedAtItsPath) {
  const std::string doc = R"({"a":{"s":"a \\\"quoted\\\" text  ","n":5,"o":{"k":1}}, "b": 1})";
  for (const std::string name : {"s", "n", "o"}) {
    auto out = redact(doc, {item({"a", name}, "R")});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(json::parse(*out)["a"][name], "R");
    // Every byte outside the value stays as written.
    const auto value = json::parse(doc)["a"][name].dump();
    const std::string written = name == "s" ? R"("a \\\"quoted\\\" text  ")" : value;
    const std::size_t at = doc.find(written);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(*out, doc.substr(0, at) + "\"R\"" + doc.substr(at + written.size())) << name;
  }
  // A missing last member is added; a path that leads nowhere fails the call.
  auto out = redact(doc, {item({"a", "missing"}, "R")});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(json::parse(*out)["a"]["missing"], "R");
  out = redact(doc, {item({"a", "missing", "deeper"}, "R")});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().ends_with("Key 'missing' not found")) << out.error();
}

TEST(PathRedaction, EveryValueOnePathNamesIsRedacted) {
  // A dotted member name and the nested member it spells; a name given twice.
  auto out = redact(R"({"a.b": "x", "a": {"b": "y"}})", {item({"a", "b"}, "R")});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"a.b": "R", "a": {"b": "R"}})");
}

TEST(PathRedaction, EarlierValuesOfARepeatedNameDoNotSurviveARewrite) {
  // The pipeline read only the last value of a name; the earlier ones were
  // never judged, and go with their member whenever the text is rewritten.
  const struct {
    const char* text;
    std::vector<RedactionItem> items;
    const char* out;
  } cases[] = {
      {R"({"k": "unjudged", "k": "judged", "j": "x"})", {item({"k"}, "R")}, R"({"k": "R", "j": "x"})"},
      {R"({"k": "one", "k": "two"})", {item({"k"}, "R")}, R"({"k": "R"})"},
      {R"({"a": "never", "a": "allowed", "b": "denied"})", {item({"b"}, "R")},
       R"({"a": "allowed", "b": "R"})"},
      {"{\n  \"a\": 1,\n  \"b\": 2,\n  \"a\": 3,\n  \"b\": \"denied\"\n}", {item({"b"}, "R")},
       "{\n  \"a\": 3,\n  \"b\": \"R\"\n}"},
      {R"({"o": {"k": "unjudged"}, "o": {"k": "judged"}})", {item({"o", "k"}, "R")},
       R"({"o": {"k": "R"}})"},
      // Repeated names anywhere in the document, in arrays and in objects
      // that hold no redaction, and names written with escapes.
      {R"({"l": [{"x": 1, "x": 2}], "\u0078": 0, "x": "d"})", {item({"x"}, "R")},
       R"({"l": [{"x": 2}], "x": "R"})"},
      // Inside a member that goes, nothing is looked at twice.
      {R"({"p": {"q": 1, "q": 2}, "p": 3, "z": "d"})", {item({"z"}, "R")}, R"({"p": 3, "z": "R"})"},
      // Inside a value that is replaced whole, nothing is left to drop.
      {R"({"p": {"q": 1, "q": 2}})", {item({"p"}, "R")}, R"({"p": "R"})"},
      // Inside a string holding JSON on the item's path; a string elsewhere
      // stays as written.
      {R"({"s": "{\"a\": \"x\", \"a\": \"y\", \"b\": \"d\"}", "t": "{\"a\": 1, \"a\": 2}"})",
       {item({"s", "b"}, "R")}, R"({"s": "{\"a\": \"y\", \"b\": \"R\"}", "t": "{\"a\": 1, \"a\": 2}"})"},
  };
  for (const auto& c : cases) {
    auto out = redact(c.text, c.items);
    ASSERT_TRUE(out) << c.text << ": " << out.error();
    EXPECT_EQ(*out, c.out) << c.text;
  }
  // With nothing to redact the text comes back as it is, repeated names and all.
  const std::string text = R"({"a": 1, "a": 2, "k": "v"})";
  auto out = redact(text, {}, RedactionStrategy::by_keys({KeyGroup{{"x", "y"}}}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, text);
}

TEST(PathRedaction, LogLinesOfOneCall) {
  auto& sink = log::capture();
  auto out = redact(R"({"a":{"b":"xy"},"c":[1,2]})", {item({"c", "1"}, "RR"), item({"a", "b"}, "R"), item({"a"}, "Z")});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"a":"Z","c":[1,"RR"]})");
  EXPECT_EQ(sink.messages(kTarget),
            (std::vector<std::string>{
                "Processing 3 redactions, max_depth: 2",
                "Redaction 0: path=[\"c\", \"1\"], depth=2",
                "Redaction 1: path=[\"a\", \"b\"], depth=2",
                "Redaction 2: path=[\"a\"], depth=1",
                "Processing depth level: 2",
                "Applying redaction at path: [\"c\", \"1\"]",
                "Key 'c' contains native JSON array, recursing directly...",
                "Replacing array element [1] with redacted value (2 bytes)",
                "Successfully replaced array element [1]",
                "Successfully applied redaction through native JSON at key 'c'",
                "Applying redaction at path: [\"a\", \"b\"]",
                "Key 'a' contains native JSON object, recursing directly...",
                "Replacing key 'b' (old: 2 bytes) with redacted value (1 bytes)",
                "Successfully inserted redacted value for key 'b'",
                "Successfully applied redaction through native JSON at key 'a'",
                "Completed depth 2: applied 2 redactions",
                "Processing depth level: 1",
                "Applying redaction at path: [\"a\"]",
                "Replacing key 'a' (old: 0 bytes) with redacted value (1 bytes)",
                "Successfully inserted redacted value for key 'a'",
                "Completed depth 1: applied 1 redactions",
                "Processing depth level: 0",
                "Completed depth 0: applied 0 redactions",
            }));
}

TEST(PathRedaction, IndexSegments) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> index;
  } cases[] = {{"0", 0},          {"+2", 2},   {"002", 2}, {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
               {"-1", std::nullopt}, {"1a", std::nullopt}, {"++1", std::nullopt}, {" 1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(index_segment(c.text), c.index) << c.text;
}

// --- by_keys expansion ---

RedactionStrategy groups(std::vector<std::vector<std::string>> keys) {
  std::vector<KeyGroup> out;
  for (auto& k : keys) out.push_back(KeyGroup{std::move(k)});
  return RedactionStrategy::by_keys(std::move(out));
}

TEST(ByKeys, MarkersAndItemsTriggerTheirGroups) {
  const std::string text = fixture("by_keys_user.json");
  const json doc = json::parse(text);
  const struct {
    RedactionStrategy strategy;
    std::vector<RedactionItem> items;
    std::vector<std::vector<std::string>> added;  // paths of the items the expansion adds
  } cases[] = {
      // A present marker in user.ssn triggers (ssn, dob); name stays.
      {groups({{"ssn", "dob"}}), {}, {{"user", "ssn"}, {"user", "dob"}}},
      {groups({{"ssn", "missing"}}), {}, {{"user", "ssn"}}},
      // Arrays by element, objects by member in name order, empty ones not at all.
      {groups({{"ssn", "phones", "cards", "empty_list", "empty_obj"}}),
       {},
       {{"user", "ssn"}, {"user", "phones", "0"}, {"user", "phones", "1"}, {"user", "cards", "a"},
        {"user", "cards", "b"}}},
      // A caller's item for user.phones.0: key phones under prefix user.
      {groups({{"phones", "name"}}), {item({"user", "phones", "0"})},
       {{"user", "phones", "0"}, {"user", "phones", "1"}, {"user", "name"}}},
      // A key whose dotted form ends with a group key: "user.name" ends with "name".
      {groups({{"name", "dob"}, {"zzz"}}), {item({"user", "name"})}, {{"user", "name"}, {"user", "dob"}}},
      {groups({{"nothing"}}), {}, {}},
  };
  for (const auto& c : cases) {
    auto expanded = expand_by_keys(doc.dump(), c.items, c.strategy.groups());
    ASSERT_TRUE(expanded);
    ASSERT_EQ(expanded->size(), c.items.size() + c.added.size());
    for (std::size_t i = 0; i < c.added.size(); ++i) {
      const RedactionItem& got = (*expanded)[c.items.size() + i];
      EXPECT_EQ(got.path, c.added[i]);
      EXPECT_EQ(got.depth, c.added[i].size());
      json value = doc;
      for (const auto& s : c.added[i]) value = value.is_array() ? value[std::stoul(s)] : value[s];
      EXPECT_EQ(got.replacement, marker(value.dump().size())) << got.replacement;
    }
  }
  // Counts of the array elements 1 and 22.
  auto expanded = expand_by_keys(doc.dump(), {}, groups({{"ssn", "phones"}}).groups());
  ASSERT_TRUE(expanded);
  EXPECT_EQ((*expanded)[1].replacement, marker(1));
  EXPECT_EQ((*expanded)[2].replacement, marker(2));
}

TEST(ByKeys, MarkersCountTheValuesWrittenCompactly) {
  // Numbers with their digits as written, strings with the escapes the
  // writer uses, containers without blanks.
  const std::string doc =
      R"({"m": "!-REDACTED 1B DODIDOD.IO-!", "n": 1.50e0, "s": "a\u0041\n", "o": {"x" : [1, 2]}, "e": "caf\u00e9"})";
  auto expanded = expand_by_keys(doc, {}, groups({{"m", "n", "s", "o", "e"}}).groups());
  ASSERT_TRUE(expanded);
  std::map<std::string, std::string> got;
  for (const auto& i : *expanded) got[json(i.path).dump()] = i.replacement;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{R"(["m"])", marker(28)},
                                                     {R"(["n"])", marker(6)},
                                                     {R"(["s"])", marker(6)},
                                                     {R"(["o","x"])", marker(5)},
                                                     {R"(["e"])", marker(7)}}));
  EXPECT_FALSE(expand_by_keys("{\"m\": ", {}, groups({{"m"}}).groups()));
}

TEST(ByKeys, RewrittenDocumentAndLogLines) {
  auto& sink = log::capture();
  const std::string doc = R"({"ssn":"!-REDACTED 9B DODIDOD.IO-!","dob":"1990","name":"Ann"})";
  auto out = redact(doc, {}, groups({{"ssn", "dob"}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"ssn":")" + marker(28) + R"(","dob":")" + marker(6) + R"(","name":"Ann"})");
  const auto lines = sink.messages(kTarget);
  const std::vector<std::string> head(lines.begin(), lines.begin() + 7);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "Scanning JSON for existing redaction markers...",
                      "Found existing redaction marker in key 'ssn' at prefix '' (full path: ssn)",
                      "Found 1 path prefixes with existing redaction markers",
                      "by_keys analysis: 1 affected path prefixes",
                      "  Prefix '' has redactions in keys: {\"ssn\"}",
                      "  Group [\"ssn\", \"dob\"] triggered for prefix ''",
                      "Expanded 0 redactions to 2 with by_keys strategy",
                  }));
}

TEST(ByKeys, PrefixesPassThroughJsonStringsAndUnreachableOnesAreSkipped) {
  auto& sink = log::capture();
  // The item's prefix leads through the string s; the group adds its pin
  // and, later in the list, its own member again, whose marker stands.
  auto out = redact(R"({"s":"{\"card\":{\"number\":\"4111\",\"pin\":\"1234\"}}"})",
                    {item({"s", "card", "number"}, "N")}, groups({{"number", "pin"}}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(json::parse(json::parse(*out)["s"].get<std::string>()),
            json::parse(R"({"card":{"number":")" + marker(6) + R"(","pin":")" + marker(6) + R"("}})"));

  // A caller item whose prefix is not there adds nothing and fails on its own.
  out = redact(R"({"a":{}})", {item({"x", "y", "pin"})}, groups({{"pin", "number"}}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Failed to apply redaction at path [\"x\", \"y\", \"pin\"]: Key 'x' not found");
  EXPECT_TRUE(sink.contains(kTarget, "by_keys prefix 'x.y' skipped: Key 'x' not found"));

  // Dotted member names stay whole in the items the expansion adds.
  const json doc = json::parse(R"({"u.v":{"pin":"!-REDACTED 1B DODIDOD.IO-!","number":"12"}})");
  auto expanded = expand_by_keys(doc.dump(), {}, groups({{"pin", "number"}}).groups());
  ASSERT_TRUE(expanded);
  ASSERT_EQ(expanded->size(), 2u);
  EXPECT_EQ((*expanded)[0].path, (std::vector<std::string>{"u.v", "pin"}));
  EXPECT_EQ((*expanded)[1].path, (std::vector<std::string>{"u.v", "number"}));
  out = redact(doc.dump(), {}, groups({{"pin", "number"}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(json::parse(*out)["u.v"]["number"], marker(4));
}

TEST(ByKeys, FailedExpansionItemsAreSkippedWithAWarning) {
  auto& sink = log::capture();
  // The marker sits in an array element: its key is k, its prefix a, and the
  // group's member k of a is the array, whose elements get items.
  auto out = redact(R"({"a":{"k":["!-REDACTED 1B DODIDOD.IO-!","v"]}})", {}, groups({{"k"}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(json::parse(*out)["a"]["k"], json::array({marker(28), marker(3)}));
  EXPECT_TRUE(sink.messages(kTarget, log::Level::Warn).empty());

  // A caller's item of a larger depth replaces a first; the added items
  // below a then cannot be applied and are skipped.
  RedactionItem whole = item({"a"});
  whole.depth = 10;
  out = redact(R"({"a":{"k":["!-REDACTED 1B DODIDOD.IO-!","v"]}})", {whole}, groups({{"k"}}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"a":"R"})");
  const auto warnings = sink.messages(kTarget, log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "Failed to apply redaction at path [\"a\", \"k\", \"0\"]: the value lies inside one replaced already");
}

// --- rewriting by value ---

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Replaces the values it is given a replacement for, opens every string,
// and lists what it met: level and text.
struct ScriptedJudge {
  std::map<std::string, std::string> replace;
  std::vector<std::pair<std::size_t, std::string>> met;

  Verdict operator()(const MetValue& v) {
    const JsonSpans::Node& x = v.tree.node(v.node);
    const std::string text =
        x.kind() == JsonSpans::Kind::String ? v.tree.string_value(v.node) : std::string(v.tree.raw(v.node));
    met.emplace_back(v.level, text);
    auto found = replace.find(text);
    return {found != replace.end() ? &found->second : nullptr, x.kind() == JsonSpans::Kind::String};
  }
};

std::expected<std::string, std::string> judged(std::string_view text, ScriptedJudge& judge,
                                               const RedactionStrategy& strategy = RedactionStrategy::by_values(),
                                               std::size_t shortest = 0) {
  auto out = rewrite_judged_values(text, std::ref(judge), strategy, shortest);
  if (!out) return std::unexpected(out.error());
  // Nothing when nothing was written.
  return *out ? as_text(**out) : std::string(text);
}

TEST(RewriteJudgedValues, EveryValueIsMetInOrderAndInnerOnesFirst) {
  const std::string doc = R"({"a": "x", "s": "{\"b\": [1, \"y\"]}", "n": -2.5, "t": true})";
  ScriptedJudge judge;
  judge.replace = {{"y", "R"}};
  auto out = judged(doc, judge);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"a": "x", "s": "{\"b\": [1, \"R\"]}", "n": -2.5, "t": true})");
  EXPECT_EQ(judge.met, (std::vector<std::pair<std::size_t, std::string>>{
                           {0, "x"}, {0, "{\"b\": [1, \"y\"]}"}, {1, "1"}, {1, "y"}, {0, "-2.5"}, {0, "true"}}));
  // The string holding the redacted value is met after it: a replacement of
  // its own that is no marker turns into one for all of it.
  judge.replace["{\"b\": [1, \"y\"]}"] = "S";
  out = judged(doc, judge);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"a": "x", "s": ")" + marker(15) + R"(", "n": -2.5, "t": true})");
  // Values written shorter than asked for are not met at all.
  judge.met.clear();
  out = judged(doc, judge, RedactionStrategy::by_values(), 4);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(judge.met, (std::vector<std::pair<std::size_t, std::string>>{
                           {0, "{\"b\": [1, \"y\"]}"}, {0, "-2.5"}, {0, "true"}}));
}

TEST(RewriteJudgedValues, NothingRedactedLeavesTheTextAsItIs) {
  const std::string doc = "{ \"a\" : \"x\", \"a\": \"y\", \"\\ud83d lone\": [\"\\udc00\"] }\n";
  ScriptedJudge judge;
  auto out = judged(doc, judge);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, doc);
  // Not even a copy of it comes back.
  auto nothing = rewrite_judged_values(doc, std::ref(judge), RedactionStrategy::by_values());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(judged("{\"a\": 1} 2", judge));
}

TEST(RewriteJudgedValues, AMemberThatGoesTakesWhatWasRedactedInIt) {
  ScriptedJudge judge;
  judge.replace = {{"denied", "R"}};
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      // Redacted only in a member a later one shadows: the member goes, and
      // with it the redaction.
      {R"({"k": "denied", "k": "kept", "z": 1})", R"({"k": "kept", "z": 1})"},
      {R"({"k": {"x": ["denied"]}, "j": 2, "k": 3})", R"({"j": 2, "k": 3})"},
      // Inside a JSON text held in a string: that text is written anew.
      {R"({"s": "{\"x\": \"denied\", \"x\": 2}", "t": "{\"x\": 1, \"x\": 2}"})",
       R"({"s": "{\"x\": 2}", "t": "{\"x\": 1, \"x\": 2}"})"},
      // Redacted elsewhere: the earlier members of every repeated name go.
      {R"({"a": 1, "a": 2, "b": "denied", "c": {"d": 1, "d": 2}})", R"({"a": 2, "b": "R", "c": {"d": 2}})"},
  };
  for (const auto& c : cases) {
    auto out = judged(c.in, judge);
    ASSERT_TRUE(out) << c.in << ": " << out.error();
    EXPECT_EQ(*out, c.out) << c.in;
  }
}

TEST(RewriteJudgedValues, ByKeysWidensFromTheValuesWritten) {
  ScriptedJudge judge;
  judge.replace = {{"123-45-6789", marker(11)}};
  const std::string doc = R"({"user": {"ssn": "123-45-6789", "dob": "1990-01-01", "name": "Ann"}, "ssn": "other"})";
  auto out = judged(doc, judge, groups({{"ssn", "dob"}}));
  ASSERT_TRUE(out) << out.error();
  // The group is triggered under user only; the expansion's markers count
  // the values as written.
  EXPECT_EQ(*out, R"({"user": {"ssn": ")" + marker(13) + R"(", "dob": ")" + marker(12) +
                      R"(", "name": "Ann"}, "ssn": "other"})");
}

// A generated JSON text for the judged rewrite: objects with names from a
// small pool (given twice now and then), arrays and runs of arrays, words
// short and long, texts that start with "D" (which the judge below
// replaces), escapes, strings holding JSON, numbers and literals, white
// space between tokens; `plain`: no name given twice and no string holding
// JSON, so that the rewrite may go without the tree.
// Draws of a seeded generator that body makers share.
class Draws {
 protected:
  explicit Draws(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return rng_() % n; }
  std::string ws() { return below(4) == 0 ? std::string(1 + below(2), below(2) ? ' ' : '\n') : ""; }

  std::string word(std::size_t size, char first) {
    std::string out(1, first);
    while (out.size() < size) out += below(6) == 0 ? ' ' : static_cast<char>('a' + below(26));
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

class JudgedBodies : Draws {
 public:
  explicit JudgedBodies(std::uint64_t seed) : Draws(seed) {}

  std::string body(bool plain) {
    plain_ = plain;
    std::string out;
    value(out, 4);
    return out;
  }

 private:

  std::string string() {
    switch (below(plain_ ? 7 : 9)) {
      case 0: return "\"" + word(1 + below(8), 'w') + "\"";
      case 1: return "\"" + word(22 + below(60), 'L') + "\"";
      case 2: case 3: return "\"" + word(22 + below(90), 'D') + "\"";
      case 4: return "\"D" + word(20 + below(20), 'e') + "\\n\\u0041\\\"x\"";
      case 5: return "\"" + word(10 + below(30), 'e') + "\\u00e9\\/\"";
      case 6: return "\"" + redaction_marker_text(below(300)) + "\"";
      case 7: return "\"{\\\"x\\\": \\\"" + word(22 + below(40), 'D') + "\\\", \\\"y\\\": [1, 2]}\"";
      default: return "\"" + std::to_string(below(1000000)) + std::string(20, '7') + "\"";
    }
  }

  void value(std::string& out, int depth) {
    const std::size_t pick = below(10);
    if (depth == 0 || pick < 4) {
      static const char* const kScalars[] = {"true", "false", "null", "-12.5e3", "123456789012345678901234"};
      out += below(3) == 0 ? kScalars[below(5)] : string();
      return;
    }
    if (pick < 6) {
      const std::size_t run = below(3) == 0 ? 1 + below(30) : 1;
      for (std::size_t i = 0; i < run; ++i) out += "[" + ws();
      for (std::size_t n = below(5), i = 0; i < n; ++i) {
        if (i) out += "," + ws();
        value(out, depth - 1);
      }
      for (std::size_t i = 0; i < run; ++i) out += ws() + "]";
      return;
    }
    static const char* const kNames[] = {"a", "b", "c", "d", "e", "f", "a.b", "\\u0061"};
    std::vector<std::string> names;
    for (std::size_t n = below(6); n > 0; --n) names.push_back(kNames[below(std::size(kNames))]);
    if (plain_) {
      // "\u0061" reads as "a".
      std::set<std::string> seen;
      std::vector<std::string> unique;
      for (const auto& name : names)
        if (seen.insert(name == "\\u0061" ? "a" : name).second) unique.push_back(name);
      names = unique;
    }
    out += "{" + ws();
    for (std::size_t i = 0; i < names.size(); ++i) {
      out += (i ? "," + ws() : "") + "\"" + names[i] + "\"" + ws() + ":" + ws();
      value(out, depth - 1);
    }
    out += ws() + "}";
  }

  bool plain_ = false;
};

// Texts starting with "D" are replaced, by a marker or by a text that needs
// escapes; every string is asked to be opened. What it met is listed.
struct DenyingJudge {
  bool markers = true;
  std::vector<std::pair<std::size_t, std::string>> met;
  std::deque<std::string> made;

  Verdict operator()(const MetValue& v) {
    const JsonSpans::Node& x = v.tree.node(v.node);
    const bool string = x.kind() == JsonSpans::Kind::String;
    const std::string text = string ? v.tree.string_value(v.node) : std::string(v.tree.raw(v.node));
    met.emplace_back(v.level, text);
    const std::string* replacement = nullptr;
    if (string && text.starts_with("D"))
      replacement = &made.emplace_back(markers ? marker(text.size()) : "R\"" + std::to_string(text.size()) + "\\");
    return {replacement, string};
  }
};

// Warnings and errors, in the order made.
std::vector<std::string> warnings(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.level <= log::Level::Warn) out.push_back(r.message);
  return out;
}

// What one reading of a judged rewrite gave: the text written, "" when
// nothing was, or the error; with the values its judge met, in order.
struct Reading {
  std::string name;
  std::optional<std::string> written;
  std::string error;
  std::vector<std::string> warned;
  std::vector<std::pair<std::size_t, std::string>> met;
};

// Every reading of the judged rewrite, expected alike: as the rewrite
// chooses it without debug records (which it may read without the tree),
// twice, as a process's first and later runs, and with them (over the
// tree); then each reading taken on purpose, the tree and the reading
// without it (where that applies), at both levels. The same text or error
// and warnings from all, and from the two readings taken on purpose the
// same values met in the same order. The text written, when one was.
std::optional<std::string> rewritten_both_ways(const std::string& text, const RedactionStrategy& strategy,
                                               std::size_t shortest, bool likely_unchanged, bool markers) {
  auto& sink = log::capture();
  const log::Level before = log::max_level();
  const bool widen = strategy.kind() == RedactionStrategy::Kind::ByKeys && !strategy.groups().empty();
  std::vector<Reading> readings;
  const auto take = [&](std::string name, log::Level level, const auto& rewrite) {
    sink.clear();
    log::set_max_level(level);
    DenyingJudge judge;
    judge.markers = markers;
    const std::optional<detail::Rewritten> out = rewrite(judge);
    if (!out) return;  // the reading does not apply to this text
    Reading r{std::move(name), std::nullopt, {}, warnings(sink), std::move(judge.met)};
    if (!*out) {
      r.error = out->error();
    } else {
      r.written = **out ? as_text(***out) : std::string();
    }
    readings.push_back(std::move(r));
  };
  for (const log::Level level : {log::Level::Warn, log::Level::Trace}) {
    const std::string at = level == log::Level::Warn ? " at the default level" : " with debug records";
    for (const char* run : {"first", "second"}) {
      take(std::string("chosen, ") + run + " run" + at, level, [&](DenyingJudge& judge) {
        return std::optional(rewrite_judged_values(text, std::ref(judge), strategy, shortest, likely_unchanged));
      });
    }
    take("over the tree" + at, level, [&](DenyingJudge& judge) {
      return std::optional(detail::rewrite_over_tree(text, std::ref(judge), strategy, shortest, likely_unchanged));
    });
    take("without the tree" + at, level, [&](DenyingJudge& judge) {
      return detail::rewrite_without_tree(text, std::ref(judge), shortest, widen ? &strategy.groups() : nullptr);
    });
  }
  log::set_max_level(before);
  const Reading& first = readings.front();
  const Reading* tree = nullptr;
  for (const Reading& r : readings) {
    SCOPED_TRACE(r.name + " against " + first.name);
    EXPECT_EQ(r.written, first.written);
    EXPECT_EQ(r.error, first.error);
    EXPECT_EQ(r.warned, first.warned);
    if (r.name.starts_with("chosen")) {
      EXPECT_EQ(r.met, first.met);
    }
    if (r.name.starts_with("over the tree")) tree = &r;
    if (r.name.starts_with("without the tree")) {
      EXPECT_EQ(r.met, tree->met);
    }
  }
  if (!first.written || first.written->empty()) return std::nullopt;
  return first.written;
}

// The rewrite of a text that holds no name given twice and no string
// holding JSON goes without the tree where no debug records are wanted; it
// writes what the walk over the tree writes (which the rewrite takes with
// debug records on), and its judge meets the same values in the same order.
// Generated texts, plain and not, some broken; by_values, by_nmers and
// by_keys without groups; values of every size met, or only longer ones.
TEST(RewriteJudgedValues, WithoutTheTreeItWritesWhatTheTreeWrites) {
  std::size_t written = 0;
  for (std::uint64_t seed = 1; seed <= 1500; ++seed) {
    JudgedBodies bodies(seed);
    std::string text = bodies.body(seed % 3 != 0);
    if (seed % 11 == 0) text.insert(seed % text.size(), seed % 2 ? "," : "\"");
    const std::size_t shortest = seed % 4 == 0 ? 0 : (seed % 4 == 1 ? 5 : 21);
    const RedactionStrategy strategies[] = {RedactionStrategy::by_values(), RedactionStrategy::by_nmers(),
                                            RedactionStrategy::by_keys({})};
    const RedactionStrategy& strategy = strategies[seed % 3];
    const bool likely_unchanged = seed % 5 == 0;
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", shortest " << shortest << ", text " << text);
    written += rewritten_both_ways(text, strategy, shortest, likely_unchanged, seed % 4 != 3).has_value();
  }
  EXPECT_GT(written, 500u);
}

// Bodies for the by_keys rewrite: objects named from a few names that
// the groups hold (one that ends with another), nests of arrays up to 40
// deep, denied strings (starting with "D"), strings holding markers and
// escapes; now and then what the tree must read (a dotted name, a name
// given twice, an escape that spells a letter, a string holding JSON, a
// text that is one string).
class KeyedBodies : Draws {
 public:
  explicit KeyedBodies(std::uint64_t seed) : Draws(seed) {}

  std::string body() {
    std::string out;
    if (below(40) == 0) return string();
    if (below(6) == 0) {
      value(out, 5);
    } else {
      object(out, 5);
    }
    return out;
  }

 private:
  bool rarely() { return below(30) == 0; }

  std::string string() {
    switch (below(11)) {
      case 0: case 1: return "\"" + word(1 + below(6), 'w') + "\"";
      case 2: case 3: return "\"" + word(8 + below(40), 'D') + "\"";
      case 4: return "\"" + word(22 + below(40), 'L') + "\"";
      case 5: return "\"D" + word(4 + below(20), 'e') + "\\n\\u00e9\\/\\\\\\\"x\"";
      case 6: {
        // Ours or another system's, of any label; now and then with its
        // "!" escaped, which only a decoding finds.
        static const char* const kLabels[] = {"X", "OTHER", "A.B-C", ""};
        std::string mark = below(2) ? marker(below(300))
                                    : "!-REDACTED " + std::to_string(below(300)) + "B " + kLabels[below(4)] + "-!";
        if (below(5) == 0) mark = " " + mark + " ";
        if (rarely()) mark.replace(0, 1, "\\u0021");
        return "\"" + mark + "\"";
      }
      case 7: {
        // A marker's word alone marks a string too, escaped or not, however short.
        static const char* const kWords[] = {"\"!-REDACTED\"", "\"\\u0021-REDACTED\""};
        return below(3) ? "\"x\\t " + marker(below(50)) + " y\"" : kWords[below(2)];
      }
      case 8: return rarely() ? "\"D" + word(10, 'a') + "\\u0041\"" : "\"" + word(3 + below(20), 'a') + "\\t\"";
      case 9: return rarely() ? "\"{\\\"k\\\": \\\"" + word(22, 'D') + "\\\"}\"" : "\"" + std::to_string(below(99999)) + "\"";
      default: return "\"" + word(5 + below(20), 'm') + "\"";
    }
  }

  void value(std::string& out, int depth) {
    const std::size_t pick = below(10);
    if (depth == 0 || pick < 3) {
      static const char* const kScalars[] = {"true", "false", "null", "-12.5e3", "0", "123456789012345678901234"};
      out += below(3) == 0 ? kScalars[below(std::size(kScalars))] : string();
      return;
    }
    if (pick < 6) {
      const std::size_t run = below(3) == 0 ? 1 + below(40) : 1;
      for (std::size_t i = 0; i < run; ++i) out += "[" + ws();
      for (std::size_t n = below(5), i = 0; i < n; ++i) {
        if (i) out += ws() + "," + ws();
        value(out, depth - 1);
      }
      for (std::size_t i = 0; i < run; ++i) out += ws() + "]";
      return;
    }
    object(out, depth);
  }

  void object(std::string& out, int depth) {
    static const char* const kNames[] = {"k", "z", "a", "b", "xk", "c", "k2", "\\u00e9", "\\u00e9k"};
    // Names of digits only are index segments in a path, never its key;
    // the others here are names like any.
    static const char* const kNumbers[] = {"1", "0", "007", "+2", "-1", "", "18446744073709551616", "1a"};
    std::vector<std::string> names;
    for (std::size_t n = below(6); n > 0; --n) {
      std::string name = below(4) == 0 ? kNumbers[below(std::size(kNumbers))] : kNames[below(std::size(kNames))];
      if (rarely()) name = below(2) ? "a.b" : "\\u006b";
      if (std::find(names.begin(), names.end(), name) == names.end() || rarely()) names.push_back(name);
    }
    out += "{" + ws();
    for (std::size_t i = 0; i < names.size(); ++i) {
      out += (i ? ws() + "," + ws() : "") + "\"" + names[i] + "\"" + ws() + ":" + ws();
      value(out, depth - 1);
    }
    out += ws() + "}";
  }

};

// The by_keys rewrite of judged values goes without the tree where no
// debug records are wanted: it writes what the walk over the tree and its
// expansion write (which the rewrite takes with debug records on), with
// the same errors and warnings, and its judge meets the same values in the
// same order; so does the tree at the default level, and every reading
// run again. Generated bodies (names of digits only, empty and repeated
// names, markers of every label, nests of arrays and objects) under
// several sets of groups (one whose key ends with another's, some with
// keys of digits only, one with a dotted key), values of every size met or
// only longer ones, verdicts that are markers or texts to escape.
TEST(RewriteJudgedValues, ByKeysWithoutTheTreeItWritesWhatTheTreeWrites) {
  // The last holds a dotted key; two take names of digits only, which no
  // value's path has as its key.
  const std::vector<std::vector<KeyGroup>> group_sets = {
      {{{"k", "z"}}},
      {{{"a", "b"}}, {{"k"}}},
      {{{"xk"}}, {{"c", "k"}}},
      {{{"k", "z"}}, {{"a"}}, {{"b", "c", "k2", "\xC3\xA9"}}},
      {{{"k", "1", "z"}}, {{"1"}}, {{"0", "-1", "a"}}},
      {{{"b", "007", "+2"}}, {{"1a", "18446744073709551616"}}},
      {{{"a.b", "k"}}},
  };
  std::size_t written = 0, widened = 0;
  for (std::uint64_t seed = 1; seed <= 5000; ++seed) {
    KeyedBodies bodies(seed);
    std::string text = bodies.body();
    if (seed % 37 == 0) text.insert(seed % text.size(), seed % 2 ? "," : "]");
    const std::size_t shortest = seed % 4 == 0 ? 0 : (seed % 4 == 1 ? 5 : 21);
    const auto strategy = RedactionStrategy::by_keys(group_sets[seed % 10 == 0 ? 6 : seed % 6]);
    const bool markers = seed % 7 != 3;
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", shortest " << shortest << ", text " << text);
    const std::optional<std::string> out = rewritten_both_ways(text, strategy, shortest, seed % 5 == 0, markers);
    if (!out) continue;
    ++written;
    // Written beyond what the judge replaced: a group was triggered.
    DenyingJudge plain;
    plain.markers = markers;
    const auto by_values = rewrite_judged_values(text, std::ref(plain), RedactionStrategy::by_values(), shortest, false);
    widened += !by_values->has_value() || as_text(**by_values) != *out;
  }
  EXPECT_GT(written, 2000u);
  EXPECT_GT(widened, 1000u);
}

// Texts whose expansion the tree finds otherwise than a reading of the
// values alone would: a dotted name that a path of nested names spells
// too, a marker whose "!" is escaped, a text that is one string. Each is
// written as the tree writes it.
TEST(RewriteJudgedValues, ByKeysReadsTheTreeWherePathsOrEscapesNeedIt) {
  const auto strategy = RedactionStrategy::by_keys({{{"k", "z"}}});
  const std::string denied = "\"Ddenied value\"";
  const std::string escaped_mark = "\"\\u0021-REDACTED" + marker(4).substr(10) + "\"";
  // Each with whether "kept?" stays.
  const std::vector<std::pair<std::string, bool>> texts = {
      {"{\"a.b\": {\"k\": " + denied + "}, \"a\": {\"b\": {\"z\": \"kept?\"}}}", true},
      {"{\"a\": {\"b\": {\"k\": " + denied + "}}, \"a.b\": {\"z\": \"kept?\"}}", false},
      {"{\"k\": " + escaped_mark + ", \"z\": \"kept?\"}", false},
      {denied, false},
  };
  for (const auto& [text, kept] : texts) {
    SCOPED_TRACE(text);
    const std::optional<std::string> out = rewritten_both_ways(text, strategy, 0, false, true);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->find("kept?") != std::string::npos, kept);
  }
}


// A member named by digits alone is an index segment in a path: never the
// key whose group a value triggers, which is the name of a member further
// out. The empty name is a name like any, and its object the holder. Each
// text as every reading writes it, at each level and on every run.
TEST(RewriteJudgedValues, ByKeysNamesOfDigitsAreNeverTheKey) {
  const std::string mark = "!-REDACTED 1B AB-!";  // another system's, 20 bytes written
  const struct {
    std::vector<std::vector<std::string>> groups;
    std::string text;
    std::string want;
  } cases[] = {
      {{{"ssn", "dob", "phones"}, {"1"}},
       R"({"dob":{"b":7,"1":")" + mark + R"("}})",
       R"({"dob":{"b":")" + marker(1) + R"(","1":")" + marker(20) + R"("}})"},
      {{{"ssn", "dob"}},
       R"({"ssn":{"1":")" + mark + R"("},"dob":5,"name":"kept"})",
       R"({"ssn":{"1":")" + marker(20) + R"("},"dob":")" + marker(1) + R"(","name":"kept"})"},
      // Through indices of both kinds, "007" and "+2" among them: the key is x.
      {{{"x", "y"}},
       R"({"x":{"007":[{"+2":"!-REDACTED"}]},"y":"kept?","z":"kept"})",
       R"({"x":{"007":")" + marker(21) + R"("},"y":")" + marker(7) + R"(","z":"kept"})"},
      // "-1" and a number past 64 bits are no indices: each is the key.
      {{{"-1", "b"}}, R"({"a":{"-1":"!-REDACTED","b":1},"b":2})",
       R"({"a":{"-1":")" + marker(12) + R"(","b":")" + marker(1) + R"("},"b":2})"},
      {{{"18446744073709551616", "b"}}, R"({"a":{"18446744073709551616":"!-REDACTED","b":1},"b":2})",
       R"({"a":{"18446744073709551616":")" + marker(12) + R"(","b":")" + marker(1) + R"("},"b":2})"},
      {{{"ssn", "dob"}}, R"({"":{"ssn":"!-REDACTED","dob":1},"dob":2})",
       R"({"":{"ssn":")" + marker(12) + R"(","dob":")" + marker(1) + R"("},"dob":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::string> out = rewritten_both_ways(c.text, groups(c.groups), 0, false, true);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.want);
    // And as the expansion by paths finds it.
    auto redacted = redact(c.text, {}, groups(c.groups));
    ASSERT_TRUE(redacted) << redacted.error();
    EXPECT_EQ(*redacted, c.want);
  }
}

// The marker of a value taken whole counts its compact text as a writer
// writes it anew: of a name given twice, only the last member, with what
// it holds; a name written with escapes as the name it stands for. By
// paths and by values, each reading, at each level.
TEST(RewriteJudgedValues, ByKeysMarkersCountTheLastOfARepeatedName) {
  const auto strategy = groups({{"meta", "card"}});
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"meta":{"a":{"b":1,"b":22}},"card":"!-REDACTED 1B AB-!"})",
       R"({"meta":{"a":")" + marker(8) + R"("},"card":")" + marker(20) + R"("})"},
      // Elements of an array taken: each its own marker.
      {R"({"meta":[{"b":1,"b":22},[{"c":"x","c":"yy"}],3],"card":"!-REDACTED"})",
       R"({"meta":[")" + marker(8) + R"(",")" + marker(12) + R"(",")" + marker(1) + R"("],"card":")" + marker(12) +
           R"("})"},
      {R"({"meta":{"a":{"x":{"b":1,"b":2},"x":{"c":3}}},"card":"!-REDACTED"})",
       R"({"meta":{"a":")" + marker(13) + R"("},"card":")" + marker(12) + R"("})"},
      {R"({"meta":{"a":{"b":1,"\u0062":"\u00e9"}},"card":"!-REDACTED"})",
       R"({"meta":{"a":")" + marker(10) + R"("},"card":")" + marker(12) + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::string> out = rewritten_both_ways(c.text, strategy, 0, false, true);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.want);
    auto redacted = redact(c.text, {}, strategy);
    ASSERT_TRUE(redacted) << redacted.error();
    EXPECT_EQ(*redacted, c.want);
  }
  // The expansion's own items carry the same count.
  auto expanded = expand_by_keys(cases[0].text, {}, strategy.groups());
  ASSERT_TRUE(expanded);
  ASSERT_EQ(expanded->size(), 2u);
  EXPECT_EQ((*expanded)[0].path, (std::vector<std::string>{"meta", "a"}));
  EXPECT_EQ((*expanded)[0].replacement, marker(8));
}

}  // namespace
}  // namespace dodidod::streaming_core::obo
