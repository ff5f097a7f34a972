#pragma once
// Compression layers: recognising them by their leading bytes and removing one
// under the configured output and expansion limits.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "content_typer/byte_buffer.hpp"
#include "content_typer/config.hpp"
#include "content_typer/error.hpp"

namespace dodidod::content_typer {

enum class CompressionKind : std::uint8_t { Gzip = 0, Bzip2 = 1, Xz = 2, Zstd = 3, None = 4 };

// "gzip", "bzip2", "xz", "zstd"; nothing for None.
std::optional<std::string_view> compression_kind_text(CompressionKind kind);

// Tests the signature only; a damaged stream shows when it is decompressed.
CompressionKind detect_compression(std::span<const std::uint8_t> bytes);

// Output of the decoders is read in pieces of at most this many bytes, and the
// limits are tested after each.
inline constexpr std::size_t kDecompressChunk = 8192;
// xz streams whose decoder would need more memory are refused.
inline constexpr std::uint64_t kXzMemoryLimit = std::uint64_t{128} << 20;

// Removes one layer of `kind` (not None): every gzip member, bzip2 stream, xz
// stream and zstd frame in `bytes`; any other bytes after them fail the layer.
// `DosLimitExceeded` when the output passes `max_output_size`, or its ratio to
// `bytes` passes `max_expansion_ratio`, or (with `payload_length`, the size of
// the payload the whole call started from) its ratio to that payload does;
// `DecompressionFailed` with the decoder's text otherwise.
std::expected<ByteBuffer, ContentTyperError> decompress_layer(
    std::span<const std::uint8_t> bytes, CompressionKind kind, const ContentTyperConfig& config,
    std::optional<std::uint64_t> payload_length = std::nullopt);

}  // namespace dodidod::content_typer
