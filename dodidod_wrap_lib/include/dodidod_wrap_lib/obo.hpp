#pragma once
// The OBO decisions for Python callers (run through the asynchronous bridge)
// and the redaction explanation (on the calling thread).

#include "pyapi/python.hpp"

namespace dodidod::dodidod_wrap_lib {

extern PyMethodDef request_obo_def;
extern PyMethodDef response_obo_def;
extern PyMethodDef original_call_terminated_def;
extern PyMethodDef explain_redaction_def;

}  // namespace dodidod::dodidod_wrap_lib
