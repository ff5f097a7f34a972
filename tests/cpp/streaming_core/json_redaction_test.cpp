#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "streaming_core/config/redaction_strategy.hpp"
#include "streaming_core/obo/obo_operations.hpp"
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

// Texts of a few lengths that differ in one byte (the first, one in the
// middle, the last), lengths 8 apart among them; each denied or not.
struct Pool {
  std::vector<std::string> texts;
  std::set<std::string> denied;
};

Pool draw_pool(std::mt19937& rng) {
  Pool pool;
  const std::size_t base = 70 + rng() % 10;
  for (const std::size_t size : {base, base + 8, base + 16, base + 1}) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) text[i] = rng() % 6 == 0 && i > 0 ? ' ' : static_cast<char>('a' + rng() % 26);
    pool.texts.push_back(text);
    for (const std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
      std::string other = text;
      other[at] = other[at] == 'q' ? 'r' : 'q';
      pool.texts.push_back(other);
    }
  }
  for (const std::string& text : pool.texts)
    if (rng() % 2 == 0) pool.denied.insert(text);
  return pool;
}

// A value of the body, written compactly, and as the rewrite must give it:
// each string the marker for its length where its text is denied. Names
// come from a few, once in an object, so they are given again only at
// other depths and under other parents; strings often repeat the one
// before.
void draw_value(std::mt19937& rng, const Pool& pool, std::size_t depth, std::string& last, std::string& body,
                std::string& want) {
  const auto both = [&](std::string_view piece) {
    body += piece;
    want += piece;
  };
  const std::size_t pick = rng() % 10;
  if (depth == 0 || pick < 5) {
    if (last.empty() || rng() % 2 == 0) last = pool.texts[rng() % pool.texts.size()];
    body += '"' + last + '"';
    want += '"' + (pool.denied.contains(last) ? obo::redaction_marker_text(last.size()) : last) + '"';
    return;
  }
  if (pick < 7) {
    both("[");
    for (std::size_t n = rng() % 5; n > 0; --n) {
      draw_value(rng, pool, depth - 1, last, body, want);
      if (n > 1) both(",");
    }
    both("]");
    return;
  }
  std::vector<std::string> names = {"a", "b", "c", "note"};
  std::shuffle(names.begin(), names.end(), rng);
  names.resize(rng() % names.size() + 1);
  both("{");
  for (std::size_t i = 0; i < names.size(); ++i) {
    both((i ? ",\"" : "\"") + names[i] + "\":");
    draw_value(rng, pool, depth - 1, last, body, want);
  }
  both("}");
}

SharedContent blocks_of(const std::string& body, std::mt19937& rng, bool cut) {
  std::vector<SharedBytes> blocks;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t size = cut ? 65'536 + rng() % 100'000 : body.size();
    blocks.push_back(std::make_shared<const Bytes>(body.begin() + static_cast<std::ptrdiff_t>(at),
                                                   body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), at + size))));
    at += size;
  }
  return SharedContent(std::move(blocks));
}

std::string text_of(const SharedContent& content) {
  const Bytes& bytes = *content;
  return std::string(bytes.begin(), bytes.end());
}

// The rewrite finds a text met again by its bytes: each value takes its own
// text's verdict, never that of a text of the same length met before. Drawn
// bodies of texts that differ in one byte, repeated at once and apart, read
// whole and in blocks; the verdicts judged as met (each text judged once),
// recorded beforehand, or asked ahead and recorded; every string is its
// marker exactly where its text is denied.
TEST(JsonRedaction, ATextMetAgainTakesItsOwnVerdict) {
  constexpr std::uint64_t kMinLength = 64;
  const auto strategy = config::RedactionStrategy::by_values();
  std::mt19937 rng(31);
  for (int round = 0; round < 60; ++round) {
    const Pool pool = draw_pool(rng);
    std::string body = "[", want = "[", last;
    const std::size_t size = round % 3 == 0 ? 150'000 + rng() % 150'000 : 200 + rng() % 4000;
    while (body.size() < size) {
      if (body.size() > 1) {
        body += ',';
        want += ',';
      }
      draw_value(rng, pool, 1 + rng() % 5, last, body, want);
    }
    body += ']';
    want += ']';
    const auto judge_of = [&](std::map<std::string, int>& asked) {
      return [&](std::string_view, std::string_view kept) -> std::optional<std::string> {
        ++asked[std::string(kept)];
        if (pool.denied.contains(std::string(kept))) return obo::redaction_marker_text(kept.size());
        return std::nullopt;
      };
    };
    for (const bool cut : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", " << body.size() << " bytes, cut " << cut);
      const SharedContent content = blocks_of(body, rng, cut);
      {
        std::map<std::string, int> asked;
        JsonRedaction redaction(kMinLength);
        EXPECT_EQ(text_of(redaction.rewrite(content, strategy, judge_of(asked))), want);
        for (const auto& [text, times] : asked) EXPECT_EQ(times, 1) << text;
      }
      {
        JsonRedaction redaction(kMinLength);
        for (const std::string& text : pool.texts)
          redaction.record(text, pool.denied.contains(text) ? std::optional(obo::redaction_marker_text(text.size()))
                                                            : std::nullopt);
        std::map<std::string, int> asked;
        EXPECT_EQ(text_of(redaction.rewrite(content, strategy, judge_of(asked))), want);
        EXPECT_TRUE(asked.empty());
      }
      {
        JsonRedaction redaction(kMinLength);
        JsonRedaction::Unjudged unjudged;
        bool scan_only = true;
        std::optional<SharedContent> first = redaction.rewrite_judged(content, strategy, unjudged, scan_only);
        std::map<std::string, int> asked;
        const auto judge = judge_of(asked);
        while (const std::string* kept = unjudged.next(redaction)) redaction.record(*kept, judge({}, *kept));
        for (const auto& [text, times] : asked) EXPECT_EQ(times, 1) << text;
        std::map<std::string, int> again;
        const std::string out =
            first ? text_of(*first) : text_of(redaction.rewrite_again(content, strategy, judge_of(again), scan_only));
        EXPECT_EQ(out, want);
        EXPECT_TRUE(again.empty());
      }
    }
  }
}

}  // namespace
}  // namespace dodidod::streaming_core::pipeline
