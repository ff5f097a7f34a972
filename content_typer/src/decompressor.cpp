/*
 * Removes one layer of gzip, bzip2, xz or zstd compression under an output-size limit and an
 * expansion-ratio limit, and recognises those formats by their leading bytes. decompress_layer
 * builds a Limits from the config, the input length and an optional payload length, then runs a
 * decoder class for the format through the run template. Each decoder wraps its library's stream,
 * reads from a span it does not own and, on each step call, fills the window it is given and
 * reports bytes produced, end of data or an error. init must succeed before step is called. run
 * grows one ByteBuffer window by window, never past output_ceiling, and tests the limits at each
 * chunk boundary the output crossed before it acts on an error or the end of data.
 */
#include "content_typer/decompressor.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace dodidod::content_typer {
namespace {

// What one decoder step delivered into the chunk it was given.
struct Step {
  std::size_t produced = 0;
  // Set once the decoder has reached the end of its data with no input left; run then returns the
  // output.
  bool finished = false;
  std::optional<std::string> error;
};

// Largest piece of input handed to a decoder whose counters are 32-bit.
constexpr std::size_t kMaxFeed = UINT_MAX;
// Output each decoder call may write at most, unless the decoder knows more.
constexpr std::size_t kDecodeWindow = std::size_t{256} << 10;

// Names a stall: if all input was taken the stream was cut short, otherwise the decoder stopped
// with input still waiting.
std::string no_progress_text(bool input_used_up, std::string_view format) {
  return input_used_up ? fmt::format("unexpected end of {} stream", format)
                       : fmt::format("{} decoder stopped making progress", format);
}

// Inflates gzip members one after another until the input runs out.
class GzipDecoder {
 public:
  static constexpr std::size_t kMaxWindow = UINT_MAX;
  explicit GzipDecoder(std::span<const std::uint8_t> in) : in_(in) {}
  std::size_t size_hint() const { return 0; }
  ~GzipDecoder() {
    // Only a stream that init set up is ended.
    if (ready_) inflateEnd(&z_);
  }
  std::optional<std::string> init() {
    // Window bits 15 + 16 make zlib expect a gzip header and trailer rather than a zlib or raw
    // stream.
    if (inflateInit2(&z_, 15 + 16) != Z_OK) return std::string(z_.msg ? z_.msg : "cannot set up the gzip decoder");
    ready_ = true;
    return std::nullopt;
  }
  Step step(std::uint8_t* out, std::size_t room) {
    Step step;
    z_.next_out = out;
    // room never exceeds kMaxWindow, UINT_MAX, so this cast does not truncate.
    z_.avail_out = static_cast<uInt>(room);
    while (z_.avail_out > 0) {
      feed();
      // Counters are taken before the call so the stall test below can tell whether inflate used
      // any input or wrote any output.
      const uInt before_in = z_.avail_in, before_out = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // consumed_ tracks where feed must start the next piece when the input is longer than one
      // kMaxFeed piece.
      consumed_ += before_in - z_.avail_in;
      if (rc == Z_STREAM_END) {
        // A member that ends with input still left means another gzip member follows; the stream
        // is reset and decoding goes on into the same window.
        if (consumed_ == in_.size() && z_.avail_in == 0) {
          step.finished = true;
          break;
        }
        inflateReset(&z_);  // another member follows
        continue;
      }
      // Z_BUF_ERROR only means inflate could not move forward this call; the progress test below
      // decides whether that is a stall.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        step.error = z_.msg ? z_.msg : fmt::format("gzip decoder error {}", rc);
        break;
      }
      // Neither input taken nor output written: the stream is stuck or truncated, and the loop
      // would otherwise spin forever.
      if (before_in == z_.avail_in && before_out == z_.avail_out) {
        step.error = no_progress_text(consumed_ == in_.size(), "gzip");
        break;
      }
    }
    // Counts what the whole loop wrote, across member resets, since avail_out carries on through
    // inflateReset.
    step.produced = room - z_.avail_out;
    return step;
  }

 private:
  // Refills only once the current piece is drained, in pieces of at most UINT_MAX bytes because
  // avail_in is 32-bit; 5 GiB of input goes in as two pieces.
  void feed() {
    if (z_.avail_in == 0 && consumed_ < in_.size()) {
      z_.next_in = const_cast<Bytef*>(in_.data() + consumed_);
      z_.avail_in = static_cast<uInt>(std::min(in_.size() - consumed_, kMaxFeed));
    }
  }
  std::span<const std::uint8_t> in_;
  std::size_t consumed_ = 0;  // input bytes the decoder has taken
  z_stream z_{};
  bool ready_ = false;
};

std::string bzip2_text(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR: return "bzip2 data integrity error";
    case BZ_DATA_ERROR_MAGIC: return "not a bzip2 stream";
    case BZ_MEM_ERROR: return "bzip2 decoder out of memory";
    case BZ_PARAM_ERROR: return "bzip2 decoder parameter error";
    case BZ_CONFIG_ERROR: return "bzip2 library misconfigured";
    default: return fmt::format("bzip2 decoder error {}", rc);
  }
}

// Decodes bzip2 streams one after another, re-creating the library state between them.
class Bzip2Decoder {
 public:
  static constexpr std::size_t kMaxWindow = UINT_MAX;
  explicit Bzip2Decoder(std::span<const std::uint8_t> in) : in_(in) {}
  std::size_t size_hint() const { return 0; }
  ~Bzip2Decoder() {
    if (ready_) BZ2_bzDecompressEnd(&s_);
  }
  std::optional<std::string> init() {
    // The two zeros ask for no diagnostic output and the normal, not the reduced-memory, decoder.
    const int rc = BZ2_bzDecompressInit(&s_, 0, 0);
    if (rc != BZ_OK) return bzip2_text(rc);
    ready_ = true;
    return std::nullopt;
  }
  Step step(std::uint8_t* out, std::size_t room) {
    Step step;
    s_.next_out = reinterpret_cast<char*>(out);
    s_.avail_out = static_cast<unsigned>(room);
    while (s_.avail_out > 0) {
      feed();
      const unsigned before_in = s_.avail_in, before_out = s_.avail_out;
      const int rc = BZ2_bzDecompress(&s_);
      consumed_ += before_in - s_.avail_in;
      if (rc == BZ_STREAM_END) {
        if (consumed_ == in_.size() && s_.avail_in == 0) {
          step.finished = true;
          break;
        }
        // Another stream follows: start over on the remaining input.
        const char* next_in = s_.next_in;
        // The buffer positions are saved because BZ2_bzDecompressEnd and the struct reset below
        // clear them.
        const unsigned avail_in = s_.avail_in;
        char* next_out = s_.next_out;
        const unsigned avail_out = s_.avail_out;
        BZ2_bzDecompressEnd(&s_);
        ready_ = false;
        // A zeroed struct makes init use the library's default allocators again.
        s_ = bz_stream{};
        // On failure ready_ stays false, so the destructor does not end a stream that was already
        // ended.
        if (auto e = init()) {
          step.error = std::move(e);
          break;
        }
        s_.next_in = const_cast<char*>(next_in);
        s_.avail_in = avail_in;
        s_.next_out = next_out;
        s_.avail_out = avail_out;
        continue;
      }
      if (rc != BZ_OK) {
        step.error = bzip2_text(rc);
        break;
      }
      if (before_in == s_.avail_in && before_out == s_.avail_out) {
        step.error = no_progress_text(consumed_ == in_.size(), "bzip2");
        break;
      }
    }
    step.produced = room - s_.avail_out;
    return step;
  }

 private:
  void feed() {
    if (s_.avail_in == 0 && consumed_ < in_.size()) {
      s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data() + consumed_));
      s_.avail_in = static_cast<unsigned>(std::min(in_.size() - consumed_, kMaxFeed));
    }
  }
  std::span<const std::uint8_t> in_;
  std::size_t consumed_ = 0;
  bz_stream s_{};
  bool ready_ = false;
};

std::string lzma_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR: return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_FORMAT_ERROR: return "file format not recognized";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "unexpected end of input";
    default: return fmt::format("xz decoder error {}", static_cast<int>(rc));
  }
}

class XzDecoder {
 public:
  // liblzma counts in size_t, so a window needs no 32-bit cap.
  static constexpr std::size_t kMaxWindow = SIZE_MAX;
  explicit XzDecoder(std::span<const std::uint8_t> in) : in_(in) {}
  std::size_t size_hint() const { return 0; }
  ~XzDecoder() { lzma_end(&s_); }
  std::optional<std::string> init() {
    // Concatenated streams and the padding between them are all decoded.
    const lzma_ret rc = lzma_stream_decoder(&s_, kXzMemoryLimit, LZMA_CONCATENATED);
    if (rc != LZMA_OK) return lzma_text(rc);
    // The whole input is handed over at once, since avail_in is size_t too.
    s_.next_in = in_.data();
    s_.avail_in = in_.size();
    return std::nullopt;
  }
  Step step(std::uint8_t* out, std::size_t room) {
    Step step;
    s_.next_out = out;
    s_.avail_out = room;
    // LZMA_FINISH tells liblzma no more input will come, so a cut-off stream is reported as an
    // error instead of waiting for bytes.
    const lzma_ret rc = lzma_code(&s_, LZMA_FINISH);
    step.produced = room - s_.avail_out;
    if (rc == LZMA_STREAM_END) step.finished = true;
    else if (rc != LZMA_OK) step.error = lzma_text(rc);
    return step;
  }

 private:
  std::span<const std::uint8_t> in_;
  lzma_stream s_ = LZMA_STREAM_INIT;
};

class ZstdDecoder {
 public:
  static constexpr std::size_t kMaxWindow = SIZE_MAX;
  // The input span becomes a ZSTD_inBuffer with its read position at 0.
  explicit ZstdDecoder(std::span<const std::uint8_t> in) : in_{in.data(), in.size(), 0} {}
  // The content size the next frame declares, when a frame starts here: with
  // room for all of it the library decodes the frame in one pass, without
  // its own buffer in between.
  std::size_t size_hint() const {
    // Mid-frame there is no frame header at the read position to ask.
    if (frame_open_) return 0;
    const auto* at = static_cast<const std::uint8_t*>(in_.src) + in_.pos;
    const unsigned long long size = ZSTD_getFrameContentSize(at, in_.size - in_.pos);
    // Unknown or unreadable sizes (the library reports them as the two largest values) and sizes
    // beyond size_t give 0, leaving run with kDecodeWindow.
    return size >= ZSTD_CONTENTSIZE_ERROR || size > SIZE_MAX ? 0 : static_cast<std::size_t>(size);
  }
  ~ZstdDecoder() { ZSTD_freeDCtx(ctx_); }
  std::optional<std::string> init() {
    ctx_ = ZSTD_createDCtx();
    if (ctx_ == nullptr) return std::string("cannot set up the zstd decoder");
    return std::nullopt;
  }
  Step step(std::uint8_t* out, std::size_t room) {
    Step step;
    ZSTD_outBuffer o{out, room, 0};
    while (o.pos < o.size) {
      const std::size_t before_in = in_.pos, before_out = o.pos;
      const std::size_t rc = ZSTD_decompressStream(ctx_, &o, &in_);
      if (ZSTD_isError(rc)) {
        step.error = ZSTD_getErrorName(rc);
        break;
      }
      // ZSTD_decompressStream returns 0 exactly when a frame is fully decoded and flushed.
      frame_open_ = rc != 0;
      // Ends only with all input read and no frame open; a further frame in the input is decoded
      // in the same loop.
      if (in_.pos == in_.size && !frame_open_) {
        step.finished = true;
        break;
      }
      // No input read and no output written: the frame is truncated or the decoder is stuck.
      if (in_.pos == before_in && o.pos == before_out) {
        step.error = no_progress_text(in_.pos == in_.size, "zstd");
        break;
      }
    }
    step.produced = o.pos;
    return step;
  }

 private:
  ZSTD_inBuffer in_;
  ZSTD_DCtx* ctx_ = nullptr;
  bool frame_open_ = false;
};

// Limits for one layer: bytes is the output cap, ratio the allowed expansion, input the compressed
// length, payload an optional second base for the ratio.
struct Limits {
  std::uint64_t bytes;
  double ratio;
  std::size_t input;
  // When present, output is tested against this length too, and failing either ratio rejects it.
  std::optional<std::uint64_t> payload;
};

// Tests size first, then the ratio to the input, then to the payload; a zero base skips its ratio
// test. With 1,000 input bytes and ratio 100, output 100,001 fails as "100.0:1 > 100.0:1".
std::optional<ContentTyperError> check_limits(std::size_t output, const Limits& limits) {
  if (output > limits.bytes)
    return ContentTyperError::dos_limit_exceeded(fmt::format(
        "Decompressed output exceeds max_output_size ({} bytes > {} bytes)", output, limits.bytes));
  const auto ratio_test = [&](std::uint64_t base) -> std::optional<ContentTyperError> {
    if (base == 0) return std::nullopt;
    const double ratio = static_cast<double>(output) / static_cast<double>(base);
    if (ratio > limits.ratio)
      return ContentTyperError::dos_limit_exceeded(fmt::format(
          "Decompression expansion ratio exceeded ({:.1f}:1 > {:.1f}:1)", ratio, limits.ratio));
    return std::nullopt;
  };
  if (auto e = ratio_test(limits.input)) return e;
  if (limits.payload) return ratio_test(*limits.payload);
  return std::nullopt;
}

// One output size past which the limits have certainly failed at a chunk
// boundary: the smallest limit plus a chunk. Decoding never goes beyond it.
std::size_t output_ceiling(const Limits& limits) {
  // Caps the size limit so the later cast to size_t stays in range.
  constexpr double kMax = static_cast<double>(std::size_t{1} << 62);  // far past any real limit
  double lowest = std::min(static_cast<double>(limits.bytes), kMax);
  const auto by_ratio = [&](std::uint64_t base) {
    const double allowed = limits.ratio * static_cast<double>(base);
    // A NaN or larger allowed size leaves lowest unchanged.
    if (base != 0 && allowed < lowest) lowest = allowed;  // false for NaN
  };
  by_ratio(limits.input);
  if (limits.payload) by_ratio(*limits.payload);
  // With a 1,000,000-byte cap, ratio 100 and 2,000 input bytes, lowest is 200,000 and the ceiling
  // is 200,000 + 8,192 = 208,192; negatives clamp to zero first.
  return static_cast<std::size_t>(std::max(lowest, 0.0)) + kDecompressChunk;
}

// The limits as a reader of 8,192-byte chunks would meet them: tested at every
// chunk boundary the output passed between `before` and `after`, and at
// `after`. Both tests only ever turn from passing to failing as the output
// grows, so the first boundary that fails is the one such a reader reports.
std::optional<ContentTyperError> check_chunks(std::size_t before, std::size_t after, const Limits& limits) {
  auto error = check_limits(after, limits);
  if (!error) return std::nullopt;
  // Starts at the first boundary past before; with before 10,000 and after 30,000 it tests 16,384
  // and 24,576, then returns the failure found at 30,000.
  for (std::size_t at = (before / kDecompressChunk + 1) * kDecompressChunk; at < after; at += kDecompressChunk)
    if (auto first = check_limits(at, limits)) return first;
  return error;
}

// Decoders write straight into the output, in windows larger than a chunk
// (a whole zstd frame when its size is known) so their per-call costs stay
// small; the limits are still met at chunk boundaries, and no window reaches
// past the output ceiling.
template <class Decoder>
std::expected<ByteBuffer, ContentTyperError> run(std::span<const std::uint8_t> bytes, const Limits& limits) {
  Decoder decoder(bytes);
  if (auto e = decoder.init()) return std::unexpected(ContentTyperError::decompression_failed(*e));
  const std::size_t ceiling = output_ceiling(limits);
  ByteBuffer out;
  for (;;) {
    // At least kDecodeWindow or the announced zstd frame size, but no more than the room left
    // under the ceiling or the decoder's counter width; an empty output with ceiling 208,192 gets
    // 208,192.
    const std::size_t window =
        std::min({std::max(kDecodeWindow, decoder.size_hint()), ceiling - out.size(), Decoder::kMaxWindow});
    out.reserve_more(window, ceiling);
    const std::size_t before = out.size();
    const Step step = decoder.step(out.tail(), window);
    out.commit(step.produced);
    // Limits are tested before the decoder's own error or end, so output past a limit is reported
    // as a limit breach even if the stream then broke or finished.
    if (auto e = check_chunks(before, out.size(), limits)) return std::unexpected(std::move(*e));
    if (step.error) return std::unexpected(ContentTyperError::decompression_failed(*step.error));
    if (step.finished) return out;
  }
}

}  // namespace

// None has no name and gives nullopt.
std::optional<std::string_view> compression_kind_text(CompressionKind kind) {
  switch (kind) {
    case CompressionKind::Gzip: return "gzip";
    case CompressionKind::Bzip2: return "bzip2";
    case CompressionKind::Xz: return "xz";
    case CompressionKind::Zstd: return "zstd";
    case CompressionKind::None: break;
  }
  return std::nullopt;
}

// Each format is returned only when its whole signature fits in b; a lone 0x1F or "BZ" with no
// third byte gives None.
CompressionKind detect_compression(std::span<const std::uint8_t> b) {
  if (b.empty()) return CompressionKind::None;
  switch (b[0]) {
    case 0x1F: return b.size() >= 2 && b[1] == 0x8B ? CompressionKind::Gzip : CompressionKind::None;
    case 0x42:
      return b.size() >= 3 && b[1] == 0x5A && b[2] == 0x68 ? CompressionKind::Bzip2 : CompressionKind::None;
    case 0x28:
      return b.size() >= 4 && b[1] == 0xB5 && b[2] == 0x2F && b[3] == 0xFD ? CompressionKind::Zstd
                                                                           : CompressionKind::None;
    case 0xFD: {
      static constexpr std::uint8_t kXz[] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
      return b.size() >= 6 && std::equal(std::begin(kXz), std::end(kXz), b.begin()) ? CompressionKind::Xz
                                                                                     : CompressionKind::None;
    }
    default: return CompressionKind::None;
  }
}

std::expected<ByteBuffer, ContentTyperError> decompress_layer(std::span<const std::uint8_t> bytes,
                                                              CompressionKind kind,
                                                              const ContentTyperConfig& config,
                                                              std::optional<std::uint64_t> payload_length) {
  // The payload length, when given, is a second base for the expansion ratio.
  const Limits limits{config.output_size_limit(), config.expansion_ratio_limit(), bytes.size(), payload_length};
  // Only allocation failure is caught; it becomes "out of memory" instead of escaping.
  try {
    switch (kind) {
      case CompressionKind::Gzip: return run<GzipDecoder>(bytes, limits);
      case CompressionKind::Bzip2: return run<Bzip2Decoder>(bytes, limits);
      case CompressionKind::Xz: return run<XzDecoder>(bytes, limits);
      case CompressionKind::Zstd: return run<ZstdDecoder>(bytes, limits);
      case CompressionKind::None: break;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(ContentTyperError::decompression_failed("out of memory"));
  }
  // Reached for None or a value outside the named kinds.
  return std::unexpected(ContentTyperError::decompression_failed("no compression to remove"));
}

}  // namespace dodidod::content_typer
