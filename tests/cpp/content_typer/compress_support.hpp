/*
 * Builds compressed test inputs by calling zlib, libbzip2, liblzma and libzstd directly, one
 * function per format. Each encoder takes text and returns one complete stream in a Bytes vector,
 * and throws std::runtime_error when its library reports failure. The gzip writer builds the
 * header and trailer itself around raw deflate output, which lets it pad a member to an exact
 * total size. concat joins finished streams into multi-member or multi-frame inputs.
 */
#pragma once
// Encoders of the four formats, straight from their libraries, for building
// test inputs.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dodidod::content_typer::test {

using Bytes = std::vector<std::uint8_t>;

// Both helpers copy byte for byte with no text encoding; to_string lets a failing test print a
// byte buffer.
inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string to_string(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Raw deflate data of `data`.
inline Bytes deflate_raw(std::string_view data, int level = 9) {
  z_stream z{};
  // Window bits of -15 give a 32 KiB window with no zlib header or trailer, so gzip() can wrap the
  // bare deflate data; memory level 9 is the largest.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // deflateBound is the worst-case size for this input, so one deflate call with Z_FINISH is
  // expected to reach Z_STREAM_END; any other result throws.
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One gzip member; a file name in the header pads it to `total_size` bytes.
inline Bytes gzip(std::string_view data, std::size_t total_size = 0, int level = 9) {
  const Bytes body = deflate_raw(data, level);
  // Fixed ten-byte gzip header: magic, method 8 (deflate), no flags, zero modification time, no
  // extra flags, OS byte 3.
  Bytes out = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};
  // Size without padding: header, deflate body, and the eight-byte CRC and length trailer.
  const std::size_t plain = out.size() + body.size() + 8;
  if (total_size != 0) {
    // There must be room for at least one name byte plus its NUL terminator.
    if (total_size < plain + 2) throw std::runtime_error("gzip member too small to pad");
    out[3] = 0x08;  // FNAME
    // The name and its NUL add total_size - plain bytes. For example, plain 30 and total_size 1000
    // give 969 'n' bytes and a NUL, 1000 bytes in all.
    out.insert(out.end(), total_size - plain - 1, 'n');
    out.push_back(0);
  }
  out.insert(out.end(), body.begin(), body.end());
  // Trailer: CRC-32 of the uncompressed data, then its length modulo 2^32, both little-endian.
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  const auto size = static_cast<std::uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  return out;
}

// Overload for binary input, used to wrap an already compressed stream in a second gzip layer; it
// never pads.
inline Bytes gzip(const Bytes& data, int level = 9) {
  return gzip(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 0, level);
}

inline Bytes bzip2(std::string_view data) {
  // len is both in and out: the buffer capacity going in, the compressed length coming back. The
  // capacity is the input size plus 1% plus 1024.
  unsigned len = static_cast<unsigned>(data.size() + data.size() / 100 + 1024);
  Bytes out(len);
  // Block size 9 (the largest), verbosity 0, and work factor 0 for the library default.
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len, const_cast<char*>(data.data()),
                               static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(len);
  return out;
}

inline Bytes xz(std::string_view data) {
  Bytes out(lzma_stream_buffer_bound(data.size()));
  std::size_t pos = 0;
  // Preset 6 with a CRC-64 check; pos advances to the number of bytes written.
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                              data.size(), out.data(), &pos, out.size()) != LZMA_OK)
    throw std::runtime_error("xz");
  out.resize(pos);
  return out;
}

// A zstd frame; with `window_log` the frame declares that window and no
// content size, so a decoder must honour the window.
inline Bytes zstd(std::string_view data, int window_log = 0) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
  if (window_log != 0) {
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
  }
  Bytes out(ZSTD_compressBound(data.size()));
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{data.data(), data.size(), 0};
  // Fed as a stream of unknown length, so the window is not shrunk to fit.
  ZSTD_compressStream2(ctx, &o, &i, ZSTD_e_continue);
  // An empty input with ZSTD_e_end closes the frame. With a ZSTD_compressBound buffer the returned
  // count of bytes left to flush should be 0; any other value, including an error code, throws
  // after the context is freed.
  ZSTD_inBuffer rest{nullptr, 0, 0};
  const std::size_t rc = ZSTD_compressStream2(ctx, &o, &rest, ZSTD_e_end);
  ZSTD_freeCCtx(ctx);
  if (rc != 0) throw std::runtime_error("zstd");
  out.resize(o.pos);
  return out;
}

// Puts whole streams back to back, in the given order.
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace dodidod::content_typer::test
