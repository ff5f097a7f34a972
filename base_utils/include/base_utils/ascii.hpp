#pragma once
// ASCII case folding for protocol texts (host and header names, labels, file
// extensions, configuration words): only A-Z change, every other byte is kept.

#include <algorithm>
#include <string>
#include <string_view>

namespace dodidod::base_utils {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace dodidod::base_utils
