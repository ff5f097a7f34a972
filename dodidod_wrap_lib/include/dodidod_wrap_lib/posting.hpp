#pragma once
// The posting functions (events, WebSocket messages, redactions, objects, API
// discovery) and the API name helpers: arguments copied, then the core's body
// run with the interpreter lock released, blocking or as an awaitable.

#include "pyapi/python.hpp"

namespace dodidod::dodidod_wrap_lib {

extern PyMethodDef apost_object_def;
extern PyMethodDef post_object_def;
extern PyMethodDef apost_event_def;
extern PyMethodDef post_event_def;
extern PyMethodDef apost_ws_message_def;
extern PyMethodDef post_ws_message_def;
extern PyMethodDef apost_normalized_event_def;
extern PyMethodDef post_normalized_event_def;
extern PyMethodDef apost_normalized_ws_message_def;
extern PyMethodDef post_normalized_ws_message_def;
extern PyMethodDef post_redaction_event_def;
extern PyMethodDef generate_api_id_def;
extern PyMethodDef build_api_name_def;
extern PyMethodDef emit_api_discovery_def;
extern PyMethodDef xxhash64_def;

}  // namespace dodidod::dodidod_wrap_lib
