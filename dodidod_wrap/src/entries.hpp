#pragma once
// The module-level functions, one method definition each, registered by the
// table in module.cpp.

#include "pyapi/python.hpp"

namespace dodidod::dodidod_wrap {

extern PyMethodDef configure_def;
extern PyMethodDef get_global_output_directory_def;
extern PyMethodDef get_compiled_features_def;
extern PyMethodDef get_max_log_level_def;
extern PyMethodDef build_info_def;
extern PyMethodDef disable_gzip_compression_def;
extern PyMethodDef enable_gzip_compression_def;

}  // namespace dodidod::dodidod_wrap
