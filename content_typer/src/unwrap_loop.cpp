/*
 * Works out what a payload is and decodes it. First it undoes a transport base64 encoding and a
 * declared gzip or bzip2 Content-Encoding. Then, unless the bytes look like a ZIP-based document,
 * it repeatedly peels compression layers, with at most one extra base64 layer. It then picks a
 * MIME type from magic bytes, filename and declared type, decodes the text, may upgrade the type
 * by sniffing that text, classifies it, and optionally flattens structured data. A single Work
 * value carries the current bytes, counters and hash through these steps, and its final state
 * fills the output.
 */
#include <fmt/format.h>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/log.hpp"
#include "base_utils/text_normalizer.hpp"
#include "content_typer/charset.hpp"
#include "content_typer/mime_classifier.hpp"
#include "content_typer/unwrap.hpp"

DODIDOD_LOG_MODULE("content_typer::unwrap_loop")

namespace dodidod::content_typer {
namespace {

constexpr std::string_view kTarget = "dodidod::content_typer";

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The working bytes: the caller's payload until a layer is removed, then the
// call's own buffer.
struct Work {
  // Views either the caller's data or `owned`; replace() keeps the two consistent, so `owned` must
  // never be assigned directly.
  std::span<const std::uint8_t> bytes;
  std::optional<ByteBuffer> owned;
  void replace(ByteBuffer&& layer) {
    owned = std::move(layer);
    bytes = owned->span();
  }
  // Size of the input as received. It is passed to decompress_layer with every layer and is the
  // denominator of the expansion ratio.
  std::size_t payload_length = 0;
  // Counts both base64 decodes and removed compression layers, all against the one iteration
  // limit.
  std::uint32_t iterations = 0;
  bool was_base64 = false;
  CompressionKind kind = CompressionKind::None;
  // Hash of the bytes before the first decompression attempt; set once, never overwritten.
  std::optional<std::string> pre_decode_sha256;
};

enum class Removed { Yes, No };

// Removes one compression layer; an error only for a broken limit.
std::expected<Removed, ContentTyperError> remove_layer(Work& work, CompressionKind kind,
                                                       const ContentTyperConfig& config) {
  // Only the first attempt records the hash, so later layers leave it pointing at the outermost
  // compressed bytes.
  if (!work.pre_decode_sha256) work.pre_decode_sha256 = sha256_hex(work.bytes);
  auto out = decompress_layer(work.bytes, kind, config, work.payload_length);
  if (!out) {
    // Any other failure, such as corrupt data, just means the layer is treated as absent and the
    // bytes stay as they are.
    if (out.error().kind() == ContentTyperError::Kind::DosLimitExceeded) return std::unexpected(std::move(out.error()));
    return Removed::No;
  }
  work.replace(std::move(*out));
  ++work.iterations;
  work.kind = kind;
  return Removed::Yes;
}

// True if the declared MIME type names a ZIP-based document format. Otherwise the bytes must start
// with the ZIP local-file signature and show one of the listed entry names in their first 1024
// bytes.
bool zip_document(const std::optional<std::string>& original_mime, std::span<const std::uint8_t> bytes) {
  if (original_mime) {
    const std::string mime = lowercase_mime(*original_mime);
    static constexpr std::string_view kPrefixes[] = {
        "application/vnd.openxmlformats", "application/vnd.ms-", "application/msword",
        "application/vnd.oasis.opendocument", "application/epub", "application/java-archive",
        "application/vnd.android.package-archive"};
    for (std::string_view prefix : kPrefixes)
      if (mime.starts_with(prefix)) return true;
  }
  if (bytes.size() < 4 || bytes[0] != 0x50 || bytes[1] != 0x4B || bytes[2] != 0x03 || bytes[3] != 0x04) return false;
  const std::string_view window(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 1024));
  for (std::string_view marker : {"[Content_Types].xml", "word/", "xl/", "ppt/", "mimetype"})
    if (contains(window, marker)) return true;
  return false;
}

std::expected<void, ContentTyperError> unwrap_loop(Work& work, const ContentTyperConfig& config) {
  // The limit also covers a base64 decode already counted by unwrap_and_classify.
  const std::uint32_t limit = config.max_unwrap_iterations.value_or(kDefaultMaxUnwrapIterations);
  while (work.iterations < limit) {
    CompressionKind kind = detect_compression(work.bytes);
    if (kind == CompressionKind::None) {
      // Base64 is decoded at most once per call, so once was_base64 is set, a non-compressed
      // payload ends the loop.
      if (work.was_base64 || !looks_like_base64(work.bytes)) return {};
      auto decoded = decode_base64(work.bytes);
      if (!decoded) return {};
      work.replace(std::move(*decoded));
      ++work.iterations;
      work.was_base64 = true;
      // A decoded payload shorter than two bytes, or not compressed, is left as it is; base64
      // wrapping plain data ends the loop.
      if (work.iterations >= limit || work.bytes.size() < 2) return {};
      kind = detect_compression(work.bytes);
      if (kind == CompressionKind::None) return {};
    }
    auto removed = remove_layer(work, kind, config);
    if (!removed) return std::unexpected(std::move(removed.error()));
    // A layer that fails to decompress ends unwrapping quietly, keeping the bytes from the last
    // good step.
    if (*removed == Removed::No) return {};
  }
  // Reaching the iteration limit is not an error; the bytes at that point are used.
  return {};
}

// For ZIP documents the declared type wins, then the filename, then the sniffed type. Otherwise
// the sniffed type is replaced only by a strictly more specific filename or declared type, so ties
// keep the earlier choice. The final pass lets a more specific candidate override a still
// unspecific choice.
std::string resolve_mime(std::string_view sniffed, const std::optional<std::string>& ext,
                         const std::optional<std::string>& hint, bool skip_unwrap, const ContentTyperConfig& config) {
  std::string current;
  if (skip_unwrap) {
    current = hint ? *hint : ext ? *ext : std::string(sniffed);
  } else {
    current = std::string(sniffed);
    if (ext && mime_specificity(*ext, config) > mime_specificity(current, config)) current = *ext;
    if (hint && mime_specificity(*hint, config) > mime_specificity(current, config)) current = *hint;
  }
  for (const auto* candidate : {&ext, &hint}) {
    if (*candidate && !is_specific_mime(current, config) &&
        mime_specificity(**candidate, config) > mime_specificity(current, config))
      current = **candidate;
  }
  return current;
}

// Matches by substring, so for example "application/ld+json" and "image/svg+xml" both count as
// text.
bool text_like(std::string_view mime) {
  return (mime.size() >= 5 && mime.starts_with("text/")) || contains(mime, "json") || contains(mime, "xml") ||
         contains(mime, "yaml") || contains(mime, "javascript") || contains(mime, "html");
}

// The parsers to try, in order: the one the MIME type names, else the sniffed
// format's and then all four (a parser that already failed is not run again).
std::vector<StructuredFormat> parsers_for(std::string_view mime_type, std::string_view text) {
  using F = StructuredFormat;
  const std::string mime = lowercase_mime(mime_type);
  // A MIME type that names a format gets only that parser, with no fallback to the others.
  if (contains(mime, "json")) return {F::Json};
  if (contains(mime, "xml") || contains(mime, "html")) return {F::Xml};
  if (contains(mime, "yaml") || contains(mime, "yml")) return {F::Yaml};
  if (contains(mime, "toml")) return {F::Toml};
  std::vector<F> order;
  // VRL and unrecognised text get no parser of their own and fall through to trying all four.
  const StructuredFormat sniffed = sniff_structured_format(text).format;
  switch (sniffed) {
    case F::Json:
    case F::JsonLd: order.push_back(F::Json); break;
    case F::Xml:
    case F::Yaml:
    case F::Toml: order.push_back(sniffed); break;
    case F::Vrl: {
      [[maybe_unused]] constexpr std::string_view dodidod_log_module_path = "content_typer::structured_parser";
      DLOG_DEBUG(kTarget, "Detected VRL format in text content");
      break;
    }
    case F::None: break;
  }
  for (F format : {F::Json, F::Xml, F::Yaml, F::Toml})
    if (order.empty() || order.front() != format) order.push_back(format);
  return order;
}

std::optional<StructuredEntries> structured_entries(std::string_view mime_type, std::string_view text,
                                                    const ContentTyperConfig& config) {
  const std::size_t min_length = config.flatten_min_length.value_or(kDefaultFlattenMinLength);
  const std::size_t depth = config.nested_json_depth.value_or(kDefaultNestedJsonDepth);
  // One budget sized from the text is shared by every parser attempt, so an exhausted budget ends
  // all further tries.
  FlattenBudget budget(text.size());
  for (StructuredFormat format : parsers_for(mime_type, text)) {
    EntriesResult result = parse_structured_entries(format, text, min_length, depth, budget);
    // The first parser that succeeds supplies the entries.
    if (result) return std::move(*result);
    if (budget.exhausted()) {
      DLOG_WARN(kTarget, "Structured data of {} bytes flattens to more than {} bytes; structured data left out",
                text.size(), budget.limit());
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<ContentTyperOutput, ContentTyperError> unwrap_and_classify(ContentTyperInput input,
                                                                          const ContentTyperConfig& config) {
  Work work;
  work.bytes = input.data;
  work.payload_length = work.bytes.size();

  std::optional<std::string> original_mime;
  std::optional<std::string> charset_hint;
  if (input.content_type) {
    ParsedContentType parsed = parse_content_type(*input.content_type);
    original_mime = std::move(parsed.mime);
    charset_hint = std::move(parsed.charset);
  }

  if (input.is_base64) {
    // If the transport decode fails, the raw bytes stay and was_base64 stays false, so the loop
    // may still try base64 itself.
    if (auto decoded = decode_base64(work.bytes)) {
      work.replace(std::move(*decoded));
      work.was_base64 = true;
      // The transport decode counts as the first iteration.
      work.iterations = 1;
    }
  }

  if (input.content_encoding) {
    std::string encoding = lowercase_mime(*input.content_encoding);
    CompressionKind kind = CompressionKind::None;
    // Only gzip, x-gzip and bzip2 are acted on here; any other encoding is left for the loop's own
    // detection.
    if (encoding == "gzip" || encoding == "x-gzip") kind = CompressionKind::Gzip;
    else if (encoding == "bzip2") kind = CompressionKind::Bzip2;
    if (kind != CompressionKind::None) {
      work.pre_decode_sha256 = sha256_hex(work.bytes);
      auto removed = remove_layer(work, kind, config);
      // Only a broken limit aborts; a failed decompression falls through with the bytes unchanged.
      if (!removed) return std::unexpected(std::move(removed.error()));
    }
  }

  // ZIP-based documents are not unwrapped, so the container reaches classification intact.
  const bool skip_unwrap = zip_document(original_mime, work.bytes);
  if (!skip_unwrap) {
    if (auto looped = unwrap_loop(work, config); !looped) return std::unexpected(std::move(looped.error()));
  }

  const std::string_view sniffed = detect_mime_by_magic(work.bytes);
  std::optional<std::string> ext;
  if (input.filename)
    if (auto found = mime_for_filename(*input.filename)) ext = std::string(*found);
  const std::optional<std::string>& hint = original_mime;
  DLOG_DEBUG(kTarget, "MIME resolution: sniffed={}, ext={}, hint={}, always_check_types={}", sniffed,
             base_utils::debug_value(ext), base_utils::debug_value(hint),
             base_utils::debug_value(config.always_check_types));
  std::string mime = resolve_mime(sniffed, ext, hint, skip_unwrap, config);
  DLOG_DEBUG(kTarget, "MIME decision: final={}, skip_unwrap={}", mime, skip_unwrap);

  ContentTyperOutput out;
  DecodedText decoded = decode_charset(work.bytes, charset_hint);
  out.charset = std::move(decoded.charset);
  // Text is kept when the MIME type is text-like or the charset decoder found anything other than
  // "binary".
  if (text_like(mime) || out.charset != "binary") out.text = std::move(decoded.text);

  // Sniffing the text may only upgrade a generic type or text/plain, and only to a strictly more
  // specific one.
  if (out.text && (!is_specific_mime(mime, config) || mime == "text/plain")) {
    const SniffedFormat format = sniff_structured_format(*out.text);
    if (format.format != StructuredFormat::None &&
        mime_specificity(format.mime, config) > mime_specificity(mime, config)) {
      DLOG_DEBUG(kTarget, "Text sniffing upgraded MIME: {} -> {}", mime, format.mime);
      mime = std::string(format.mime);
    }
  }

  out.category = classify_mime(mime, config);
  if (out.category == ContentCategory::Lightweight && config.parse_structured && out.text)
    out.structured_data = structured_entries(mime, *out.text, config);
  // Normalisation runs after structured parsing, so structured entries come from the decoded text
  // before normalisation.
  if (config.normalize_decoded_text && out.text && out.category != ContentCategory::Ignore)
    out.text = base_utils::normalize_owned_valid_text(std::move(*out.text));  // decoded text is valid UTF-8

  // For example, a 100-byte payload that unwraps to 1000 bytes gives 10.0; empty input gives 1.0.
  out.expansion_ratio = work.payload_length == 0 ? 1.0
                                                 : static_cast<double>(work.bytes.size()) /
                                                       static_cast<double>(work.payload_length);
  // The output always owns its bytes: the unwrapped buffer is moved out, or the caller's bytes are
  // copied.
  out.data = work.owned ? std::move(*work.owned) : copy_to_buffer(work.bytes);
  out.mime_type = std::move(mime);
  out.original_mime = std::move(original_mime);
  out.pre_decode_sha256 = std::move(work.pre_decode_sha256);
  out.unwrap_iterations = work.iterations;
  out.was_base64 = work.was_base64;
  // The kind of the last layer removed; None when nothing was decompressed.
  out.compression_type = work.kind;
  return out;
}

}  // namespace dodidod::content_typer
