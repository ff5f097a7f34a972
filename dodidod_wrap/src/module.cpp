// The module entry: one module object per process, its start-up (runtime, log
// bridge, default configuration) and the registration table.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <span>

#include "base_utils/helper_threads.hpp"
#include "dodidod_types/async_utils.hpp"
#include "dodidod_types/log_bridge.hpp"
#include "dodidod_wrap_lib/content_typer_bridge.hpp"
#include "dodidod_wrap_lib/docstrings.hpp"
#include "dodidod_wrap_lib/http_context.hpp"
#include "dodidod_wrap_lib/obo.hpp"
#include "dodidod_wrap_lib/pipeline.hpp"
#include "dodidod_wrap_lib/posting.hpp"
#include "dodidod_wrap_lib/processors.hpp"
#include "dodidod_wrap_lib/py_vyr_results.hpp"
#include "entries.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/object.hpp"
#include "pyapi/types.hpp"
#include "streaming_core/backend/http_client.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/config/global_state.hpp"
#include "streaming_core/obo/pg_pool.hpp"

namespace dodidod::dodidod_wrap {
namespace {

// One row of the module's Python surface: a function or a class.
struct Registration {
  // Used both as the module attribute's name and as its entry in __all__.
  const char* name;
  // In each row of kRegistrations exactly one of function and type is set; register_entry tests
  // type first.
  PyMethodDef* function;
  pyapi::TypeCell* type;
};

// The whole Python surface, in registration order (classes, then functions,
// with the classes of later subsystems at their places). Each subsystem adds
// its rows here, at their place, once its code is built.
const Registration kRegistrations[] = {
    {"VyrResults", nullptr, &dodidod_wrap_lib::vyr_results_type()},
    {"LazyFingerprints", nullptr, &dodidod_wrap_lib::lazy_fingerprints_type()},
    {"Fingerprinter", nullptr, &dodidod_wrap_lib::fingerprinter_type()},
    {"stream_process", &dodidod_wrap_lib::stream_process_def, nullptr},
    {"stream_process_text", &dodidod_wrap_lib::stream_process_text_def, nullptr},
    {"rehash_document", &dodidod_wrap_lib::rehash_document_def, nullptr},
    {"process_sha256", &dodidod_wrap_lib::process_sha256_def, nullptr},
    {"process_json", &dodidod_wrap_lib::process_json_def, nullptr},
    {"explain_redaction", &dodidod_wrap_lib::explain_redaction_def, nullptr},
    {"HttpContext", nullptr, &dodidod_wrap_lib::http_context_type()},
    {"request_obo", &dodidod_wrap_lib::request_obo_def, nullptr},
    {"response_obo", &dodidod_wrap_lib::response_obo_def, nullptr},
    {"original_call_terminated", &dodidod_wrap_lib::original_call_terminated_def, nullptr},
    {"configure", &configure_def, nullptr},
    {"get_global_output_directory", &get_global_output_directory_def, nullptr},
    {"get_compiled_features", &get_compiled_features_def, nullptr},
    {"get_max_log_level", &get_max_log_level_def, nullptr},
    {"build_info", &build_info_def, nullptr},
    {"apost_object", &dodidod_wrap_lib::apost_object_def, nullptr},
    {"post_object", &dodidod_wrap_lib::post_object_def, nullptr},
    {"apost_event", &dodidod_wrap_lib::apost_event_def, nullptr},
    {"post_event", &dodidod_wrap_lib::post_event_def, nullptr},
    {"apost_ws_message", &dodidod_wrap_lib::apost_ws_message_def, nullptr},
    {"post_ws_message", &dodidod_wrap_lib::post_ws_message_def, nullptr},
    {"apost_normalized_event", &dodidod_wrap_lib::apost_normalized_event_def, nullptr},
    {"post_normalized_event", &dodidod_wrap_lib::post_normalized_event_def, nullptr},
    {"apost_normalized_ws_message", &dodidod_wrap_lib::apost_normalized_ws_message_def, nullptr},
    {"post_normalized_ws_message", &dodidod_wrap_lib::post_normalized_ws_message_def, nullptr},
    {"post_redaction_event", &dodidod_wrap_lib::post_redaction_event_def, nullptr},
    {"generate_api_id", &dodidod_wrap_lib::generate_api_id_def, nullptr},
    {"build_api_name", &dodidod_wrap_lib::build_api_name_def, nullptr},
    {"emit_api_discovery", &dodidod_wrap_lib::emit_api_discovery_def, nullptr},
    {"xxhash64", &dodidod_wrap_lib::xxhash64_def, nullptr},
    {"disable_gzip_compression", &disable_gzip_compression_def, nullptr},
    {"enable_gzip_compression", &enable_gzip_compression_def, nullptr},
    {"ContentTyperResult", nullptr, &dodidod_wrap_lib::content_typer_result_type()},
    {"ContentTyperMetadata", nullptr, &dodidod_wrap_lib::content_typer_metadata_type()},
    {"classify_and_decode_content", &dodidod_wrap_lib::classify_and_decode_content_def, nullptr},
    {"classify_content_type", &dodidod_wrap_lib::classify_content_type_def, nullptr},
};

// The five nulls are the methods, slots, traverse, clear and free fields; functions are attached
// by register_entry instead of a methods table.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "dodidod_wrap",
    DODIDOD_DOC_MODULE,
    0,  // no per-module state; a re-import calls the entry again
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Holds its own reference, taken in init_module, so later imports in the same interpreter get back
// the same object.
PyObject* g_module = nullptr;  // kept for the life of the process
constexpr std::int64_t kNoInterpreter = -1;
// Records the id of the first interpreter to import the module; interpreter ids are never -1, so
// -1 marks "none yet".
std::atomic<std::int64_t> g_interpreter{kNoInterpreter};

// Appends the name to __all__ (created empty when missing), then sets the attribute.
bool register_entry(PyObject* module, PyObject* module_name, const Registration& row) {
  pyapi::Object object;
  if (row.type != nullptr) {
    // A class comes from its type cell; a function is made new, bound to the module, with
    // module_name as its __module__.
    object = pyapi::Object::borrow(reinterpret_cast<PyObject*>(row.type->get()));
  } else {
    object = pyapi::Object::steal(PyCFunction_NewEx(row.function, module, module_name));
  }
  if (!object) return false;

  // An AttributeError means __all__ does not exist yet, which happens on the first row; any other
  // error aborts start-up.
  pyapi::Object all = pyapi::getattr(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = pyapi::Object::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  pyapi::Object name = pyapi::str(row.name);
  // The name is appended to __all__ before the attribute is set, so if setting it fails the name
  // is already listed and start-up fails.
  if (!name || PyList_Append(all.get(), name.get()) != 0) return false;
  return PyObject_SetAttrString(module, row.name, object.get()) == 0;
}

bool module_init(PyObject* module) {
  // The runtime is started first because the helper threads and both cancel probes below refer to
  // it.
  if (!dodidod_types::ensure_runtime_initialized()) return false;
  // A large body's pipeline borrows the idle workers of the runtime.
  base_utils::install_helper_threads(&dodidod_types::sync_runtime());
  // Back-end requests and database waits stop once the awaitable they run for
  // is cancelled.
  streaming_core::backend::set_cancel_probe(&dodidod_types::cancellation_requested);
  streaming_core::obo::set_cancel_probe(&dodidod_types::cancellation_requested);

  // A log bridge failure is raised through raise_panic, unlike the configuration failure below,
  // which raises a RuntimeError.
  if (auto bridge = dodidod_types::install_python_log_bridge(); !bridge) {
    pyapi::raise_panic(fmt::format("Failed to initialize python logging: {}", bridge.error()));
    return false;
  }

  // Every reader sees the defaults until configure installs a loaded configuration.
  auto installed = streaming_core::config::set_global_config(streaming_core::config::default_processor_config());
  if (!installed) {
    pyapi::raise(PyExc_RuntimeError, fmt::format("Failed to initialize global config: {}", installed.error()));
    return false;
  }

  pyapi::Object module_name = pyapi::Object::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  // __all__ ends up in the order of kRegistrations.
  for (const Registration& row : std::span(kRegistrations)) {
    if (!register_entry(module, module_name.get(), row)) return false;
  }
  return true;
}

PyObject* init_module() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  // -1 is an error only when an exception is set; otherwise it is passed on.
  if (id == -1 && PyErr_Occurred()) return nullptr;
  std::int64_t expected = kNoInterpreter;
  // The first importer stores its id; a later import with the same id fails the exchange but
  // matches expected and proceeds. Example: interpreter 0 stores 0, then interpreter 1 sees
  // expected 0, not 1, and gets ImportError.
  if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    return pyapi::raise(PyExc_ImportError, "dodidod_wrap does not support sub-interpreters");
  }
  // A repeat import in the same interpreter returns the cached module with a new reference and
  // skips module_init, so the runtime and the default configuration are not installed again.
  if (g_module != nullptr) return pyapi::Object::borrow(g_module).release();

  pyapi::Object module = pyapi::Object::steal(PyModule_Create(&g_module_def));
  // If module_init fails, the module is dropped and g_module stays null, so the next import runs
  // module_init again; g_interpreter stays set.
  if (!module || !module_init(module.get())) return nullptr;
  // clone gives g_module its own reference, which is never released.
  g_module = module.clone().release();
  return module.release();
}

}  // namespace
}  // namespace dodidod::dodidod_wrap

PyMODINIT_FUNC PyInit_dodidod_wrap() {
  // Runs on every import attempt, before the interpreter check and before any cached module is
  // returned.
  dodidod::pyapi::drain_pending_decrefs();
  return dodidod::pyapi::boundary([] { return dodidod::dodidod_wrap::init_module(); });
}
