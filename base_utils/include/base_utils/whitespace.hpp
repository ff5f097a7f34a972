#pragma once
// Trimming by the Unicode White_Space property over UTF-8 text.

#include <string_view>

namespace dodidod::base_utils {

bool is_unicode_whitespace(char32_t cp);

// The text without its leading and trailing Unicode white space. Bytes that are
// not valid UTF-8 count as non-white space.
std::string_view trim_whitespace(std::string_view text);

}  // namespace dodidod::base_utils
