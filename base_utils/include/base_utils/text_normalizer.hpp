#pragma once
// Canonical text form used before fingerprinting: the same content written with
// different escaping, typography or Unicode composition must give the same
// chunks as the back end computed. Both operations take UTF-8 text (invalid
// sequences read as U+FFFD), never fail, and may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dodidod::base_utils {

// Undoes backslash escapes pass by pass until nothing changes (ten passes at
// most); every pass also reads characters U+0000..U+00FF as bytes of UTF-8.
std::string decode_all_escapes(std::string_view text);

// One pass of decode_all_escapes.
std::string decode_escapes_once(std::string_view text);

// Encoding repair, typography, "/a_b" -> "ab", NFC, trailing blanks of lines
// and of the whole text.
std::string normalize_text(std::string_view text);
// The same, working in the given text instead of a copy of it.
std::string normalize_owned_text(std::string text);
// The same for a text known to be valid UTF-8, such as what
// decode_all_escapes() returns, which is not checked again.
std::string normalize_owned_valid_text(std::string text);
// normalize_text(decode_all_escapes(text)) as bytes, for a text known to be
// valid UTF-8 (not checked again), or nothing when that is `text` itself;
// with the length of the unescaped text.
struct NormalizedBytes {
  std::vector<std::uint8_t> bytes;
  std::size_t unescaped_size;
};
std::optional<NormalizedBytes> normalize_valid_to_bytes_if_changed(std::string_view text);

// A plain ASCII text (no backslash, tab, CR, slash or byte above 0x7F): the
// normal form only takes away the whitespace that ends its lines and the
// text, which trim_plain_ascii() does in place.
bool is_plain_ascii_text(std::string_view text);
void trim_plain_ascii(std::vector<std::uint8_t>& text);

// What bytes not yet known to be UTF-8 normalise to.
struct TextNormalForm {
  bool utf8 = true;                        // false: not UTF-8, so nothing is normalised
  std::optional<NormalizedBytes> changed;  // nothing: the text is its own normal form
};
// normalize_valid_to_bytes_if_changed() of `bytes` when they are UTF-8. A
// large plain ASCII text is looked at and trimmed in pieces of whole lines,
// on up to `most_helpers` idle helper threads (helper_threads.hpp) beside the
// caller's own, to the same result.
TextNormalForm text_normal_form(std::string_view bytes, std::size_t most_helpers = 0);

// True when decode_all_escapes() followed by normalize_text() gives `text`
// back unchanged, told by one look at plain ASCII text; false may also come
// for some texts that would not change.
bool normalizes_to_itself(std::string_view text);

// Texts longer than this skip the encoding repair.
inline constexpr std::size_t kEncodingRepairLimit = 1'048'576;

// The encoding repair on its own: each maximal run of characters that
// windows-1252 or Latin-1 encode as single bytes 0x80..0xFF is replaced by the
// UTF-8 text those bytes form, when the whole run forms valid UTF-8.
std::string repair_mis_decoded_utf8(std::string_view text);

// The windows-1252 byte 0x80..0xFF of a character U+0080 and above (the five
// undefined bytes come through as the C1 controls of the same value), if any.
std::optional<unsigned char> cp1252_byte(char32_t c);

// TYPOGRAPHIC_MAP: the plain replacement of a typographic character, if any.
std::optional<std::string_view> typographic_replacement(char32_t c);

}  // namespace dodidod::base_utils
