#include "streaming_core/obo/path_redaction.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base_utils/log_capture.hpp"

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

RedactionItem item(std::vector<std::string> path, std::string replacement = "R",
                   std::optional<std::string> original = std::nullopt) {
  const std::uint64_t depth = path.size();
  return {std::move(path), std::move(replacement), depth, std::move(original)};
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
  // by_keys without groups rewrites compactly, members in byte order.
  auto out = redact("{ \"b\" : [1, 2],\n \"B\": {\"z\": null, \"a\": true}, \"a\": 1.5 } \n", {},
                    RedactionStrategy::by_keys({}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"B":{"a":true,"z":null},"a":1.5,"b":[1,2]})");
}

TEST(PathRedaction, UnparsableDocumentsFailTheCall) {
  const std::string deep_ok = std::string(512, '[') + std::string(512, ']');
  const std::string deep_bad = std::string(513, '[') + std::string(513, ']');
  const std::string bomb = std::string(100'000, '[') + std::string(100'000, ']');
  const struct {
    std::string text;
    std::string error_start;  // empty: the call succeeds
  } cases[] = {
      {"not json", "Failed to parse JSON: [json.exception.parse_error.101]"},
      {"{} {}", "Failed to parse JSON: [json.exception.parse_error.101]"},
      {"[1,", "Failed to parse JSON: [json.exception.parse_error.101]"},
      {"\"\xff\"", "Failed to parse JSON: [json.exception.parse_error.101]"},
      {R"("\ud800")", "Failed to parse JSON: [json.exception.parse_error.101]"},
      {R"("\ud800\u0041")", "Failed to parse JSON: [json.exception.parse_error.101]"},
      {deep_ok, ""},
      {deep_bad, "Failed to parse JSON: nesting deeper than 512 levels"},
      {bomb, "Failed to parse JSON: nesting deeper than 512 levels"},
      // Brackets inside strings do not count.
      {"[\"" + std::string(1000, '[') + "\"]", ""},
  };
  for (const auto& c : cases) {
    auto out = redact(c.text, {item({"0"})});
    if (c.error_start.empty()) {
      EXPECT_TRUE(out) << out.error();
    } else {
      ASSERT_FALSE(out) << c.text.substr(0, 40);
      EXPECT_TRUE(out.error().starts_with(c.error_start)) << out.error();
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
      {R"({"a.b":"s","a":{"b":"t"}})", {"a", "b"}, R"({"a":{"b":"R"},"a.b":"R"})"},
      {R"({"a.":{"":"s"}})", {"a", "", ""}, R"({"a.":{"":"R"}})"},
      {R"({"":{"":"s"}})", {"", ""}, R"({"":{"":"R"}})"},
      {R"({"n":12.5,"t":true})", {"t"}, R"({"n":12.5,"t":"R"})"},
      {R"({"s":"{\"a\":{\"b\":1}, \"c\": 2}"})", {"s", "a", "b"}, R"({"s":"{\"a\":{\"b\":\"R\"},\"c\":2}"})"},
      {R"({"s":"[1, {\"k\": 2}]"})", {"s", "1", "k"}, R"({"s":"[1,{\"k\":\"R\"}]"})"},
      {R"(["{\"k\": 2}"])", {"0", "k"}, R"(["{\"k\":\"R\"}"])"},
      // A document that is one string: "" names it, ".k" a member of the
      // JSON it holds, as the pipeline's paths do.
      {R"("plain")", {""}, R"("R")"},
      {R"("{\"k\":1,\"j\":2}")", {"", "k"}, R"("{\"j\":2,\"k\":\"R\"}")"},
      {R"({"a":{"b":1}})", {"a", "x", "y"}, nullptr, "Key 'x' not found"},
      {R"({"a":{"b":1}})", {"a", "0"}, nullptr, "Expected array for index '0', found non-array"},
      {R"({"a":[1,2]})", {"a", "5"}, nullptr, "Array index 5 out of bounds (length 2)"},
      {R"({"a":[1,2]})", {"a", "k"}, nullptr, "Expected object or array at 'k', found Array [2 elements]"},
      {R"({"a":5})", {"a", "b"}, nullptr, "Key 'a' is neither a JSON string nor an object/array (found: Number(5))"},
      {R"({"a":["hi"]})", {"a", "0", "x"}, nullptr, "Expected object or array at 'x', found String(\"hi\")"},
      {R"({"a":["hi"]})", {"a", "0", "1"}, nullptr, "Expected array for index '1', found non-array"},
      {"5", {"a"}, nullptr, "Expected object or array at 'a', found Number(5)"},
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
  EXPECT_TRUE(out.error().starts_with(
      "Failed to apply redaction at path [\"s\", \"x\"]: Failed to parse nested JSON at 's': [json.exception"))
      << out.error();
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
  json want = json::parse(text);
  want["escapes"]["secret"] = "R";
  EXPECT_EQ(json::parse(*out), want);
  // Written compactly, as UTF-8, with the controls escaped.
  EXPECT_NE(out->find("\"a\u2028b\u2029c\""), std::string::npos);
  EXPECT_NE(out->find("smile \U0001F600 and \U00010348"), std::string::npos);
  EXPECT_NE(out->find(R"("tab\tnl\nnul\u0000bell\u0007")"), std::string::npos);
  EXPECT_NE(out->find(R"("say \"hi\"")"), std::string::npos);
  EXPECT_NE(out->find(R"("C:\\dir\\file")"), std::string::npos);
  EXPECT_EQ(out->find('\n'), std::string::npos);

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
  const std::string doc = R"({"a":{"s":"{\"k\":1}"},"b":"{\"k\":2}"})";
  auto out = redact(doc, {item({"a", "s"}, "S"), item({"a", "s", "k"}, "K"), item({"b", "k"}, "B")});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"a":{"s":"S"},"b":"{\"k\":\"B\"}"})");
  out = redact(doc, {item({"a"}, "A"), item({"a", "s", "k"}, "K")});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"a":"A","b":"{\"k\":2}"})");
  // A string only read, never changed, keeps its text as it was.
  out = redact(doc, {item({"a", "s", "nope", "deeper"}, "x"), item({"b", "k"}, "B")}, RedactionStrategy::by_keys({}));
  EXPECT_FALSE(out);
}

TEST(PathRedaction, DepthOrderAndLaterItemsWin) {
  auto out = redact(R"({"a":{"b":{"c":1}}})", {item({"a", "b"}, "outer"), item({"a", "b", "c"}, "inner")});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"a":{"b":"outer"}})");
  out = redact(R"({"a":1})", {item({"a"}, "first"), item({"a"}, "second")});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"a":"second"})");
}

TEST(PathRedaction, ItemsCarryingTheirTextAreCheckedAgainstIt) {
  const std::string doc = R"({"a":{"s":"a \\\"quoted\\\" text  ","n":5,"o":{}}})";
  const struct {
    std::vector<std::string> path;
    std::string original;
    const char* error;  // nullptr: applied
  } cases[] = {
      {{"a", "s"}, "a \\\"quoted\\\" text  ", nullptr},
      {{"a", "s"}, "a \"quoted\" text", nullptr},  // as the pipeline extracts it: unescaped, blanks cut
      {{"a", "n"}, "5", nullptr},
      {{"a", "s"}, "other", "value at path is not the value to redact"},
      {{"a", "o"}, "{}", "value at path is not the value to redact"},
      {{"a", "missing"}, "x", "Key 'missing' not found"},
  };
  for (const auto& c : cases) {
    auto out = redact(doc, {item(c.path, "R", c.original)});
    if (!c.error) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(json::parse(*out)["a"][c.path[1]], "R");
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().ends_with(c.error)) << out.error();
    }
  }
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
    auto expanded = expand_by_keys(doc, c.items, c.strategy.groups());
    ASSERT_TRUE(expanded);
    ASSERT_EQ(expanded->size(), c.items.size() + c.added.size());
    for (std::size_t i = 0; i < c.added.size(); ++i) {
      const RedactionItem& got = (*expanded)[c.items.size() + i];
      EXPECT_EQ(got.path, c.added[i]);
      EXPECT_EQ(got.depth, c.added[i].size());
      json value = doc;
      for (const auto& s : c.added[i]) value = value.is_array() ? value[std::stoul(s)] : value[s];
      EXPECT_EQ(got.replacement, marker(value.dump().size())) << got.replacement;
      EXPECT_FALSE(got.original);
    }
  }
  // Counts of the array elements 1 and 22.
  auto expanded = expand_by_keys(doc, {}, groups({{"ssn", "phones"}}).groups());
  ASSERT_TRUE(expanded);
  EXPECT_EQ((*expanded)[1].replacement, marker(1));
  EXPECT_EQ((*expanded)[2].replacement, marker(2));
}

TEST(ByKeys, RewrittenDocumentAndLogLines) {
  auto& sink = log::capture();
  const std::string doc = R"({"ssn":"!-REDACTED 9B DODIDOD.IO-!","dob":"1990","name":"Ann"})";
  auto out = redact(doc, {}, groups({{"ssn", "dob"}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"dob":")" + marker(6) + R"(","name":"Ann","ssn":")" + marker(28) + R"("})");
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
  auto expanded = expand_by_keys(doc, {}, groups({{"pin", "number"}}).groups());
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
  EXPECT_TRUE(warnings[0].starts_with(
      "Failed to apply redaction at path [\"a\", \"k\", \"0\"]: Failed to parse nested JSON at 'a': "))
      << warnings[0];
}

}  // namespace
}  // namespace dodidod::streaming_core::obo
