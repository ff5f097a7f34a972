#pragma once
// HTML5's named character references that end in ";", sorted by name
// (generated at build time: scripts/gen_html_entities.py).

#include <cstddef>
#include <string_view>

namespace dodidod::base_utils {

struct HtmlEntity {
  std::string_view name;  // without "&" and ";"
  std::string_view text;  // what it stands for, UTF-8
};

inline constexpr std::size_t kLongestHtmlEntity = 31;

extern const HtmlEntity kHtmlEntities[];
extern const std::size_t kHtmlEntityCount;

}  // namespace dodidod::base_utils
