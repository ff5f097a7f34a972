// The normal form of a text given in pieces against the text given whole:
// the plain reference of text_normalizer_reference.hpp is the oracle, and
// the pieces are cut anywhere between characters.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base_utils/byte_scan.hpp"
#include "base_utils/text_normalizer.hpp"
#include "base_utils/text_stream.hpp"
#include "base_utils/utf8.hpp"
#include "text_normalizer_reference.hpp"

#include <unicode/normalizer2.h>

namespace dodidod::base_utils {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string oracle(std::string_view whole) {
  return testing::reference_normalize_text(testing::reference_decode_all_escapes(whole));
}

// The text cut at `cuts` (ascending offsets between characters), each piece
// pushed in turn; the pieces' outputs joined.
std::string streamed(std::string_view text, const std::vector<std::size_t>& cuts) {
  TextNormalizerStream stream;
  Bytes out;
  std::size_t from = 0;
  for (const std::size_t to : cuts) {
    stream.push(text.substr(from, to - from), out);
    from = to;
  }
  stream.push(text.substr(from), out);
  stream.finish(out);
  return text_of(out);
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 1; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// What the generator draws from: everything whose reading a block's edge
// could change.
const char* const kPieces[] = {
    "word", "ab", "Z", " ", "  ", "\t", "\n", "\r\n", "\r", "\n\n", " \n", "\t\n ",
    "\\n", "\\t", "\\r", "\\\\", "\\\"", "\\/", "\\u00e9", "\\u00C3\\u00A9", "\\\\u0041", "\\x41", "\\x+4",
    "\\xC3\\xA9", "\\u005c", "\\u005cn", "\\x5c", "\\u", "\\x", "\\u00", "\\q", "\\", "\\u12", "\\uzzzz",
    "\xC3\xA9", "e\xCC\x81", "\xCC\x81", "\xCC\xA3", "a\xCC\xA3\xCC\x81", "\xE1\x84\x80\xE1\x85\xA1",
    "\xC3\x83\xC2\xA9", "\xC2\xA0", "\xE2\x80\x94", "\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\xA6",
    "\xEF\xAC\x81", "\xE2\x80\xA8", "\xE3\x80\x80", "\xC2\x85", "\xE2\x80\x8A", "\x0B", "\x0C",
    "x/a_b", "/", "/a", "_b", "/a_", "path/a_b/c_d", "//x_y",
    "\xE6\x9D\xB1", "\xF0\x9F\x98\x80", "\xD0\xB6", "\xE2\x82\xAC", "\xC5\x93", "\xC3\x82",
};

std::string generated(std::mt19937& rng, std::size_t count) {
  std::string text;
  for (std::size_t n = 0; n < count; ++n) text += kPieces[rng() % std::size(kPieces)];
  return text;
}

TEST(TextNormalizerStream, EveryCutGivesTheNormalFormOfTheWhole) {
  std::mt19937 rng(64);
  for (int round = 0; round < 400; ++round) {
    const std::string text = generated(rng, 1 + rng() % 40);
    const std::string expected = oracle(text);
    ASSERT_EQ(normalize_text(decode_all_escapes(text)), expected) << text;
    const std::vector<std::size_t> starts = char_starts(text);
    SCOPED_TRACE(::testing::Message() << "text: " << ::testing::PrintToString(text));
    ASSERT_EQ(streamed(text, {}), expected);
    // One cut at every place, then at every place at once.
    for (const std::size_t at : starts) ASSERT_EQ(streamed(text, {at}), expected) << "cut at " << at;
    ASSERT_EQ(streamed(text, starts), expected) << "a piece per character";
    // Random cuts, empty pieces among them.
    std::vector<std::size_t> cuts;
    for (const std::size_t at : starts) {
      if (rng() % 4 == 0) cuts.push_back(at);
      if (rng() % 16 == 0) cuts.push_back(at);
    }
    ASSERT_EQ(streamed(text, cuts), expected);
  }
}

// A text whose escapes need more than the ten passes stops where the tenth
// left it, in pieces too; and the characters the tenth pass leaves for the
// encoding repair are repaired only in a text within the repair's limit.
TEST(TextNormalizerStream, TheTenthPassAndTheRepairsLimitAsInTheWhole) {
  // Each pass reads one level of "\u005c": eleven levels outlast ten passes.
  std::string chained = "\\";
  for (int level = 0; level < 11; ++level) chained += "u005c";
  chained += "n end";
  // "é" mis-decoded eleven times: ten passes leave it mis-decoded once,
  // which only the repair reads back.
  std::string mojibake = "\xC3\xA9";
  for (int level = 0; level < 11; ++level) {
    std::string next;
    for (const unsigned char b : mojibake) utf8_append(next, b);
    mojibake = std::move(next);
  }
  const std::string small = "a " + chained + " b \xE2\x82\xAC" + mojibake + " c " + mojibake + "x";
  const std::string large = small + std::string(kEncodingRepairLimit, 'y') + " " + mojibake;
  for (const std::string* text : {&small, &large}) {
    const std::string expected = normalize_text(decode_all_escapes(*text));
    if (text == &small) {
      ASSERT_EQ(expected, oracle(*text));
    }
    // The run after the euro sign is no UTF-8 as bytes and stays; within
    // the limit the other is repaired.
    const bool repaired = text == &small;
    EXPECT_EQ(occurrences(expected, "\xC3\x83\xC2\xA9"), repaired ? 1u : 3u);
    EXPECT_EQ(occurrences(expected, "\xC3\xA9"), repaired ? 1u : 0u);
    const std::vector<std::size_t> starts = char_starts(*text);
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
      std::vector<std::size_t> cuts;
      for (std::size_t i = 0; i < starts.size(); i += 1 + rng() % 300) cuts.push_back(starts[i]);
      ASSERT_EQ(streamed(*text, cuts), expected) << "round " << round;
    }
    // The last character before the limit, and the first past it.
    for (const std::size_t at : {small.size() + kEncodingRepairLimit - 2, small.size() + kEncodingRepairLimit + 1}) {
      if (at >= text->size()) continue;
      ASSERT_EQ(streamed(*text, {at}), expected) << at;
    }
  }
}

// Where a stream whose repair is off says that nothing waits before what
// follows, a stream after a free cut reads the rest as the first stream
// would have: texts beginning with whitespace (which goes at a text's start
// and stays after a free cut) included. The first stream given the whole
// text at once is the oracle.
TEST(TextNormalizerStream, WhereNothingWaitsAStreamAfterAFreeCutReadsOn) {
  const auto whole = [](std::string_view text) {
    TextNormalizerStream stream = TextNormalizerStream::without_repair();
    Bytes out;
    stream.push(text, out);
    stream.finish(out);
    return text_of(out);
  };
  std::mt19937 rng(68);
  std::size_t handed_over = 0;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (std::size_t n = rng() % 4; n > 0; --n) text += " \n\t\r\n"[rng() % 4];
    text += generated(rng, 1 + rng() % 30);
    const std::string expected = whole(text);
    SCOPED_TRACE(::testing::Message() << "text: " << ::testing::PrintToString(text));
    for (const std::size_t at : char_starts(text)) {
      TextNormalizerStream stream = TextNormalizerStream::without_repair();
      Bytes out;
      stream.push(std::string_view(text).substr(0, at), out);
      if (!stream.settle_before(std::string_view(text).substr(at), out)) continue;
      ++handed_over;
      TextNormalizerStream rest = TextNormalizerStream::after_free_cut();
      rest.push(std::string_view(text).substr(at), out);
      rest.finish(out);
      ASSERT_EQ(text_of(out), expected) << "handed over at " << at;
    }
  }
  EXPECT_GT(handed_over, 0u);
}

TEST(TextNormalizerStream, NoLineBreaksAndLongBlanksKeepLittleBack) {
  // A long line of words cut every 100 bytes: each piece gives out all but
  // its last few bytes.
  std::string line;
  for (int i = 0; line.size() < 200000; ++i) line += (i % 7 == 0 ? "and " : "word ");
  TextNormalizerStream stream;
  Bytes out;
  for (std::size_t at = 0; at < line.size(); at += 100) {
    stream.push(std::string_view(line).substr(at, 100), out);
    EXPECT_GE(out.size() + 16, std::min(line.size(), at + 100)) << at;
  }
  stream.finish(out);
  EXPECT_EQ(text_of(out), normalize_text(line));

  // A million blanks between two words, then the text ends in blanks.
  const std::string blanks = "a" + std::string(1'000'000, ' ') + "b" + std::string(1'000'000, ' ');
  EXPECT_EQ(streamed(blanks, {1, 100, 500'000, 1'000'001, 1'000'002}), normalize_text(blanks));
}

// Free cuts: the text on each side of one, each read by a stream of its own
// (the later ones after the encoding repair's limit), gives the whole's form.
TEST(FreeCuts, EachSideOfAFreeCutNormalisesOnItsOwn) {
  std::mt19937 rng(11);
  const std::string lead = std::string(kEncodingRepairLimit, 'q') + " ";
  for (int round = 0; round < 40; ++round) {
    // Stretches long enough for cuts (of letters, other scripts, blanks,
    // combining marks and typographic characters), between generated texts.
    static const char* const kFiller[] = {"a", "b", "q", " ", "\xE6\x9D\xB1", "\xD0\xB6", "\xF0\x9F\x98\x80",
                                          "\xCC\x81", "\xE3\x80\x80", "\xE2\x80\x94", "\xE2\x80\x9C",
                                          "\xE1\x85\xA1", "\xEF\xAC\x81", "\n", "\t", "\r"};
    std::string text = lead;
    for (int part = 0; part < 60; ++part) {
      text += generated(rng, rng() % 12);
      for (std::size_t n = rng() % 120; n > 0; --n) text += kFiller[rng() % std::size(kFiller)];
    }
    const std::string expected = normalize_text(decode_all_escapes(text));
    FreeCuts cuts;
    std::vector<std::size_t> at;
    // Pieces of the text as blocks would bring it; the last cut of each.
    std::size_t from = 0;
    while (from < text.size()) {
      const std::size_t size = std::min<std::size_t>(1 + rng() % 400, text.size() - from);
      std::size_t end = from + size;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      if (auto cut = cuts.last_in(std::string_view(text).substr(from, end - from), std::string_view(text).substr(end)))
        at.push_back(from + *cut);
      from = end;
    }
    ASSERT_FALSE(at.empty());
    std::string joined;
    TextNormalizerStream first;
    Bytes out;
    first.push(std::string_view(text).substr(0, at[0]), out);
    first.finish(out);
    for (std::size_t k = 0; k < at.size(); ++k) {
      const std::size_t end = k + 1 < at.size() ? at[k + 1] : text.size();
      TextNormalizerStream part = TextNormalizerStream::after_free_cut();
      part.push(std::string_view(text).substr(at[k], end - at[k]), out);
      part.finish(out);
    }
    ASSERT_EQ(text_of(out), expected) << "round " << round;
  }
}

// The definition read plainly, over all the text given so far: the last
// offset in the newest piece whose character, and the 64 before it, are
// none of a backslash, a slash or U+0080..U+00FF, where neither it nor the
// one before it is whitespace and NFC never joins it to what precedes it.
std::optional<std::size_t> reference_last_cut(std::string_view text, std::size_t piece_from, std::size_t piece_to,
                                              bool next_known) {
  std::vector<std::size_t> starts;
  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = utf8_decode(text, i);
    starts.push_back(i);
    chars.push_back(ch.cp);
    i += ch.len;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const auto window = [](char32_t c) { return c != '\\' && c != '/' && (c < 0x80 || c > 0xFF); };
  std::optional<std::size_t> last;
  for (std::size_t k = 1; k < chars.size(); ++k) {
    const std::size_t at = starts[k];
    if (at <= piece_from || at > piece_to || (at == piece_to && !next_known)) continue;
    if (k < 64) continue;
    bool clean = true;
    for (std::size_t j = k - 64; j <= k; ++j) clean = clean && window(chars[j]);
    const char32_t c = chars[k];
    const auto typographic = typographic_replacement(c);
    const bool joins = !typographic && !nfc->hasBoundaryBefore(static_cast<UChar32>(c));
    if (clean && !joins && !is_unicode_whitespace(c) && !is_unicode_whitespace(chars[k - 1])) last = at - piece_from;
  }
  return last;
}

TEST(FreeCuts, TheLastCutOfEachPieceAsTheDefinitionReadsIt) {
  static const char* const kChars[] = {"a", "b", " ", "\n", "\t", "\\", "/", "\xC3\xA9", "\xC2\xA0", "\xE6\x9D\xB1",
                                       "\xF0\x9F\x98\x80", "\xCC\x81", "\xE3\x80\x80", "\xE2\x80\x94", "\xEF\xAC\x81",
                                       "\xE1\x85\xA1", "\xD0\xB6"};
  std::mt19937 rng(17);
  for (int round = 0; round < 200; ++round) {
    // Mostly letters, so windows are long enough now and then.
    // Every other round ASCII only: the walk that knows it.
    const std::size_t kinds = round % 2 == 0 ? 7 : std::size(kChars);
    std::string text;
    for (std::size_t n = 1 + rng() % 3000; n > 0; --n)
      text += rng() % 4 != 0 ? kChars[rng() % 2] : kChars[rng() % kinds];
    FreeCuts cuts;
    std::size_t from = 0;
    while (from < text.size()) {
      std::size_t to = std::min(text.size(), from + rng() % 300);
      while (to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) ++to;
      const bool next_known = to < text.size() && rng() % 4 != 0;
      const std::string_view next = next_known ? std::string_view(text).substr(to) : std::string_view();
      const std::string_view piece = std::string_view(text).substr(from, to - from);
      ASSERT_EQ(cuts.last_in(piece, next, all_ascii(piece)),
                reference_last_cut(std::string_view(text).substr(0, to + (next_known ? 4 : 0)), from, to, next_known))
          << "round " << round << ", piece " << from << ".." << to;
      from = to;
    }
  }
}

TEST(FreeCuts, NeedWindowCharactersBeforeThemAndNoBlankBesideThem) {
  const std::string cjk = [] {
    std::string out;
    for (int i = 0; i < 70; ++i) out += "\xE6\x9D\xB1";
    return out;
  }();
  const struct {
    std::string name;
    std::string text;
    std::string next;
    std::optional<std::size_t> last;
  } cases[] = {
      {"short", std::string(60, 'a'), "", std::nullopt},
      {"window", std::string(66, 'a'), "", 65},
      {"its end, before a letter", std::string(66, 'a'), "b", 66},
      {"its end, before a blank", std::string(66, 'a'), " b", 65},
      {"its end, before a combining mark", std::string(70, 'a'), "\xCC\x81", 69},
      {"blank at the end", std::string(70, 'a') + " ", "", 69},
      {"blank before the last", std::string(70, 'a') + " b", "", 69},
      {"backslash", std::string(70, 'a') + "\\" + std::string(40, 'b'), "", 69},
      {"slash", std::string(30, 'a') + "/" + std::string(70, 'b'), "", 100},
      {"Latin-1", std::string(70, 'a') + "\xC3\xA9" + std::string(10, 'b'), "", 69},
      {"before a combining mark", std::string(70, 'a') + "\xCC\x81", "", 69},
      {"characters of three bytes", cjk, "", cjk.size() - 3},
      {"before an ideographic space", cjk + "\xE3\x80\x80", "x", cjk.size() - 3},
      {"blanks only", std::string(100, ' '), "x", std::nullopt},
  };
  for (const auto& c : cases) {
    FreeCuts cuts;
    EXPECT_EQ(cuts.last_in(c.text, c.next), c.last) << c.name;
  }
  // The window may lie in earlier pieces, counted in characters.
  FreeCuts cuts;
  EXPECT_EQ(cuts.last_in(std::string(63, 'a')), std::nullopt);
  EXPECT_EQ(cuts.last_in("bc"), 1u);
  cuts.restart();
  EXPECT_EQ(cuts.last_in("bc"), std::nullopt);
  cuts.restart();
  EXPECT_EQ(cuts.last_in(cjk.substr(0, 63 * 3)), std::nullopt);
  EXPECT_EQ(cuts.last_in("\xE6\x9D\xB1\xE6\x9D\xB1"), 3u);
}

}  // namespace
}  // namespace dodidod::base_utils
