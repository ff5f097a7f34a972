#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base_utils/helper_threads.hpp"
#include "base_utils/log_capture.hpp"
#include "base_utils/text_normalizer.hpp"
#include "base_utils/utf8.hpp"
#include "text_normalizer_reference.hpp"

namespace dodidod::base_utils {
namespace {

constexpr std::string_view kTarget = "dodidod::text_normalizer";

TEST(DecodeAllEscapes, CaseTable) {
  const struct {
    std::string_view input, expected;
  } cases[] = {
      {"a\\nb", "a\nb"},
      {"\\\"q\\\" \\/ \\t\\r\\b\\f", "\"q\" / \t\r\b\f"},
      {"\\x41", "A"},
      {"\\x+4", "\x04"},
      {"\\xC3\\xA9", "\uFFFD"},     // é after one pass, whose E9 the next pass replaces
      {"\\u00e9", "\uFFFD"},         // a lone U+00E9 is no valid UTF-8 byte
      {"é", "\uFFFD"},
      {"\\u20ac", "€"},
      {"\\u+041", "A"},
      {"\\ud800", "\\ud800"},        // surrogates stay escaped
      {"\\u12", "\\u12"},            // too short at the end
      {"\\uzzzz!", "\\uzzzz!"},
      {"\\xZ1", "\\xZ1"},
      {"\\q", "\\q"},
      {"end\\", "end\\"},
      {"\\x\\n", "\\x\\n"},          // characters read for \x are not escapes
      {"plain ascii", "plain ascii"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all_escapes(c.input), c.expected) << c.input;
}

TEST(DecodeEscapesOnce, BytesOfOnePass) {
  const struct {
    std::string_view input, expected;
  } cases[] = {
      {"\\xC3\\xA9", "é"},
      {"Ã©", "é"},  // a mis-decoded pair read as bytes
      {"\\u00e9", "\uFFFD"},
      {"\\\\n", "\\n"},
      {"a\xff" "b", "a\uFFFD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_escapes_once(c.input), c.expected) << c.input;
}

TEST(DecodeAllEscapes, EachPassRemovesOneLevel) {
  auto& sink = log::capture();
  EXPECT_EQ(decode_all_escapes("a\\\\nb"), "a\nb");
  EXPECT_EQ(sink.messages(kTarget),
            (std::vector<std::string>{"decode_all_escapes iteration 0: 5 -> 4 chars",
                                      "decode_all_escapes iteration 1: 4 -> 3 chars"}));
  sink.clear();
  EXPECT_EQ(decode_all_escapes("unchanged"), "unchanged");
  EXPECT_TRUE(sink.messages(kTarget).empty());
}

TEST(DecodeAllEscapes, StopsAfterTenPasses) {
  auto& sink = log::capture();
  // 2^11 backslashes need eleven passes to reach a line feed.
  const std::string input = std::string(2048, '\\') + "n";
  EXPECT_EQ(decode_all_escapes(input), "\\\\n");
  EXPECT_EQ(sink.messages(kTarget).size(), 10u);
}

TEST(NormalizeText, CaseTable) {
  const struct {
    std::string_view input, expected;
  } cases[] = {
      {"a\u2014b \u201cq\u201d \u2018s\u2019 wait\u2026 x\u00a0y\tz", "a-b \"q\" 's' wait... x y z"},
      {"\u2010\u2011\u2012\u2013\u2015", "-----"},
      {"\ufb00\ufb01\ufb02\ufb03\ufb04\ufb06 \ufb05", "fffiflffifflst \ufb05"},
      {"a\r\nb", "a\n\nb"},
      {"line1   \n  line2\t \n\n", "line1\n  line2"},
      {" \t\u3000 ", ""},
      {"", ""},
      {"e\u0301", "\u00e9"},
      {"/ab_c", "/ab_c"},
      {"path/a_b", "pathab"},
      {"x/a_b/c_d", "xabcd"},
      {"/a_1 /1_b /a__b", "/a_1 /1_b /a__b"},
      {"/x_\ufb01", "xfi"},  // typography runs first
      // Encoding repair of whole mis-decoded runs only.
      {"cafÃ©", "café"},
      {"donâ€™t", "don't"},
      {"â€œquotedâ€\u009d", "\"quoted\""},
      {"naïve", "naïve"},
      {"Ã alone", "Ã alone"},
      {"Ã©Ã", "Ã©Ã"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.input), c.expected) << c.input;
}

TEST(NormalizeText, LongTextsSkipTheRepair) {
  std::string big = "cafÃ© " + std::string(2 * 1024 * 1024, 'a');
  EXPECT_EQ(normalize_text(big).substr(0, 7), "cafÃ©");
  std::string at_limit = "cafÃ© " + std::string(kEncodingRepairLimit - 8, 'a');
  ASSERT_EQ(at_limit.size(), kEncodingRepairLimit);
  EXPECT_EQ(normalize_text(at_limit).substr(0, 5), "café");
}

TEST(RepairMisDecodedUtf8, OnlyWholeValidRuns) {
  EXPECT_EQ(repair_mis_decoded_utf8("ðŸ˜€ and Ã©"), "😀 and é");
  EXPECT_EQ(repair_mis_decoded_utf8("™"), "™");            // one byte is never multi-byte UTF-8
  EXPECT_EQ(repair_mis_decoded_utf8("Ã©x€"), "éx€");
}

}  // namespace
}  // namespace dodidod::base_utils

namespace dodidod::base_utils {
namespace {

// Random texts dense in what the passes act on, against the plain
// one-character-at-a-time passes.
TEST(TextNormalizer, AgreesWithThePlainPasses) {
  static constexpr std::string_view pieces[] = {
      "a", "Z", " ", "word ", "\n", "\r\n", "\t", "/", "_", "/a_b", "/ab_c", "x/Y_z", "\\", "\\n", "\\\\",
      "\\\"", "\\/", "\\t", "\\u00e9", "\\u0041", "\\u+041", "\\ud83d", "\\u12", "\\uzzzz", "\\u00\xc3\xa9",
      "\\x41", "\\xC3\\xA9", "\\x+f", "\\xZ", "\\q", "\\\xc3\xa9", "\xc3\xa9", "\xc3\x83\xc2\xa9", "\xc3",
      "\xe9", "\xff", "\xc2\xa0", "\xc2\x85", "\xe2\x80\x94", "\xe2\x80\x9c", "\xe2\x80\xa6", "\xe2\x80\xa8",
      "\xe2\x84\xa2", "\xe3\x80\x80", "\xef\xac\x81", "\xef\xac\x85", "\xef\xbf\xbd", "e\xcc\x81", "\xcc\x81",
      "\xc5\x93", "\xcb\x86", "\xc6\x92", "\xf0\x9f\x98\x80", "\xc3\xb0\xc5\xb8\xcb\x9c\xe2\x82\xac",
      "\xe1\x9a\x80", "\xea\xb0\x80", "0123456789abcdef", "                 "};
  std::mt19937_64 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t parts = rng() % (round % 10 == 0 ? 2000 : 60);
    for (std::size_t i = 0; i < parts; ++i) text += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(text);
    ASSERT_EQ(decode_escapes_once(text), testing::reference_decode_escapes_once(text));
    ASSERT_EQ(decode_all_escapes(text), testing::reference_decode_all_escapes(text));
    ASSERT_EQ(repair_mis_decoded_utf8(text), testing::reference_repair(text));
    ASSERT_EQ(normalize_text(text), testing::reference_normalize_text(text));
    // The forms the pipeline uses on text it knows valid give what the
    // checking forms give.
    const std::string expected = normalize_owned_text(decode_all_escapes(text));
    ASSERT_EQ(normalize_owned_valid_text(decode_all_escapes(text)), expected);
    if (!utf8_error(text)) {
      const auto changed = normalize_valid_to_bytes_if_changed(text);
      ASSERT_EQ(changed ? std::string(changed->bytes.begin(), changed->bytes.end()) : text, expected);
      ASSERT_EQ(changed.has_value(), expected != text);
      if (changed) {
        ASSERT_EQ(changed->unescaped_size, decode_all_escapes(text).size());
      }
    }
  }
}

// Plain ASCII (no tab, CR or slash) takes a shorter way through the passes;
// it must end where the plain passes end, blanks at line ends included.
TEST(TextNormalizer, PlainAsciiAgreesWithThePlainPasses) {
  static constexpr std::string_view pieces[] = {"a", "Zq", " ", "  ", "word ", "\n", " \n", "\n\n", "\v", "\f",
                                                "_", "x_y", "\\", ".", "0"};
  std::mt19937_64 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (std::size_t i = 0, parts = rng() % 80; i < parts; ++i) text += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(text);
    ASSERT_EQ(normalize_text(text), testing::reference_normalize_text(text));
    const auto changed = normalize_valid_to_bytes_if_changed(text);
    const std::string expected = normalize_text(decode_all_escapes(text));
    ASSERT_EQ(changed ? std::string(changed->bytes.begin(), changed->bytes.end()) : text, expected);
  }
}

// The quick test may say no to a text that would not change, never yes to
// one that would.
TEST(TextNormalizer, TextsThatNormalizeToThemselves) {
  const struct {
    std::string_view text;
    bool same;
  } cases[] = {
      {"", true},           {"plain words", true}, {"a\nb", true},        {"a\n\nb", true},  {"x_y", true},
      {"a ", false},        {" a", false},        {"a \nb", false},      {"\na", false},    {"a\n", false},
      {"a\\nb", false},     {"x/y", false},       {"a\tb", false},       {"a\rb", false},   {"caf\xc3\xa9", false},
      {"a\vb", true},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizes_to_itself(c.text), c.same) << c.text;

  static constexpr std::string_view pieces[] = {"a",  "Zq", " ",  "\n", " \n", "\n\n", "\v", "\f", "_",
                                                "\\", "/",  "\t", "\r", "\xc3\xa9", "\u2019", "x\\u0041", "0"};
  std::mt19937_64 rng(5);
  int same = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (std::size_t i = 0, parts = rng() % 12; i < parts; ++i) text += pieces[rng() % std::size(pieces)];
    if (!normalizes_to_itself(text)) continue;
    ++same;
    ASSERT_EQ(normalize_text(decode_all_escapes(text)), text) << text;
  }
  EXPECT_GT(same, 100);
}

// Helpers for the test: a thread per task lent, joined when the pool goes.
class ThreadPerTask final : public HelperThreads {
 public:
  ~ThreadPerTask() override {
    for (std::thread& t : threads_) t.join();
  }
  bool try_lend(std::function<void()>& task) override {
    ++lent_;
    threads_.emplace_back(std::move(task));
    return true;
  }
  std::size_t lent() const { return lent_; }

 private:
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> lent_{0};
};

// A large text worked in pieces on helpers comes to what the text gives on
// one thread: plain texts changed or not, whitespace at either end (a tab
// there is not plain), pieces that meet at blank lines or inside a line
// longer than a piece, and texts that are not plain or not UTF-8 at all.
TEST(TextNormalForm, InPiecesAsOnOneThread) {
  const auto lines = [](std::size_t size, std::string_view line) {
    std::string text;
    while (text.size() < size) text += line;
    return text;
  };
  const std::string plain = lines(5 << 20, "Some words, then blanks   \n\n");
  const std::string long_line = std::string(3 << 20, 'w') + " \n" + lines(1 << 20, "a b \n") + "z";
  const struct {
    const char* name;
    std::string text;
    bool lends;  // pieces go to helpers (to be looked at, if not trimmed)
  } cases[] = {
      {"plain, trailing blanks", plain, true},
      {"plain as it is", lines(3 << 20, "word\vword\fword\n") + "end", true},
      {"blank lines at both ends", "\n \n\v\f  " + plain + " \n\n  ", true},
      {"a tab at the end", plain + "\t", false},
      {"a line longer than a piece", long_line, true},
      {"only line feeds", std::string(3 << 20, '\n'), false},
      {"a slash in the middle", plain.substr(0, 2 << 20) + "a/b_c" + plain.substr(2 << 20), true},
      {"UTF-8", plain + "caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d", true},
      {"not UTF-8", plain + "\xff", true},
  };
  ThreadPerTask pool;
  install_helper_threads(&pool);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TextNormalForm alone = text_normal_form(c.text);
    const std::size_t lent_before = pool.lent();
    const TextNormalForm pieces = text_normal_form(c.text, 7);
    EXPECT_EQ(pool.lent() > lent_before, c.lends);
    ASSERT_EQ(pieces.utf8, alone.utf8);
    ASSERT_EQ(pieces.changed.has_value(), alone.changed.has_value());
    if (alone.changed) {
      EXPECT_TRUE(pieces.changed->bytes == alone.changed->bytes);
      EXPECT_EQ(pieces.changed->unescaped_size, alone.changed->unescaped_size);
    }
    // And both are what the text's validity and normal form say.
    EXPECT_EQ(alone.utf8, !utf8_error(c.text).has_value());
    if (alone.utf8) {
      const auto expected = normalize_valid_to_bytes_if_changed(c.text);
      ASSERT_EQ(alone.changed.has_value(), expected.has_value());
      if (expected) {
        EXPECT_TRUE(alone.changed->bytes == expected->bytes);
      }
    }
  }
  // Without helpers the pieces are all worked on the caller's thread.
  install_helper_threads(nullptr);
  const TextNormalForm alone = text_normal_form(plain, 7);
  ASSERT_TRUE(alone.changed);
  EXPECT_TRUE(alone.changed->bytes == text_normal_form(plain).changed->bytes);
}

}  // namespace
}  // namespace dodidod::base_utils
