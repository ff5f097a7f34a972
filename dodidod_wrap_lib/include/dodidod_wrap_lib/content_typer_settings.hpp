#pragma once
// The content typer's settings and internal-file guard as the installed
// configuration gives them; plain C++, so they are tested without Python.

#include <string_view>

#include "content_typer/config.hpp"

namespace dodidod::dodidod_wrap_lib {

// The content typer's defaults overlaid with the configuration's content_typer
// section; the defaults alone when no configuration is installed.
content_typer::ContentTyperConfig content_typer_config_from_global();

// Whether a file name ends with one of the system's own index or hash file
// suffixes (the configured ones and the fixed ones).
bool is_internal_file(std::string_view filename);

}  // namespace dodidod::dodidod_wrap_lib
