#pragma once
// One payload and its hints in, decoded bytes, final MIME type, text, category
// and flattened structured data out: base64 and compression layers removed
// under the configured limits.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "content_typer/byte_buffer.hpp"
#include "content_typer/config.hpp"
#include "content_typer/decompressor.hpp"
#include "content_typer/error.hpp"
#include "content_typer/structured_parser.hpp"

namespace dodidod::content_typer {

struct ParsedContentType {
  std::string mime;
  std::optional<std::string> charset;
};

ParsedContentType parse_content_type(std::string_view text);

// Strict standard base64: blanks, tabs and line breaks dropped, canonical
// padding required, non-zero trailing bits refused.
std::expected<ByteBuffer, ContentTyperError> decode_base64(std::span<const std::uint8_t> bytes);

// Whether the bytes look like a base64 layer worth decoding.
bool looks_like_base64(std::span<const std::uint8_t> bytes);

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The first MIME type known for the file name's extension.
std::optional<std::string_view> mime_for_filename(std::string_view filename);
// The first MIME type known for an extension (any letter case, no dot).
std::optional<std::string_view> mime_for_extension(std::string_view extension);

ByteBuffer copy_to_buffer(std::span<const std::uint8_t> bytes);

struct ContentTyperOutput {
  ByteBuffer data;
  std::string mime_type;
  std::string charset;
  std::optional<std::string> original_mime;
  std::optional<std::string> pre_decode_sha256;
  double expansion_ratio = 1.0;
  std::uint32_t unwrap_iterations = 0;
  bool was_base64 = false;
  CompressionKind compression_type = CompressionKind::None;
  std::optional<StructuredEntries> structured_data;
  std::optional<std::string> text;
  ContentCategory category = ContentCategory::Binary;
};

struct ContentTyperInput {
  // The payload, read in place: the caller keeps it alive and unchanged for
  // the call; layers removed from it go to buffers of the call's own.
  std::span<const std::uint8_t> data;
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::optional<std::string> filename;
  bool is_base64 = false;
};

std::expected<ContentTyperOutput, ContentTyperError> unwrap_and_classify(ContentTyperInput input,
                                                                          const ContentTyperConfig& config);

}  // namespace dodidod::content_typer
