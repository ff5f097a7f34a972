/*
 * Supplies the default content type for inputs that lack one, and writes digests as hex text.
 */
#include "streaming_core/events/event_inputs.hpp"

namespace dodidod::streaming_core::events {

std::string effective_content_type(const std::optional<std::string>& content_type) {
  // Only an absent type takes the default; an empty string is kept as given.
  return content_type ? *content_type : std::string(kDefaultContentType);
}

std::string digest_text(std::string_view digest_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest_bytes.size() * 2);
  for (const char c : digest_bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Lowercase hex, high nibble first: bytes 0x0A 0xFF give "0aff".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace dodidod::streaming_core::events
