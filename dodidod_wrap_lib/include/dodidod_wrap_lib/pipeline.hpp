#pragma once
// stream_process, stream_process_text and rehash_document: the pipeline run
// for Python callers, blocking or as an awaitable.

#include "pyapi/python.hpp"

namespace dodidod::dodidod_wrap_lib {

extern PyMethodDef stream_process_def;
extern PyMethodDef stream_process_text_def;
extern PyMethodDef rehash_document_def;

}  // namespace dodidod::dodidod_wrap_lib
