/*
 * Lowercases MIME strings and matches them against configured wildcard pattern lists, both to sort
 * content into categories and to rank how specific a type is. classify_mime checks the ignore list
 * first, then text and the structured lists, then media. A non-text type on the always-check list
 * is treated as a generic placeholder.
 */
#include "content_typer/mime_classifier.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base_utils/ascii.hpp"
#include "base_utils/log.hpp"

DODIDOD_LOG_MODULE("content_typer::mime_classifier")

namespace dodidod::content_typer {
namespace {

constexpr std::string_view kTarget = "dodidod::content_typer";

bool matches_one(std::string_view mime, std::string_view pattern) {
  if (pattern == mime) return true;
  if (pattern.empty()) return false;
  if (pattern == "*") return true;
  const bool leading = pattern.front() == '*';
  const bool trailing = pattern.back() == '*';
  if (!leading) return trailing && mime.starts_with(pattern.substr(0, pattern.size() - 1));
  if (trailing) return mime.find(pattern.substr(1, pattern.size() - 2)) != std::string_view::npos;
  return mime.ends_with(pattern.substr(1));
}

}  // namespace

// Pure ASCII text takes the fast path; any other text is lowercased through ICU using the root
// locale.
std::string lowercase_mime(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return base_utils::ascii_lower(text);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool mime_matches_pattern(std::string_view mime, const MimePatterns& patterns) {
  if (!patterns) return false;
  // Each pattern is lowercased on every call, so patterns may be configured in any case.
  for (const std::string& pattern : *patterns)
    if (matches_one(mime, lowercase_mime(pattern))) return true;
  return false;
}

ContentCategory classify_mime(std::string_view mime, const ContentTyperConfig& config) {
  const std::string m = lowercase_mime(mime);
  if (mime_matches_pattern(m, config.ignore_types)) return ContentCategory::Ignore;
  const bool in_always_check = mime_matches_pattern(m, config.always_check_types);
  const bool is_text = m.starts_with("text/");
  // A placeholder skips the Lightweight lists; it still becomes Lightweight unless a media pattern
  // claims it first.
  const bool is_generic_placeholder = in_always_check && !is_text;
  DLOG_DEBUG(kTarget,
             "classify_mime: mime={}, in_always_check={}, is_generic_placeholder={}, "
             "always_check_types_count={}",
             m, in_always_check, is_generic_placeholder,
             config.always_check_types ? config.always_check_types->size() : 0);
  if (!is_generic_placeholder &&
      (is_text || mime_matches_pattern(m, config.struct_types) ||
       mime_matches_pattern(m, config.script_types) || mime_matches_pattern(m, config.string_types)))
    return ContentCategory::Lightweight;
  if (mime_matches_pattern(m, config.media_types)) return ContentCategory::Binary;
  if (is_generic_placeholder) return ContentCategory::Lightweight;
  return ContentCategory::Heavyweight;
}

bool is_specific_mime(std::string_view mime, const ContentTyperConfig& config) {
  const std::string m = lowercase_mime(mime);
  return !mime_matches_pattern(m, config.always_check_types) &&
         !mime_matches_pattern(m, config.compressed_types);
}

std::uint8_t mime_specificity(std::string_view mime, const ContentTyperConfig& config) {
  const std::string m = lowercase_mime(mime);
  // The ranks are 0 for octet-stream, 1 for text/plain, 2 for always-check or compressed types and
  // 3 for everything else.
  if (m == "application/octet-stream" || m == "binary/octet-stream") return 0;
  if (m == "text/plain") return 1;
  return is_specific_mime(m, config) ? 3 : 2;
}

}  // namespace dodidod::content_typer
