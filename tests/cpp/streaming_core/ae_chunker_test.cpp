/*
 * Tests AeChunker, which cuts a byte stream fed in blocks into content-defined chunks. It returns
 * them as a FingerprintMap from a key to the chunk bytes, where the key is the chunk's XXH3 64-bit
 * hash masked to its low key_bits bits. process() returns only the chunks whose cut became certain
 * within that block, and finalize(), called on an rvalue, hands back the remaining tail. The
 * expectations below trace these rules: a cut falls window bytes after the smallest byte since the
 * last cut, and only once the byte at the cut has been seen; no cut falls inside a multi-byte
 * UTF-8 character; and a tail is kept only when it is longer than the window. Block boundaries
 * must not change the result, which the randomised tests check against a literal reference.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <xxhash.h>

#include "ae_reference.hpp"
#include "base_utils/log_capture.hpp"
#include "streaming_core/pipeline/ae_chunker.hpp"

namespace dodidod::streaming_core::pipeline {
namespace {

namespace log = base_utils::log;

ChunkBytes bytes_of(std::string_view s) { return ChunkBytes(s.begin(), s.end()); }

// This is the full 64-bit key, as produced with key_bits 64; tests that use fewer bits mask it
// themselves.
std::uint64_t xxh3(const ChunkBytes& b) { return XXH3_64bits(b.data(), b.size()); }

// All chunks of one run: every process result merged, then the tail.
FingerprintMap run(std::string_view input, std::uint64_t window, std::uint32_t key_bits = 64,
                   std::size_t block = 0) {
  AeChunker chunker(window, key_bits);
  FingerprintMap all;
  // block 0 means a single call with the whole input. Falling back to 1 for empty input keeps the
  // step nonzero.
  if (block == 0) block = input.size() ? input.size() : 1;
  for (std::size_t off = 0; off < input.size(); off += block)
    if (auto m = chunker.process(input.substr(off, block))) merge_fingerprints(all, std::move(*m));
  // finalize consumes the chunker, so it must be the last call.
  if (auto tail = std::move(chunker).finalize()) merge_fingerprints(all, std::move(*tail));
  return all;
}

TEST(AeChunker, DefaultsAndMasks) {
  AeChunker defaults(std::nullopt, std::nullopt);
  EXPECT_EQ(defaults.window(), 64u);
  // The defaults are window 64 and 32 key bits. The mask keeps the low key_bits bits, so 64 gives
  // all ones, and 65 gives the same mask as 1.
  EXPECT_EQ(defaults.mask(), 0xFFFFFFFFu);
  const struct {
    std::uint32_t bits;
    std::uint64_t mask;
  } cases[] = {{0, 0}, {1, 1}, {32, 0xFFFFFFFFULL}, {63, 0x7FFFFFFFFFFFFFFFULL}, {64, ~0ULL}, {65, 1}};
  for (const auto& c : cases) EXPECT_EQ(AeChunker(64, c.bits).mask(), c.mask) << c.bits;
  EXPECT_EQ(AeChunker(0, 32).window(), 1u);  // a zero window could never advance
}

// 1000 'a' bytes with window 64 are cut every 64 bytes, so 15 chunks cover 960 bytes. All 15 share
// one key, so the map holds a single entry, and the logs count map entries rather than cuts. The
// 40 leftover bytes are not longer than the window, so finalize yields nothing.
TEST(AeChunker, RepeatedByteGivesFifteenEqualChunks) {
  auto& sink = log::capture();
  AeChunker chunker(64, 32);
  auto map = chunker.process(std::string(1000, 'a'));
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 1u);
  const ChunkBytes chunk(64, 'a');
  EXPECT_EQ(map->begin()->first, xxh3(chunk) & 0xFFFFFFFFu);
  EXPECT_EQ(map->begin()->second, chunk);
  EXPECT_EQ(sink.messages("dodidod::ae_processor"),
            (std::vector<std::string>{"Processing AE chunk of size: 1000", "AE processing completed, returning 1 chunks"}));
  EXPECT_EQ(sink.messages("streaming_core::ae_chunker"),
            (std::vector<std::string>{"AE processor started processing chunk",
                                      "AE processor completed successfully with 1 chunks"}));
  EXPECT_FALSE(std::move(chunker).finalize());  // the last 40 bytes are dropped
}

// Each byte is smaller than the one before, so the smallest byte keeps moving and no cut ever
// settles. All 256 bytes come back from finalize as one chunk, keyed by their full hash.
TEST(AeChunker, StrictlyDecreasingInputIsOneTailChunk) {
  std::string input;
  for (int b = 255; b >= 0; --b) input += static_cast<char>(b);
  AeChunker chunker(8, 64);
  EXPECT_FALSE(chunker.process(input.substr(0, 100)));
  EXPECT_FALSE(chunker.process(input.substr(100)));
  auto tail = std::move(chunker).finalize();
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, (FingerprintMap{{xxh3(bytes_of(input)), bytes_of(input)}}));
}

TEST(AeChunker, ShortInputsAndWindowPlusOne) {
  // At most `window` bytes: nothing at all.
  EXPECT_TRUE(run("abcd", 4).empty());
  EXPECT_TRUE(run("a", 4).empty());
  // window + 1 bytes with the smallest byte first: a chunk of `window` bytes,
  // the last byte dropped.
  EXPECT_EQ(run("abcde", 4), (FingerprintMap{{xxh3(bytes_of("abcd")), bytes_of("abcd")}}));
  // Otherwise the tail rule takes all window + 1 bytes.
  EXPECT_EQ(run("ebcda", 4), (FingerprintMap{{xxh3(bytes_of("ebcda")), bytes_of("ebcda")}}));
}

TEST(AeChunker, CutsInsideMultiByteCharactersAreSkipped) {
  // Window 4: the 0x01 at offset 0 settles a cut at offset 4; bytes 1..4
  // decide whether it falls inside a character.
  const struct {
    const char* name;
    std::string bytes_1_to_4;
    bool cut;
  } cases[] = {
      {"ascii", "bcd|", true},
      {"after a complete two-byte character", "b\xc3\xa9|", true},
      {"inside two-byte", "bc\xc3\xa9", false},
      {"after a two-byte lead", "bc\xc3|", false},
      {"inside three-byte at its third byte", "b\xe2\x82\xac", false},
      {"after three-byte lead and one continuation", "b\xe2\x82|", false},
      {"inside four-byte at its fourth byte", "\xf0\x9f\x98\x80", false},
      {"after four-byte lead and two continuations", "\xf0\x9f\x98|", false},
  };
  for (const auto& c : cases) {
    // 0x01 is smaller than every later byte, so it fixes the only candidate cut at offset 4.
    // Twenty filler bytes follow.
    std::string input = "\x01" + c.bytes_1_to_4 + std::string(20, 'z');
    AeChunker chunker(4, 64);
    auto map = chunker.process(input);
    auto tail = std::move(chunker).finalize();
    SCOPED_TRACE(c.name);
    if (c.cut && c.bytes_1_to_4.size() == 4) {
      ASSERT_TRUE(map);
      const ChunkBytes first = bytes_of(input.substr(0, 4));
      // With key_bits 64, the key is the plain hash of the first four bytes.
      EXPECT_EQ(map->at(xxh3(first)), first);
    } else if (!c.cut) {
      // The chunk runs on to the tail: every later byte is larger than 0x01.
      EXPECT_FALSE(map);
      ASSERT_TRUE(tail);
      EXPECT_EQ(tail->begin()->second, bytes_of(input));
    }
  }
}

TEST(AeChunker, KeyBitsMaskTheHashAndZeroNmersWarn) {
  // Window 4 cuts after the 0x01 byte and "bcd". The three z bytes left over are not longer than
  // the window, so that chunk is the only entry.
  const std::string input = "\x01" "bcd" + std::string(3, 'z');
  const ChunkBytes chunk = bytes_of("\x01" "bcd");
  EXPECT_EQ(run(input, 4, 64).begin()->first, xxh3(chunk));
  EXPECT_EQ(run(input, 4, 32).begin()->first, xxh3(chunk) & 0xFFFFFFFFu);

  auto& sink = log::capture();
  AeChunker zero(4, 0);
  auto map = zero.process(std::string(9, 'a') + "b");  // two chunks of "aaaa"
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 1u);
  // key_bits 0 masks every key to zero, and each chunk logs a warning that carries its unmasked
  // hash. Two identical chunks therefore give two identical warnings.
  EXPECT_EQ(map->begin()->first, 0u);
  const std::string warning = fmt::format(
      "compute_hash: masked_hash is zero (hash={}, mask=0), may lead to hash collisions", xxh3(bytes_of("aaaa")));
  EXPECT_EQ(sink.messages("dodidod::ae_processor", log::Level::Warn), (std::vector<std::string>{warning, warning}));
}

TEST(AeChunker, LaterChunkWithTheSameNmerWins) {
  // With key_bits 0 every chunk has nmer 0; the map keeps the last one.
  AeChunker chunker(2, 0);
  auto map = chunker.process("\x01" "bc" "\x02" "de" "\x03" "fgz");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at(0), bytes_of("e\x03" "f"));
}

TEST(AeChunker, EmptyBlockWarnsAndReturnsNothing) {
  auto& sink = log::capture();
  AeChunker chunker(4, 64);
  EXPECT_FALSE(chunker.process("\x01" "bcd"));  // pending: the cut needs one more byte
  EXPECT_FALSE(chunker.process(""));
  EXPECT_TRUE(sink.contains("streaming_core::ae_chunker", "Empty chunk provided to AE processor"));
  // This single byte lets the pending cut at offset 4 settle.
  auto map = chunker.process("e");
  ASSERT_TRUE(map);  // the chunk is returned by the block that follows its cut
  EXPECT_EQ(map->begin()->second, bytes_of("\x01" "bcd"));
  EXPECT_TRUE(sink.contains("dodidod::ae_processor", "AE processing completed, no chunks produced"));
}

// Inputs of several shapes cut into random blocks: the chunker and the literal
// rule give the same chunks from every call.
TEST(AeChunker, AgreesWithTheLiteralRule) {
  std::mt19937_64 rng(20240611);
  auto ascii = [&](std::size_t n) {
    static constexpr std::string_view words[] = {"the ", "quick ", "brown ", "fox ", "jumps\n", "over ", "lazy ", "dog. "};
    std::string s;
    while (s.size() < n) s += words[rng() % std::size(words)];
    return s;
  };
  auto json_like = [&](std::size_t n) {
    std::string s = "{";
    for (int i = 0; s.size() < n; ++i)
      s += fmt::format("\"key{}\": [\"value {}\", {}, true, null], ", i, rng() % 1000, rng() % 100000);
    return s + "}";
  };
  auto random_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto utf8 = [&](std::size_t n) {
    static constexpr std::string_view chars[] = {"a", "é", "ß", "€", "中", "😀", "𝄞", " ", "\u00a0", "ё"};
    std::string s;
    while (s.size() < n) s += chars[rng() % std::size(chars)];
    return s;
  };
  auto few_values = [&](std::size_t n) {  // many ties
    std::string s(n, '\0');
    // The alphabet mixes ASCII letters with a two-byte UTF-8 lead byte and a continuation byte, so
    // ties and candidate cuts next to broken characters are frequent.
    static constexpr char alphabet[] = {'a', 'b', '\xc3', '\xa9'};
    for (auto& c : s) c = alphabet[rng() % 4];
    return s;
  };
  const std::function<std::string(std::size_t)> shapes[] = {ascii, json_like, random_bytes, utf8, few_values};
  const std::uint64_t windows[] = {1, 2, 3, 4, 7, 64};
  int checked = 0;
  for (const auto& shape : shapes) {
    for (std::uint64_t window : windows) {
      for (int round = 0; round < 6; ++round) {
        // Inputs are 1 to 6000 bytes long, and block sizes are drawn until they cover the whole
        // input.
        const std::string input = shape(1 + rng() % 6000);
        std::vector<std::size_t> sizes;
        for (std::size_t total = 0; total < input.size();) {
          // About one block in five is empty, to exercise the empty-block path. Odd rounds use
          // blocks of up to 40 bytes and even rounds blocks of up to 700.
          const std::size_t size = rng() % 5 == 0 ? 0 : 1 + rng() % (round % 2 ? 40 : 700);
          sizes.push_back(size);
          total += size;
        }
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        // Every third round uses 8 key bits, so distinct chunks often share a key.
        ASSERT_TRUE(testing::chunkers_agree(bytes, sizes, window, round % 3 == 0 ? 8 : 64))
            << "window " << window << " round " << round;
        ++checked;
      }
    }
  }
  // 5 shapes, 6 windows and 6 rounds give 180 comparisons when none of them fails.
  EXPECT_GT(checked, 0);
}

TEST(AeChunker, BlockSplitsDoNotChangeTheChunks) {
  std::string input;
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) input += static_cast<char>('a' + rng() % 26);
  const FingerprintMap whole = run(input, 64);
  // Requiring more than ten keys keeps the equality checks from passing on a near-empty map.
  EXPECT_GT(whole.size(), 10u);
  // Block sizes of 1, and of just under, exactly at and just over the window, make cuts and
  // pending bytes straddle block edges.
  for (std::size_t block : {1u, 63u, 64u, 65u, 4096u}) EXPECT_EQ(run(input, 64, 64, block), whole) << block;
}

}  // namespace
}  // namespace dodidod::streaming_core::pipeline
