/*
 * Pins down the byte format of DocMetadata records made by encode_doc_metadata and read by
 * decode_doc_metadata, checking it against the msgpack-c packer. Encoding is a five-element array
 * (doc_id, filename, content_hash, ingested_at, attributes) using the shortest msgpack integer,
 * string and map headers the cases test. Decoding also takes maps keyed by field name or by
 * position and skips unknown keys. It reports each malformed input shown with one exact error
 * string. The helpers sub, from_sbuffer and packed turn encoder output and packer buffers into
 * plain byte vectors for comparison.
 */
#include "roaring_index/msgpack.hpp"

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <string>
#include <vector>

namespace {

using namespace dodidod::roaring_index;
using Bytes = std::vector<std::uint8_t>;

// Copies n bytes starting at from; the caller must keep from + n within b, as the iterator
// arithmetic is not checked.
Bytes sub(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// Each value is chosen so the encoded layout is known: 2748 needs a uint16, 1700000000 a uint32,
// and three attributes fit a fixmap.
DocMetadata sample() {
  DocMetadata m;
  m.doc_id = 2748;
  m.filename = "abc";
  m.content_hash = 2748;
  m.ingested_at = 1700000000;
  m.attributes = {{"nmers_1", "3"}, {"nmers_2", "3"}, {"object_id", "abc-3-3"}};
  return m;
}

Bytes from_sbuffer(const msgpack::sbuffer& buf) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(buf.data()),
               reinterpret_cast<const std::uint8_t*>(buf.data()) + buf.size());
}

TEST(DocMetadataEncoding, UsesTheMostCompactIntegerForms) {
  struct Case {
    std::uint64_t value;
    Bytes encoded;
  };
  // Boundaries of each form: 127 is the last positive fixint, then 0xCC uint8, 0xCD uint16, 0xCE
  // uint32 and 0xCF uint64, each big-endian; 2748 is 0x0ABC.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0xCC, 0x80}},
      {255, {0xCC, 0xFF}},
      {256, {0xCD, 0x01, 0x00}},
      {2748, {0xCD, 0x0A, 0xBC}},
      {65535, {0xCD, 0xFF, 0xFF}},
      {65536, {0xCE, 0x00, 0x01, 0x00, 0x00}},
      {4294967295ULL, {0xCE, 0xFF, 0xFF, 0xFF, 0xFF}},
      {4294967296ULL, {0xCF, 0, 0, 0, 1, 0, 0, 0, 0}},
      {1ULL << 63, {0xCF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    DocMetadata m;
    m.doc_id = c.value;
    const Bytes out = encode_doc_metadata(m);
    // Byte 0 is the fixarray header for five elements, so doc_id starts at byte 1.
    ASSERT_EQ(out[0], 0x95);
    EXPECT_EQ(sub(out, 1, c.encoded.size()), c.encoded) << c.value;
  }
}

TEST(DocMetadataEncoding, TextLengthsAndAttributeMapHeader) {
  for (std::size_t n : {0u, 31u, 32u, 64u, 255u, 256u, 65535u, 65536u}) {
    DocMetadata m;
    m.filename = std::string(n, 'f');
    const Bytes out = encode_doc_metadata(m);
    Bytes head;
    if (n < 32) head = {static_cast<std::uint8_t>(0xA0 + n)};
    else if (n < 256) head = {0xD9, static_cast<std::uint8_t>(n)};
    else if (n < 65536) head = {0xDA, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    else head = {0xDB, 0, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    // The filename header is expected at byte 2, which holds only while the default doc_id encodes
    // in one byte. For n = 65536 the str32 length bytes come out 0, 1, 0, 0, since each cast keeps
    // only the low byte.
    EXPECT_EQ(sub(out, 2, head.size()), head) << n;
    // With an empty filename the byte after the header belongs to the next field, a one-byte zero.
    EXPECT_EQ(out[2 + head.size()], n ? 'f' : 0x00) << n;
  }
  DocMetadata m = sample();
  const Bytes out = encode_doc_metadata(m);
  // 0x95, doc_id (3), "abc" (4), hash (3), seconds (5), then the map.
  EXPECT_EQ(out[16], 0x83);
  // Offset 16, plus the map header 1, "nmers_1" and "3" 10, "nmers_2" and "3" 10, "object_id" and
  // "abc-3-3" 18, gives 55 bytes.
  EXPECT_EQ(out.size(), 55u);

  DocMetadata big;
  for (int i = 0; i < 16; ++i) big.attributes[std::to_string(i)] = "v";
  // Sixteen entries exceed the fixmap limit of fifteen, so a map16 header follows the four
  // one-byte default fields at offset 5.
  EXPECT_EQ(sub(encode_doc_metadata(big), 5, 3), (Bytes{0xDE, 0x00, 0x10}));
}

TEST(DocMetadataEncoding, MatchesAnIndependentEncoderAndRoundTrips) {
  const DocMetadata m = sample();
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(&buf);
  pk.pack_array(5);
  pk.pack(m.doc_id);
  pk.pack(m.filename);
  pk.pack(m.content_hash);
  pk.pack(m.ingested_at);
  pk.pack_map(3);
  // attributes iterates in key order, which must be the order the encoder writes for the two
  // buffers to match.
  for (const auto& [k, v] : m.attributes) {
    pk.pack(k);
    pk.pack(v);
  }
  EXPECT_EQ(encode_doc_metadata(m), from_sbuffer(buf));

  auto decoded = decode_doc_metadata(encode_doc_metadata(m));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // The round trip relies on DocMetadata equality covering all five fields.
  EXPECT_EQ(*decoded, m);
}

TEST(DocMetadataDecoding, AcceptsMapFormsByNameOrPosition) {
  const DocMetadata m = sample();
  // By name, in another order, with an unknown key and a nested value to skip.
  msgpack::sbuffer named;
  {
    msgpack::packer<msgpack::sbuffer> pk(&named);
    pk.pack_map(6);
    pk.pack(std::string("attributes"));
    pk.pack(m.attributes);
    pk.pack(std::string("source"));
    // An unknown key whose value is nested arrays must be skipped whole, not just its first byte.
    pk.pack(std::vector<std::vector<int>>{{1, 2}, {3}});
    pk.pack(std::string("ingested_at"));
    pk.pack(m.ingested_at);
    pk.pack(std::string("filename"));
    // The filename arrives as bin rather than str and is still accepted as text, since its bytes
    // are valid UTF-8.
    pk.pack_bin(3);
    pk.pack_bin_body("abc", 3);
    pk.pack(std::string("content_hash"));
    pk.pack_fix_int8(static_cast<std::int8_t>(0));  // a signed form holding a non-negative value
    pk.pack(std::string("doc_id"));
    pk.pack(m.doc_id);
  }
  auto decoded = decode_doc_metadata(from_sbuffer(named));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  DocMetadata expected = m;
  // The decoder takes the int8-encoded zero, so only content_hash differs from the sample.
  expected.content_hash = 0;
  EXPECT_EQ(*decoded, expected);

  // By position 0..4; position 9 is skipped with its value.
  msgpack::sbuffer positional;
  {
    msgpack::packer<msgpack::sbuffer> pk(&positional);
    pk.pack_map(6);
    pk.pack(4);
    pk.pack(m.attributes);
    pk.pack(3);
    pk.pack(m.ingested_at);
    // Key 9 names no field, so its string value is dropped.
    pk.pack(9);
    pk.pack(std::string("ignored"));
    pk.pack(2);
    pk.pack(m.content_hash);
    // A position key in the widest unsigned form, 0xCF with eight bytes, still selects field 1.
    pk.pack_uint64(1);
    pk.pack(m.filename);
    pk.pack(0);
    pk.pack(m.doc_id);
  }
  decoded = decode_doc_metadata(from_sbuffer(positional));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, m);
}

TEST(DocMetadataDecoding, LaterAttributeKeyReplacesEarlier) {
  // The attribute map holds "k" twice; unlike a repeated struct field, which fails as a duplicate,
  // the second value silently wins.
  const Bytes bytes = {0x95, 0x01, 0xA1, 'n', 0x02, 0x03, 0x82, 0xA1, 'k', 0xA1, '1', 0xA1, 'k', 0xA1, '2'};
  auto decoded = decode_doc_metadata(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->attributes, (std::map<std::string, std::string>{{"k", "2"}}));
}

// Runs fill against a fresh packer and returns what it wrote, so a case can be built inline.
Bytes packed(auto&& fill) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(&buf);
  fill(pk);
  return from_sbuffer(buf);
}

TEST(DocMetadataDecoding, ErrorTexts) {
  using Pk = msgpack::packer<msgpack::sbuffer>;
  // Builds an otherwise valid five-element record whose doc_id the caller writes, so each case
  // isolates one bad doc_id form.
  auto five_with = [](auto&& doc_id) {
    return packed([&](Pk& pk) {
      pk.pack_array(5);
      doc_id(pk);
      pk.pack(std::string("n"));
      pk.pack(1);
      pk.pack(2);
      pk.pack_map(0);
    });
  };
  Bytes deep;
  for (int i = 0; i < 1022; ++i) deep.push_back(0x91);  // 1,023 levels with the record: allowed
  // A six-entry map whose only entry is "source" holding 1022 nested one-element arrays; with the
  // record map that is 1,023 levels, the last allowed, and the input then ends where the next key
  // should be.
  Bytes deep_ok = {0x86, 0xA6, 's', 'o', 'u', 'r', 'c', 'e'};
  deep_ok.insert(deep_ok.end(), deep.begin(), deep.end());
  deep_ok.push_back(0x00);

  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"four elements", packed([](Pk& pk) {
         pk.pack_array(4);
         pk.pack(1);
         pk.pack(std::string("n"));
         pk.pack(1);
         pk.pack(2);
       }),
       "invalid length 4, expected struct DocMetadata with 5 elements"},
      {"six elements", packed([](Pk& pk) {
         pk.pack_array(6);
         pk.pack(1);
         pk.pack(std::string("n"));
         pk.pack(1);
         pk.pack(2);
         pk.pack_map(0);
         // A sixth element gets a different message from the short array, so both wrong lengths
         // are checked.
         pk.pack(7);
       }),
       "array had incorrect length, expected 5"},
      {"missing ingested_at", packed([](Pk& pk) {
         // Every field but ingested_at is present, so the error names exactly that one.
         pk.pack_map(4);
         pk.pack(std::string("doc_id"));
         pk.pack(1);
         pk.pack(std::string("filename"));
         pk.pack(std::string("n"));
         pk.pack(std::string("content_hash"));
         pk.pack(1);
         pk.pack(std::string("attributes"));
         pk.pack_map(0);
       }),
       "missing field `ingested_at`"},
      {"filename twice", packed([](Pk& pk) {
         // The same field name twice in a map is an error, in contrast to repeated attribute keys.
         pk.pack_map(2);
         pk.pack(std::string("filename"));
         pk.pack(std::string("a"));
         pk.pack(std::string("filename"));
         pk.pack(std::string("b"));
       }),
       "duplicate field `filename`"},
      {"negative doc_id", five_with([](Pk& pk) { pk.pack_fix_int8(-1); }),
       "invalid value: integer `-1`, expected u64"},
      {"negative fixint doc_id", five_with([](Pk& pk) { pk.pack_int8(-5); }),
       "invalid value: integer `-5`, expected u64"},
      {"text doc_id", five_with([](Pk& pk) { pk.pack(std::string("x\"y")); }),
       "invalid type: string \"x\\\"y\", expected u64"},
      {"float doc_id", five_with([](Pk& pk) { pk.pack_double(1.5); }),
       "invalid type: floating point `1.5`, expected u64"},
      {"signed map key", Bytes{0x81, 0xD0, 0x03, 0x01},
       "invalid type: integer `3`, expected field identifier"},
      {"nil map key", Bytes{0x81, 0xC0, 0x00}, "invalid type: unit value, expected field identifier"},
      {"nil record", Bytes{0xC0}, "invalid type: unit value, expected struct DocMetadata"},
      {"bool record", Bytes{0xC3}, "invalid type: boolean `true`, expected struct DocMetadata"},
      {"int record", Bytes{0x05}, "invalid type: integer `5`, expected struct DocMetadata"},
      {"text record", Bytes{0xA1, 'a'}, "invalid type: string \"a\", expected struct DocMetadata"},
      {"bin record", Bytes{0xC4, 0x02, 0x41, 0x42}, "invalid type: integer `65`, expected tuple struct DocId"},
      {"empty bin record", Bytes{0xC4, 0x00}, "invalid length 0, expected struct DocMetadata with 5 elements"},
      {"reserved marker", Bytes{0xC1}, "wrong msgpack marker Reserved"},
      {"attributes not a map", Bytes{0x95, 0x01, 0xA0, 0x01, 0x01, 0x90},
       "invalid type: sequence, expected a map"},
      {"filename not text", Bytes{0x95, 0x01, 0x07, 0x01, 0x01, 0x80}, "invalid type: integer `7`, expected a string"},
      {"filename bad utf-8", Bytes{0x95, 0x01, 0xA2, 'a', 0xFF, 0x01, 0x01, 0x80},
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"filename cut utf-8", Bytes{0x95, 0x01, 0xA2, 'a', 0xE2, 0x01, 0x01, 0x80},
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"filename bin bad utf-8", Bytes{0x95, 0x01, 0xC4, 0x01, 0xFF, 0x01, 0x01, 0x80},
       "invalid value: byte array, expected a string"},
      {"empty input", Bytes{}, "IO error while reading marker: failed to fill whole buffer"},
      {"ends before a field", Bytes{0x95, 0x01}, "IO error while reading marker: failed to fill whole buffer"},
      {"ends inside an integer", Bytes{0x95, 0xCD, 0x0A}, "IO error while reading data: failed to fill whole buffer"},
      {"text longer than the input", Bytes{0x95, 0x01, 0xDB, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},
       "IO error while reading data: failed to fill whole buffer"},
      {"skipped value longer than the input", Bytes{0x81, 0xA1, 'x', 0xC6, 0x7F, 0xFF, 0xFF, 0xFF},
       "IO error while reading data: failed to fill whole buffer"},
      {"nesting too deep", [] {
         // One level more than deep_ok: the map plus 1023 arrays makes 1,024, and the depth error
         // is reported rather than the missing fields.
         Bytes b = {0x81, 0xA1, 'x'};
         for (int i = 0; i < 1023; ++i) b.push_back(0x91);
         b.push_back(0x00);
         return b;
       }(),
       "depth limit exceeded"},
  };
  // Each case must fail, and with exactly its message, not merely fail.
  for (const auto& c : cases) {
    auto decoded = decode_doc_metadata(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_EQ(decoded.error(), c.message) << c.what;
  }
  // 1,023 levels, the record included, are still allowed (then the map lacks fields).
  auto at_limit = decode_doc_metadata(deep_ok);
  ASSERT_FALSE(at_limit.has_value());
  // Reaching the end of the input rather than the depth limit shows that 1,023 levels pass.
  EXPECT_EQ(at_limit.error(), "IO error while reading marker: failed to fill whole buffer");
}

}  // namespace
