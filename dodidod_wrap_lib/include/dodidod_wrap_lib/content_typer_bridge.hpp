#pragma once
// The content typer's Python surface: classify_content_type,
// classify_and_decode_content and their result classes, with the settings
// built from the installed configuration on every call.

#include "pyapi/python.hpp"
#include "pyapi/types.hpp"

namespace dodidod::dodidod_wrap_lib {

extern PyMethodDef classify_content_type_def;
extern PyMethodDef classify_and_decode_content_def;
pyapi::TypeCell& content_typer_result_type();
pyapi::TypeCell& content_typer_metadata_type();

}  // namespace dodidod::dodidod_wrap_lib
