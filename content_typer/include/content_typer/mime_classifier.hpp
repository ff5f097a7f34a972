#pragma once
// MIME-type rules: wildcard patterns, the category of a type, and how specific
// a type is when candidates compete.

#include <cstdint>
#include <string>
#include <string_view>

#include "content_typer/config.hpp"
#include "content_typer/magic.hpp"  // detect_mime_by_magic, the type the bytes show

namespace dodidod::content_typer {

// `mime` is expected lower-cased already. A `*` counts only at the very start
// or end of a pattern; patterns are lower-cased before the test.
bool mime_matches_pattern(std::string_view mime, const MimePatterns& patterns);

// Writes one debug line.
ContentCategory classify_mime(std::string_view mime, const ContentTyperConfig& config);

// False for the always-check and compressed types.
bool is_specific_mime(std::string_view mime, const ContentTyperConfig& config);

// 0 for the octet-stream names, 1 for text/plain, 2 when not specific, else 3.
std::uint8_t mime_specificity(std::string_view mime, const ContentTyperConfig& config);

// Full Unicode lower-case mapping of UTF-8 text.
std::string lowercase_mime(std::string_view text);

}  // namespace dodidod::content_typer
