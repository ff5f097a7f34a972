#pragma once
// process_json, process_sha256 and the Fingerprinter class: one processor of
// the pipeline each, driven directly over any accepted input, blocking or as
// an awaitable.

#include "pyapi/python.hpp"
#include "pyapi/types.hpp"

namespace dodidod::dodidod_wrap_lib {

extern PyMethodDef process_sha256_def;
extern PyMethodDef process_json_def;
pyapi::TypeCell& fingerprinter_type();

}  // namespace dodidod::dodidod_wrap_lib
