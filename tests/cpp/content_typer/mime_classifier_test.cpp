/*
 * Table-driven tests for MIME handling: glob-style matching against optional pattern lists,
 * mapping a MIME string to a ContentCategory, the debug record each classification writes,
 * specificity scores, the config defaults and the display texts of categories and errors. Each
 * test takes a fresh copy of default_content_typer_config() and edits only the lists it needs, so
 * one test's edits never reach another. The logging test gets its capture sink before classifying,
 * so every record those calls write lands in it.
 */
#include <gtest/gtest.h>

#include "base_utils/log_capture.hpp"
#include "content_typer/config.hpp"
#include "content_typer/error.hpp"
#include "content_typer/mime_classifier.hpp"

namespace dodidod::content_typer {
namespace {

using Patterns = std::vector<std::string>;

TEST(MimePattern, FormsOfPattern) {
  struct Case {
    const char* mime;
    Patterns patterns;
    bool expected;
  };
  const Case cases[] = {
      {"text/html", {"text/html"}, true},
      {"text/html", {"TEXT/HTML"}, true},
      {"text/htm", {"text/html"}, false},
      {"anything/at-all", {"*"}, true},
      {"", {"*"}, true},
      {"audio/", {"audio/*"}, true},
      {"audio", {"audio/*"}, false},
      {"audio/ogg", {"audio/*"}, true},
      {"application/x-yaml", {"*yaml*"}, true},
      {"yaml", {"*yaml*"}, true},
      {"application/x-yml", {"*yaml*"}, false},
      {"application/ecmascript", {"*ecmascript"}, true},
      {"application/ecmascript1", {"*ecmascript"}, false},
      {"x", {"**"}, true},
      {"a*b", {"a*b"}, true},
      {"axb", {"a*b"}, false},
      {"ab", {"a*b"}, false},
      {"", {""}, true},
      {"text/plain", {""}, false},
      {"text/plain", {"", "text/*"}, true},
      {"text/plain", {}, false},
  };
  // Only the first pattern is printed on failure; the "(none)" text covers the empty list, which
  // has no first pattern.
  for (const Case& c : cases)
    EXPECT_EQ(mime_matches_pattern(c.mime, c.patterns), c.expected)
        << c.mime << " against " << (c.patterns.empty() ? "(none)" : c.patterns[0]);
  // An absent list (nullopt) behaves like an empty one and matches nothing.
  EXPECT_FALSE(mime_matches_pattern("text/plain", std::nullopt));
}

TEST(MimePattern, PatternsAreLowerCasedByFullUnicodeMapping) {
  // The uppercase pattern matches the lowercase input only if the lowering covers letters beyond
  // ASCII.
  EXPECT_TRUE(mime_matches_pattern("application/ümlaut", Patterns{"APPLICATION/ÜMLAUT"}));
  // The lowered text is longer than the input, so lowering cannot be assumed to keep the length.
  EXPECT_EQ(lowercase_mime("İ"), "i̇");  // U+0130 lowers to i and a combining dot
}

// Case in the input never changes the category. "text/" matches the text list but "text" does not,
// and like the empty string it falls through to Heavyweight, the category a MIME lands in when no
// list claims it. Under the defaults both octet-stream names count as Lightweight.
TEST(ClassifyMime, DefaultsTable) {
  const ContentTyperConfig config = default_content_typer_config();
  struct Case {
    const char* mime;
    ContentCategory expected;
  };
  const Case cases[] = {
      {"TEXT/HTML", ContentCategory::Lightweight},
      {"Image/PNG", ContentCategory::Binary},
      {"application/x-empty", ContentCategory::Ignore},
      {"application/octet-stream", ContentCategory::Lightweight},
      {"binary/octet-stream", ContentCategory::Lightweight},
      {"application/gzip", ContentCategory::Heavyweight},
      {"application/pdf", ContentCategory::Heavyweight},
      {"application/yaml", ContentCategory::Lightweight},
      {"image/svg+xml", ContentCategory::Binary},
      {"text/csv", ContentCategory::Lightweight},
      {"application/javascript", ContentCategory::Lightweight},
      {"", ContentCategory::Heavyweight},
      {"text/", ContentCategory::Lightweight},
      {"text", ContentCategory::Heavyweight},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_mime(c.mime, config), c.expected) << c.mime;
}

TEST(ClassifyMime, IgnoreWinsOverEveryOtherList) {
  ContentTyperConfig config = default_content_typer_config();
  // Catch-all patterns in both the media and struct lists still lose to the ignore list, which is
  // therefore checked first.
  config.media_types = Patterns{"*"};
  config.struct_types = Patterns{"*"};
  EXPECT_EQ(classify_mime("application/x-empty", config), ContentCategory::Ignore);
}

// always_check_types marks placeholder types. Image/png is listed there and is still Binary, so
// the media list is consulted regardless. Octet-stream is then put in struct_types and covered by
// media_types; it comes out Binary, so a placeholder skips the struct list but not the media list.
TEST(ClassifyMime, PlaceholderSkipsTheLightweightListsButNotMedia) {
  ContentTyperConfig config = default_content_typer_config();
  config.always_check_types = Patterns{"application/octet-stream", "image/*"};
  EXPECT_EQ(classify_mime("image/png", config), ContentCategory::Binary);
  config.struct_types = Patterns{"application/octet-stream"};
  config.media_types = Patterns{"application/*"};
  EXPECT_EQ(classify_mime("application/octet-stream", config), ContentCategory::Binary);
}

TEST(ClassifyMime, DebugLineShowsFlagsAndCount) {
  auto& sink = base_utils::log::capture();
  ContentTyperConfig config = default_content_typer_config();
  config.always_check_types->push_back("text/*");
  EXPECT_EQ(classify_mime("Text/Plain", config), ContentCategory::Lightweight);
  EXPECT_EQ(classify_mime("application/octet-stream", config), ContentCategory::Lightweight);
  // With the list reset to absent, octet-stream is no longer a placeholder, the logged count is 0,
  // and it falls to Heavyweight.
  config.always_check_types.reset();
  EXPECT_EQ(classify_mime("application/octet-stream", config), ContentCategory::Heavyweight);
  // This Ignore result writes no record, which is why four calls leave only three records.
  EXPECT_EQ(classify_mime("application/x-empty", config), ContentCategory::Ignore);
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, base_utils::log::Level::Debug);
  EXPECT_EQ(records[0].target, "dodidod::content_typer");
  EXPECT_EQ(records[0].module_path, "content_typer::mime_classifier");
  // The MIME is logged already lowercased: "Text/Plain" appears as text/plain.
  EXPECT_EQ(records[0].message,
            "classify_mime: mime=text/plain, in_always_check=true, is_generic_placeholder=false, "
            "always_check_types_count=3");
  EXPECT_EQ(records[1].message,
            "classify_mime: mime=application/octet-stream, in_always_check=true, "
            "is_generic_placeholder=true, always_check_types_count=3");
  EXPECT_EQ(records[2].message,
            "classify_mime: mime=application/octet-stream, in_always_check=false, "
            "is_generic_placeholder=false, always_check_types_count=0");
}

// Octet-stream names score 0, text/plain 1, the compressed types 2 and anything else 3. A
// parameter is not stripped, so "text/plain; charset=utf-8" scores 3. The specific flag does not
// follow score order: text/plain at 1 is specific, while gzip at 2 is not.
TEST(MimeSpecificity, Scores) {
  const ContentTyperConfig config = default_content_typer_config();
  struct Case {
    const char* mime;
    std::uint8_t score;
    bool specific;
  };
  const Case cases[] = {
      {"APPLICATION/OCTET-STREAM", 0, false},
      {"binary/octet-stream", 0, false},
      {"Text/Plain", 1, true},
      {"text/plain; charset=utf-8", 3, true},
      {"application/gzip", 2, false},
      {"application/x-xz", 2, false},
      {"application/pdf", 3, true},
      {"", 3, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mime_specificity(c.mime, config), c.score) << c.mime;
    EXPECT_EQ(is_specific_mime(c.mime, config), c.specific) << c.mime;
  }
  // The fixed names keep their scores whatever the lists say.
  ContentTyperConfig empty;
  EXPECT_EQ(mime_specificity("application/octet-stream", empty), 0);
  // With no compressed_types list, gzip loses its score of 2 and scores 3, so that score comes
  // from the list; only the octet-stream score is fixed.
  EXPECT_EQ(mime_specificity("application/gzip", empty), 3);
}

TEST(ContentTyperConfig, Defaults) {
  const ContentTyperConfig c = default_content_typer_config();
  EXPECT_EQ(c.max_expansion_ratio, 100.0);
  // 268,435,456 bytes is 2^28, or 256 MiB.
  EXPECT_EQ(c.max_output_size, 268'435'456u);
  EXPECT_EQ(c.flatten_min_length, 6u);
  EXPECT_EQ(c.nested_json_depth, 3u);
  EXPECT_EQ(c.max_unwrap_iterations, 5u);
  EXPECT_EQ(c.struct_types->size(), 8u);
  EXPECT_EQ(c.struct_types->back(), "application/toml");
  EXPECT_EQ(c.compressed_types->size(), 5u);
  EXPECT_TRUE(c.parse_structured);
  EXPECT_TRUE(c.normalize_decoded_text);
  // Even a default-constructed config answers the limit accessors with the same 100.0 ratio and
  // 256 MiB size that the defaults hold.
  const ContentTyperConfig absent;
  EXPECT_EQ(absent.expansion_ratio_limit(), 100.0);
  EXPECT_EQ(absent.output_size_limit(), 268'435'456u);
}

TEST(ContentTyperTexts, CategoriesAndErrors) {
  EXPECT_EQ(content_category_text(ContentCategory::Binary), "binary");
  EXPECT_EQ(content_category_text(ContentCategory::Lightweight), "lightweight");
  EXPECT_EQ(content_category_text(ContentCategory::Heavyweight), "heavyweight");
  EXPECT_EQ(content_category_text(ContentCategory::Ignore), "ignore");
  // Each error kind prefixes its message with a fixed label; the structured-parse kind also puts
  // the format name in parentheses.
  EXPECT_EQ(ContentTyperError::decompression_failed("x").display(), "Decompression failed: x");
  EXPECT_EQ(ContentTyperError::base64_decode_failed("x").display(), "Base64 decode failed: x");
  EXPECT_EQ(ContentTyperError::charset_transcoding_failed("x").display(),
            "Charset transcoding failed: x");
  EXPECT_EQ(ContentTyperError::structured_parse_failed("JSON", "x").display(),
            "Structured data parsing failed (JSON): x");
  EXPECT_EQ(ContentTyperError::dos_limit_exceeded("x").display(), "DoS limit exceeded: x");
  EXPECT_EQ(ContentTyperError::configuration_error("x").display(), "Configuration error: x");
  const auto io = ContentTyperError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  // An io error shows only the error_code's own message, with no label.
  EXPECT_EQ(io.display(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace dodidod::content_typer
