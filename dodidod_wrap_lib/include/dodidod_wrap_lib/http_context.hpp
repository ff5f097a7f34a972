#pragma once
// HttpContext: a plain record of one HTTP request or response for Python code.

#include "pyapi/types.hpp"

namespace dodidod::dodidod_wrap_lib {

pyapi::TypeCell& http_context_type();

}  // namespace dodidod::dodidod_wrap_lib
