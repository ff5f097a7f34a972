#pragma once
// The content typer's settings and the four categories a payload falls into.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dodidod::content_typer {

inline constexpr double kDefaultMaxExpansionRatio = 100.0;
inline constexpr std::uint64_t kDefaultMaxOutputSize = 268'435'456;
inline constexpr std::uint64_t kDefaultFlattenMinLength = 6;
inline constexpr std::uint64_t kDefaultNestedJsonDepth = 3;
inline constexpr std::uint32_t kDefaultMaxUnwrapIterations = 5;

using MimePatterns = std::optional<std::vector<std::string>>;

// Every call builds and owns its own. An absent number reads as its default
// (the constants above); an absent or empty list matches nothing.
struct ContentTyperConfig {
  std::optional<double> max_expansion_ratio;
  std::optional<std::uint64_t> max_output_size;
  std::optional<std::uint64_t> flatten_min_length;
  std::optional<std::uint64_t> nested_json_depth;
  MimePatterns struct_types;
  MimePatterns script_types;
  MimePatterns string_types;
  MimePatterns media_types;
  MimePatterns compressed_types;
  MimePatterns always_check_types;
  MimePatterns ignore_types;
  std::optional<std::uint32_t> max_unwrap_iterations;
  bool parse_structured = true;
  bool normalize_decoded_text = true;

  double expansion_ratio_limit() const { return max_expansion_ratio.value_or(kDefaultMaxExpansionRatio); }
  std::uint64_t output_size_limit() const { return max_output_size.value_or(kDefaultMaxOutputSize); }
};

// Every number present and every list filled with the built-in patterns.
ContentTyperConfig default_content_typer_config();

enum class ContentCategory : std::uint8_t { Binary = 0, Lightweight = 1, Heavyweight = 2, Ignore = 3 };

// "binary", "lightweight", "heavyweight", "ignore".
std::string_view content_category_text(ContentCategory category);

}  // namespace dodidod::content_typer
