/*
 * Builds the content typer configuration from the defaults, overlaying each field that the
 * installed global configuration's content_typer section sets, and taking flatten_min_length from
 * the global min_object_length. It also decides whether a filename ends in one of the guarded
 * suffixes. Nothing is cached; each call reads the global state again.
 */
#include "dodidod_wrap_lib/content_typer_settings.hpp"

#include <array>
#include <utility>

#include "streaming_core/config/global_state.hpp"

namespace dodidod::dodidod_wrap_lib {

content_typer::ContentTyperConfig content_typer_config_from_global() {
  content_typer::ContentTyperConfig config = content_typer::default_content_typer_config();
  auto installed = streaming_core::config::get_global_config();
  // With no global configuration installed, the pure defaults are returned.
  if (!installed) return config;
  const auto& section = installed->content_typer;
  // Each pair points a config list at the section's optional list; a set list replaces the default
  // list as a whole instead of being merged.
  for (auto [target, source] : {std::pair{&config.struct_types, &section.struct_types},
                                {&config.script_types, &section.script_types},
                                {&config.string_types, &section.string_types},
                                {&config.media_types, &section.media_types},
                                {&config.compressed_types, &section.compressed_types},
                                {&config.always_check_types, &section.always_check_types},
                                {&config.ignore_types, &section.ignore_types}}) {
    if (*source) *target = **source;
  }
  if (section.max_expansion_ratio) config.max_expansion_ratio = *section.max_expansion_ratio;
  if (section.max_output_size) config.max_output_size = *section.max_output_size;
  if (section.max_unwrap_iterations) config.max_unwrap_iterations = *section.max_unwrap_iterations;
  if (section.parse_structured) config.parse_structured = *section.parse_structured;
  // No configuration key sets the content typer's own minimum length.
  if (installed->min_object_length) config.flatten_min_length = *installed->min_object_length;
  return config;
}

bool is_internal_file(std::string_view filename) {
  const auto suffixes = streaming_core::config::get_filename_suffixes();
  // Five suffixes come from the configured filename suffixes and four are fixed.
  const std::array<std::string_view, 9> guarded = {suffixes.index_b, suffixes.index_k, suffixes.index_rb,
                                                   suffixes.index_rk, suffixes.hashes,  ".pcqf",
                                                   ".cqf",            ".pcqft",         ".ruva"};
  // For example, "data.ruva" matches ".ruva" and returns true; names with no guarded ending return
  // false.
  for (std::string_view suffix : guarded) {
    // An empty configured suffix would refuse every name.
    if (!suffix.empty() && filename.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace dodidod::dodidod_wrap_lib
