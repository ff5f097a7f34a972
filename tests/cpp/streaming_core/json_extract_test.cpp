/*
 * Tests extract_json_string_values, which takes string values from JSON objects or bare strings
 * and keeps only those longer than the minimum, each text once per SeenHashes set. The set carries
 * over between calls, so a text returned once is never returned again. The tests cover the strict
 * length bound, the skipping of repeats and non-strings, the "__root__" path and normalisation of
 * bare strings, and one fixed output of seen_hash.
 */
#include <gtest/gtest.h>

#include "base_utils/log_capture.hpp"
#include "streaming_core/pipeline/json_extract.hpp"

namespace dodidod::streaming_core::pipeline {
namespace {

using nlohmann::json;

TEST(JsonExtract, LengthIsStrictlyAboveTheMinimum) {
  SeenHashes seen;
  // A text of exactly 64 bytes is dropped at minimum 64; one of 65 is kept.
  const std::string s64(64, 'a'), s65(65, 'b');
  const json object = {{"at", s64}, {"above", s65}};
  EXPECT_EQ(extract_json_string_values(std::vector<json>{object}, 64, seen), (JsonPairs{{"above", s65}}));
}

TEST(JsonExtract, EachTextOncePerSeenSet) {
  auto& sink = base_utils::log::capture();
  SeenHashes seen;
  const std::string text(70, 'x');
  const json object = {{"b", text}, {"a", text}, {"n", 5}, {"t", true}, {"z", nullptr}, {"arr", {text + "y"}},
                       {"obj", {{"k", text + "z"}}}};
  // Keys are visited in sorted order, so "a" claims the text and "b" is skipped as a repeat.
  // Strings inside "arr" and "obj" are not returned.
  EXPECT_EQ(extract_json_string_values(std::vector<json>{object}, 64, seen), (JsonPairs{{"a", text}}));
  EXPECT_TRUE(sink.contains("dodidod::json_processor", "Extracting value at path 'a' (len=70)"));
  EXPECT_TRUE(extract_json_string_values(std::vector<json>{object}, 64, seen).empty());
  // Only the one returned text was hashed into the set.
  EXPECT_EQ(seen, SeenHashes{seen_hash(text)});
}

TEST(JsonExtract, BareStringsAndNormalisation) {
  SeenHashes seen;
  const std::string body = std::string(60, 'x') + " \\\"quoted\\\" it\u2019s";
  EXPECT_EQ(extract_json_string_values(std::vector<json>{json(body), json(42)}, 64, seen),
            (JsonPairs{{"__root__", std::string(60, 'x') + " \"quoted\" it's"}}));
  // The hash covers the text as stored, before unescaping.
  EXPECT_TRUE(seen.contains(seen_hash(body)));
}

TEST(JsonExtract, SeenHashIsSipHashOfTextAndTerminator) {
  EXPECT_EQ(seen_hash("abc"), 0xef09e0f4895a251dULL);
}

}  // namespace
}  // namespace dodidod::streaming_core::pipeline
