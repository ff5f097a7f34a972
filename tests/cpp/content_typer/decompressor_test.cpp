/*
 * Tests detect_compression, compression_kind_text and decompress_layer against streams made by the
 * library encoders in compress_support.hpp. The tests cover signature detection on exact and
 * near-miss prefixes, and round trips for all four kinds. They also cover concatenated members,
 * and truncated, corrupt, mislabelled or empty input. The remaining tests check the limits a
 * ContentTyperConfig sets: zstd window size, xz dictionary memory, output size, and expansion
 * ratio per layer and across chained layers. Limit failures are checked down to the exact message
 * text, and the reported sizes show that output is counted in kDecompressChunk steps.
 */
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "compress_support.hpp"
#include "content_typer/decompressor.hpp"

namespace dodidod::content_typer {
namespace {

using namespace test;

// Varied text that compresses only moderately.
std::string sample_text(std::size_t size) {
  // A fixed seed gives the same text on every run, so the byte counts in the limit tests repeat
  // exactly.
  std::mt19937 rng(7);
  static constexpr std::string_view kWords[] = {"alpha", "beta", "gamma", "delta", "{\"key\": ", "42, ", "\n"};
  std::string out;
  while (out.size() < size) out += kWords[rng() % std::size(kWords)];
  // The last word may overshoot; trimming gives exactly size bytes.
  out.resize(size);
  return out;
}

Bytes encode(CompressionKind kind, std::string_view data) {
  switch (kind) {
    case CompressionKind::Gzip: return gzip(data);
    case CompressionKind::Bzip2: return bzip2(data);
    case CompressionKind::Xz: return xz(data);
    case CompressionKind::Zstd: return zstd(data);
    case CompressionKind::None: break;
  }
  // None has no encoder and yields an empty buffer.
  return {};
}

// Every kind that has an encoder; None is left out because it has no stream.
constexpr CompressionKind kKinds[] = {CompressionKind::Gzip, CompressionKind::Bzip2, CompressionKind::Xz,
                                      CompressionKind::Zstd};

TEST(DetectCompression, Signatures) {
  struct Case {
    Bytes bytes;
    CompressionKind kind;
  };
  // Each signature appears once complete and once a byte short or with its last byte changed. So
  // detection needs the whole prefix: two bytes for gzip, three for bzip2, four for zstd and six
  // for xz.
  const Case cases[] = {
      {{}, CompressionKind::None},
      {{0x1F}, CompressionKind::None},
      {{0x1F, 0x8B}, CompressionKind::Gzip},
      {{0x1F, 0x8C}, CompressionKind::None},
      {to_bytes("BZ"), CompressionKind::None},
      {to_bytes("BZh"), CompressionKind::Bzip2},
      {to_bytes("BZx"), CompressionKind::None},
      {{0x28, 0xB5, 0x2F}, CompressionKind::None},
      {{0x28, 0xB5, 0x2F, 0xFD}, CompressionKind::Zstd},
      {{0xFD, 0x37, 0x7A, 0x58, 0x5A}, CompressionKind::None},
      {{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}, CompressionKind::Xz},
      {{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x01}, CompressionKind::None},
      {to_bytes("plain text"), CompressionKind::None},
  };
  // On failure the bytes are printed as text to show which case failed.
  for (const Case& c : cases) EXPECT_EQ(detect_compression(c.bytes), c.kind) << to_string(c.bytes);
  EXPECT_EQ(compression_kind_text(CompressionKind::Gzip), "gzip");
  EXPECT_EQ(compression_kind_text(CompressionKind::Bzip2), "bzip2");
  EXPECT_EQ(compression_kind_text(CompressionKind::Xz), "xz");
  EXPECT_EQ(compression_kind_text(CompressionKind::Zstd), "zstd");
  // Only the four real kinds have a name, which is why the loops over kKinds can dereference it.
  EXPECT_EQ(compression_kind_text(CompressionKind::None), std::nullopt);
}

TEST(DecompressLayer, EachKindRoundTripsAndRefusesTruncation) {
  const std::string data = sample_text(200'000);
  const ContentTyperConfig config = default_content_typer_config();
  for (CompressionKind kind : kKinds) {
    SCOPED_TRACE(*compression_kind_text(kind));
    const Bytes packed = encode(kind, data);
    // Detection must agree with the encoder before decoding is judged.
    ASSERT_EQ(detect_compression(packed), kind);
    auto out = decompress_layer(packed, kind, config);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->view(), data);
    // Three cuts: dropping only the last byte, keeping half, and keeping just 7 bytes. Each must
    // fail with DecompressionFailed rather than return partial output.
    for (std::size_t keep : {packed.size() - 1, packed.size() / 2, std::size_t{7}}) {
      const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep));
      auto bad = decompress_layer(cut, kind, config);
      ASSERT_FALSE(bad.has_value()) << "kept " << keep;
      EXPECT_EQ(bad.error().kind(), ContentTyperError::Kind::DecompressionFailed) << bad.error().display();
    }
  }
}

TEST(DecompressLayer, EveryMemberStreamAndFrameIsDecoded) {
  const ContentTyperConfig config = default_content_typer_config();
  for (CompressionKind kind : kKinds) {
    SCOPED_TRACE(*compression_kind_text(kind));
    // Three complete streams of one kind, back to back; all three must be decoded, not just the
    // first.
    Bytes joined = concat({encode(kind, "hello "), encode(kind, "wide "), encode(kind, "world")});
    auto out = decompress_layer(joined, kind, config);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->view(), "hello wide world");
    // Bytes after the last member that start no new one fail the layer.
    joined.insert(joined.end(), {'x', 'y', 'z', 'z', 'y'});
    auto bad = decompress_layer(joined, kind, config);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ContentTyperError::Kind::DecompressionFailed);
  }
}

TEST(DecompressLayer, XzStreamPaddingBetweenStreamsIsAccepted) {
  // xz allows zero bytes between and after streams in multiples of four, so the 8 and 4 padding
  // bytes are skipped.
  const Bytes joined = concat({xz("first "), Bytes(8, 0), xz("second"), Bytes(4, 0)});
  auto out = decompress_layer(joined, CompressionKind::Xz, default_content_typer_config());
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->view(), "first second");
}

TEST(DecompressLayer, CorruptAndMislabelledInputFails) {
  const ContentTyperConfig config = default_content_typer_config();
  Bytes packed = gzip(sample_text(5000));
  // The trailer is the CRC then the length, four bytes each, so size - 6 is the CRC's third byte;
  // zlib's mismatch message is passed through.
  packed[packed.size() - 6] ^= 0xFF;  // the CRC
  auto bad = decompress_layer(packed, CompressionKind::Gzip, config);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Decompression failed: incorrect data check");
  for (CompressionKind kind : kKinds) {
    // Text with no signature fails whichever kind it is claimed to be.
    auto wrong = decompress_layer(to_bytes("not compressed at all"), kind, config);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), ContentTyperError::Kind::DecompressionFailed);
    // Empty input must fail too; only has_value is checked, not the error kind.
    auto empty = decompress_layer({}, kind, config);
    ASSERT_FALSE(empty.has_value());
  }
}

TEST(DecompressLayer, ZstdFrameNeedingALargerWindowIsRefused) {
  // window_log 28 declares a 2^28-byte window and no content size, which the default config
  // refuses while 2^20 passes.
  const Bytes frame = zstd(sample_text(1000), 28);
  auto out = decompress_layer(frame, CompressionKind::Zstd, default_content_typer_config());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "Decompression failed: Frame requires too much memory for decoding");
  // The same data in a frame with an ordinary window decodes.
  EXPECT_TRUE(decompress_layer(zstd(sample_text(1000), 20), CompressionKind::Zstd, default_content_typer_config()));
}

TEST(DecompressLayer, ExpansionRatioIsInclusive) {
  const ContentTyperConfig config = default_content_typer_config();
  // 100,000 zero bytes padded to exactly 1000 bytes give 100000 / 1000 = 100.0, equal to the
  // default ratio, which must pass.
  const Bytes at_limit = gzip(std::string(100'000, '\0'), 1000);
  ASSERT_EQ(at_limit.size(), 1000u);
  auto ok = decompress_layer(at_limit, CompressionKind::Gzip, config);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->size(), 100'000u);
  // One byte more gives 100.001, which fails even though the message rounds both sides to 100.0.
  const Bytes over = gzip(std::string(100'001, '\0'), 1000);
  ASSERT_EQ(over.size(), 1000u);
  auto bad = decompress_layer(over, CompressionKind::Gzip, config);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ContentTyperError::Kind::DosLimitExceeded);
  EXPECT_EQ(bad.error().display(),
            "DoS limit exceeded: Decompression expansion ratio exceeded (100.0:1 > 100.0:1)");
}

TEST(DecompressLayer, OutputLimitStopsWithinOneChunk) {
  ContentTyperConfig config = default_content_typer_config();
  // With a 10,000-byte cap the error names 16384 bytes: the size after the chunk that crossed the
  // cap, not the cap itself. message() lacks the "DoS limit exceeded: " prefix that display()
  // adds.
  config.max_output_size = 10'000;
  auto bad = decompress_layer(gzip(std::string(1'000'000, '\0')), CompressionKind::Gzip, config);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Decompressed output exceeds max_output_size (16384 bytes > 10000 bytes)");
  // Every kind stops at the limit; exactly the limit passes.
  config.max_expansion_ratio = 1e9;
  const std::string data = sample_text(50'000);
  for (CompressionKind kind : kKinds) {
    SCOPED_TRACE(*compression_kind_text(kind));
    config.max_output_size = 50'000;
    EXPECT_TRUE(decompress_layer(encode(kind, data), kind, config).has_value());
    // 49,999 is crossed in the chunk after 3 * 16384 = 49,152 bytes, which holds only the last 848
    // bytes, so the reported size is 50000.
    config.max_output_size = 49'999;
    auto over = decompress_layer(encode(kind, data), kind, config);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "Decompressed output exceeds max_output_size (50000 bytes > 49999 bytes)");
    // Whatever the decoder could deliver at once (a zstd frame declares its
    // whole size), the limit is met at the chunk that crosses it.
    config.max_output_size = 10'000;
    auto bomb = decompress_layer(encode(kind, std::string(1'000'000, '\0')), kind, config);
    ASSERT_FALSE(bomb.has_value());
    EXPECT_EQ(bomb.error().message(), "Decompressed output exceeds max_output_size (16384 bytes > 10000 bytes)");
  }
}

TEST(DecompressLayer, AbsentLimitsReadAsDefaults) {
  // A default-constructed config leaves the limits unset; the expected message shows a 100:1 ratio
  // still applies.
  const ContentTyperConfig absent;
  auto bad = decompress_layer(gzip(std::string(1'000'000, 'a')), CompressionKind::Gzip, absent);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().ends_with(":1 > 100.0:1)")) << bad.error().message();
}

// A header asking for a 1.5 GiB dictionary would make an unlimited decoder
// reserve it; the memory limit refuses the stream instead.
TEST(DecompressLayer, XzHugeDictionaryIsRefused) {
  Bytes stream = xz("small");
  const std::size_t header = 12;  // after the stream header comes the block header
  // The block header's first byte b gives its size as (b + 1) * 4 bytes, with its CRC-32 included.
  const std::size_t header_size = (stream[header] + 1u) * 4u;
  // pos skips the size byte and the flags byte. Flags 0x40 and 0x80 add optional compressed and
  // uncompressed sizes as varints, which skip_varint passes by reading up to a byte without the
  // high bit.
  std::size_t pos = header + 2;
  const auto skip_varint = [&] {
    while (stream[pos++] & 0x80) {
    }
  };
  if (stream[header + 1] & 0x40) skip_varint();
  if (stream[header + 1] & 0x80) skip_varint();
  ASSERT_EQ(stream[pos], 0x21);      // LZMA2
  ASSERT_EQ(stream[pos + 1], 0x01);  // one property byte: the dictionary size
  stream[pos + 2] = 37;              // 3 << 29 bytes
  // The block header ends with a CRC-32 of the bytes before it. Recomputing it after the edit
  // makes the decoder fail on the dictionary size rather than on the check.
  const auto crc = crc32(0, stream.data() + header, static_cast<uInt>(header_size - 4));
  for (int i = 0; i < 4; ++i) stream[header + header_size - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  // The stream stays tiny and decodes to five bytes, so only the dictionary size can cause the
  // refusal.
  EXPECT_LT(stream.size(), 100u);
  auto out = decompress_layer(stream, CompressionKind::Xz, default_content_typer_config());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "Decompression failed: memory usage limit reached");
}

// Per-layer limits alone let k layers expand limit^k times; the ratio to the
// payload the call started from stops the second of two layers.
TEST(DecompressLayer, ChainedLayersAreBoundedByTheWholePayload) {
  ContentTyperConfig config = default_content_typer_config();
  // 1100:1 is above each layer's own ratio, as the assertions below check, so either layer passes
  // when judged alone.
  config.max_expansion_ratio = 1100.0;
  const std::size_t size = 50'032'743;
  // 50,032,743 zero bytes at level 6, then that stream gzipped again at level 1.
  const Bytes inner = gzip(std::string(size, '\0'), 0, 6);
  const Bytes outer = gzip(inner, 1);
  ASSERT_LT(static_cast<double>(inner.size()) / static_cast<double>(outer.size()), 1100.0);
  ASSERT_LT(static_cast<double>(size) / static_cast<double>(inner.size()), 1100.0);
  // The fourth argument is the size of the payload the chain started from, and the ratio is
  // measured against it; for the first layer that is its own input.
  auto first = decompress_layer(outer, CompressionKind::Gzip, config, outer.size());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->size(), inner.size());
  // Without the fourth argument the second layer is measured against its own input and passes.
  auto alone = decompress_layer(first->span(), CompressionKind::Gzip, config);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->size(), size);
  auto second = decompress_layer(first->span(), CompressionKind::Gzip, config, outer.size());
  ASSERT_FALSE(second.has_value());
  // The reported size is the first chunk boundary past outer.size() * 1100. For a 100-byte outer
  // stream that is (110000 / 16384 + 1) * 16384 = 7 * 16384 = 114688, shown as 1146.9:1.
  const std::size_t crossing = (outer.size() * 1100 / kDecompressChunk + 1) * kDecompressChunk;
  EXPECT_EQ(second.error().message(),
            fmt::format("Decompression expansion ratio exceeded ({:.1f}:1 > 1100.0:1)",
                        static_cast<double>(crossing) / static_cast<double>(outer.size())));
}

}  // namespace
}  // namespace dodidod::content_typer
