/*
 * Builds the default content-typer configuration and turns the category and error enums into text.
 * default_content_typer_config fills the size, ratio, length, depth and iteration limits from the
 * kDefault constants, sets MIME lists for each handling group and switches on structured parsing
 * and text normalisation. content_category_text and ContentTyperError::display each map an enum
 * value to fixed wording, and display puts a phrase for the error's kind in front of its message.
 */
#include "content_typer/config.hpp"
#include "content_typer/error.hpp"

#include <fmt/format.h>

namespace dodidod::content_typer {

ContentTyperConfig default_content_typer_config() {
  ContentTyperConfig c;
  c.max_expansion_ratio = kDefaultMaxExpansionRatio;
  c.max_output_size = kDefaultMaxOutputSize;
  c.flatten_min_length = kDefaultFlattenMinLength;
  c.nested_json_depth = kDefaultNestedJsonDepth;
  c.struct_types = std::vector<std::string>{"application/json", "application/ld+json", "*yaml*",
                                            "text/xml", "application/xml", "text/html",
                                            "application/xhtml+xml", "application/toml"};
  c.script_types = std::vector<std::string>{"application/javascript", "*ecmascript*"};
  c.string_types = std::vector<std::string>{"text/plain", "text/csv"};
  c.media_types = std::vector<std::string>{"image/*", "audio/*", "video/*"};
  c.compressed_types = std::vector<std::string>{"application/gzip", "application/x-gzip",
                                                "application/x-bzip2", "application/x-xz",
                                                "application/zstd"};
  c.always_check_types = std::vector<std::string>{"application/octet-stream", "binary/octet-stream"};
  c.ignore_types = std::vector<std::string>{"application/x-empty"};
  c.max_unwrap_iterations = kDefaultMaxUnwrapIterations;
  c.parse_structured = true;
  c.normalize_decoded_text = true;
  return c;
}

std::string_view content_category_text(ContentCategory category) {
  switch (category) {
    case ContentCategory::Binary: return "binary";
    case ContentCategory::Lightweight: return "lightweight";
    case ContentCategory::Heavyweight: return "heavyweight";
    case ContentCategory::Ignore: return "ignore";
  }
  // Reached only for a value outside the four named enumerators, for example one cast from an
  // integer; such a value reads as "binary".
  return "binary";
}

std::string ContentTyperError::display() const {
  switch (kind_) {
    case Kind::DecompressionFailed: return fmt::format("Decompression failed: {}", message_);
    case Kind::Base64DecodeFailed: return fmt::format("Base64 decode failed: {}", message_);
    case Kind::CharsetTranscodingFailed: return fmt::format("Charset transcoding failed: {}", message_);
    case Kind::StructuredParseFailed:
      // Only this kind also names the format that failed, giving text like "Structured data
      // parsing failed (<format>): <message>".
      return fmt::format("Structured data parsing failed ({}): {}", format_, message_);
    case Kind::DosLimitExceeded: return fmt::format("DoS limit exceeded: {}", message_);
    case Kind::ConfigurationError: return fmt::format("Configuration error: {}", message_);
    // I/O errors show their message with no prefix.
    case Kind::Io: return message_;
  }
  // Reached only for a kind outside the named ones, which shows the bare message.
  return message_;
}

}  // namespace dodidod::content_typer
