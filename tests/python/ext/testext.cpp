// Test-only extension: exposes the conversions and work run through the async
// bridge and the log bridge, as the module's entry points will use them.

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base_utils/log.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "base_utils/task.hpp"
#include "base_utils/url_secrets.hpp"
#include "dodidod_types/async_utils.hpp"
#include "dodidod_types/log_bridge.hpp"
#include "dodidod_types/normalize_generator.hpp"
#include "dodidod_wrap_lib/py_json.hpp"
#include "dodidod_wrap_lib/py_vyr_results.hpp"
#include "pyapi/args.hpp"
#include "pyapi/convert.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/gil.hpp"
#include "pyapi/types.hpp"
#include "roaring_index/file_io.hpp"
#include "streaming_core/events/json_text.hpp"

DODIDOD_LOG_MODULE("dodidod_testext")

namespace {

using dodidod::dodidod_types::Outcome;
using dodidod::pyapi::Object;
namespace pyapi = dodidod::pyapi;
namespace types = dodidod::dodidod_types;
namespace wrap_lib = dodidod::dodidod_wrap_lib;

std::atomic<long> g_started{0}, g_finished{0}, g_stopped{0};

const char* kind_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_unsigned: return "unsigned";
    case nlohmann::json::value_t::number_integer: return "signed";
    case nlohmann::json::value_t::number_float: return "float";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "other";
  }
}

// py_to_json(obj) -> (kind, json text); ValueError with the error text.
PyObject* py_to_json(PyObject*, PyObject* object) {
  return pyapi::boundary([&]() -> PyObject* {
    auto value = wrap_lib::py_to_json(object);
    if (PyErr_Occurred()) return pyapi::raise(PyExc_AssertionError, "py_to_json left an error set");
    if (!value) return pyapi::raise(PyExc_ValueError, value.error());
    std::string text = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return Py_BuildValue("(ss)", kind_name(*value), text.c_str());
  });
}

// json_to_py(text) -> object
PyObject* json_to_py(PyObject*, PyObject* text) {
  return pyapi::boundary([&]() -> PyObject* {
    auto source = pyapi::extract_str(text, "text");
    if (!source) return nullptr;
    auto value = nlohmann::json::parse(*source, nullptr, false);
    if (value.is_discarded()) return pyapi::raise(PyExc_ValueError, "invalid JSON");
    return wrap_lib::json_to_py(value);
  });
}

// roundtrip(obj) -> json_to_py(py_to_json(obj))
PyObject* roundtrip(PyObject*, PyObject* object) {
  return pyapi::boundary([&]() -> PyObject* {
    auto value = wrap_lib::py_to_json(object);
    if (!value) return pyapi::raise(PyExc_ValueError, value.error());
    return wrap_lib::json_to_py(*value);
  });
}

// Sleeps in small steps, stopping early when the caller cancelled.
bool cancellable_sleep(long ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (types::cancellation_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

const char* const kEchoNames[] = {"value", "delay_ms", "blocking"};
const pyapi::Signature kEchoSig{"echo", kEchoNames, 3, 1};

// echo(value, delay_ms=0, blocking=False): value after a delay, through run_async
// (or run_as_sync when blocking).
PyObject* echo(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* argv[3];
    if (!pyapi::parse_args(kEchoSig, args, kwargs, argv)) return nullptr;
    long delay = 0;
    if (pyapi::given(argv[1])) {
      auto ms = pyapi::extract_u64(argv[1], "delay_ms");
      if (!ms) return nullptr;
      delay = static_cast<long>(*ms);
    }
    bool blocking = pyapi::given(argv[2]) && PyObject_IsTrue(argv[2]) == 1;
    auto value = std::make_shared<Object>(Object::borrow(argv[0]));
    types::Work work = [value, delay]() -> Outcome {
      ++g_started;
      if (!cancellable_sleep(delay)) {
        ++g_stopped;
        return Outcome::error(PyExc_RuntimeError, "cancelled");
      }
      ++g_finished;
      return Outcome::build([value] { return value->clone(); });
    };
    return blocking ? types::run_as_sync(std::move(work)) : types::run_async(std::move(work));
  });
}

dodidod::base_utils::Task<Outcome> value_after(std::shared_ptr<Object> value, unsigned long long delay_ms) {
  const bool elapsed =
      co_await dodidod::base_utils::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms));
  if (!elapsed) co_return Outcome::error(PyExc_RuntimeError, "cancelled");
  co_return Outcome::build([value] { return value->clone(); });
}

// wait_then(value, delay_ms): value after a wait on the I/O loop, through
// run_async_task as the back end's awaited calls are run.
PyObject* wait_then(PyObject*, PyObject* args) {
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* value = nullptr;
    unsigned long long delay = 0;
    if (!PyArg_ParseTuple(args, "OK", &value, &delay)) return nullptr;
    auto kept = std::make_shared<Object>(Object::borrow(value));
    return types::run_async_task([kept, delay] { return value_after(kept, delay); });
  });
}

// fail_completions(locks, handovers[, sets]): see testing::fail_completions.
PyObject* fail_completions(PyObject*, PyObject* args) {
  int locks = 0, handovers = 0, sets = 0;
  if (!PyArg_ParseTuple(args, "ii|i", &locks, &handovers, &sets)) return nullptr;
  types::testing::fail_completions(locks, handovers, sets);
  Py_RETURN_NONE;
}

// fail(message): work that ends with RuntimeError(message).
PyObject* fail(PyObject*, PyObject* message) {
  return pyapi::boundary([&]() -> PyObject* {
    auto text = pyapi::extract_str(message, "message");
    if (!text) return nullptr;
    return types::run_async([text = *text] { return Outcome::error(PyExc_RuntimeError, text); });
  });
}

// panic(message): work that throws.
PyObject* panic(PyObject*, PyObject* message) {
  return pyapi::boundary([&]() -> PyObject* {
    auto text = pyapi::extract_str(message, "message");
    if (!text) return nullptr;
    return types::run_async([text = *text]() -> Outcome { throw std::runtime_error(text); });
  });
}

// call(callable): the work calls back into Python under the lock, as an input
// generator pulled by the pipeline does.
PyObject* call(PyObject*, PyObject* callable) {
  return pyapi::boundary([&]() -> PyObject* {
    auto target = std::make_shared<Object>(Object::borrow(callable));
    return types::run_async([target]() -> Outcome {
      auto gil = pyapi::Gil::acquire();
      if (!gil) return Outcome::error(PyExc_RuntimeError, "interpreter is finalizing");
      Object result = pyapi::call(target->get(), {});
      if (!result) return Outcome::current_error();
      return Outcome::value(std::move(result));
    });
  });
}

// context_value(var): var.get() read where the result is built.
PyObject* context_value(PyObject*, PyObject* var) {
  return pyapi::boundary([&]() -> PyObject* {
    auto target = std::make_shared<Object>(Object::borrow(var));
    return types::run_async([target] {
      return Outcome::build([target] { return pyapi::call_method(target->get(), "get", {}); });
    });
  });
}

PyObject* stats(PyObject*, PyObject*) {
  return Py_BuildValue("{s:l,s:l,s:l}", "started", g_started.load(), "finished", g_finished.load(), "stopped",
                       g_stopped.load());
}

dodidod::base_utils::log::Level level_of(std::string_view name) {
  using dodidod::base_utils::log::Level;
  if (name == "error") return Level::Error;
  if (name == "warn") return Level::Warn;
  if (name == "info") return Level::Info;
  if (name == "debug") return Level::Debug;
  return Level::Trace;
}

// emit(target, level, message): one native record.
PyObject* emit(PyObject*, PyObject* args) {
  return pyapi::boundary([&]() -> PyObject* {
    const char* target = nullptr;
    const char* level = nullptr;
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "sss", &target, &level, &message)) return nullptr;
    std::string owned_target = target;
    DLOG_AT(level_of(level), owned_target, "{}", message);
    Py_RETURN_NONE;
  });
}

// Logging from a noexcept frame, as destructors do: a thread ended by the
// interpreter inside it would abort the process.
void log_noexcept(const std::string& target, long i) noexcept { DLOG_WARN(target, "worker record {}", i); }

// log_from_thread(target, seconds): a detached native thread that logs until the
// time is up, to show that logging at interpreter exit is harmless.
PyObject* log_from_thread(PyObject*, PyObject* args) {
  return pyapi::boundary([&]() -> PyObject* {
    const char* target = nullptr;
    double seconds = 0;
    if (!PyArg_ParseTuple(args, "sd", &target, &seconds)) return nullptr;
    std::thread([target = std::string(target), seconds] {
      auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      for (long i = 0; std::chrono::steady_clock::now() < end; ++i) {
        log_noexcept(target, i);
      }
    }).detach();
    Py_RETURN_NONE;
  });
}

// {int: bytes} into a fingerprint map; null with the Python error set.
std::optional<wrap_lib::FingerprintMap> fingerprint_map(PyObject* dict) {
  if (!PyDict_Check(dict)) return pyapi::raise(PyExc_TypeError, "fingerprints must be a dict"), std::nullopt;
  wrap_lib::FingerprintMap map;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    auto nmer = pyapi::extract_u64(key, "key");
    auto chunk = pyapi::extract_bytes(value, "value");
    if (!nmer || !chunk) return std::nullopt;
    map.insert_or_assign(*nmer, {reinterpret_cast<const std::uint8_t*>(chunk->data()), chunk->size()});
  }
  return map;
}

// lazy_fingerprints(dict, warn_threshold): the view nothing in the module makes.
PyObject* lazy_fingerprints(PyObject*, PyObject* args) {
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* dict = nullptr;
    Py_ssize_t threshold = 0;
    if (!PyArg_ParseTuple(args, "On", &dict, &threshold)) return nullptr;
    auto map = fingerprint_map(dict);
    if (!map) return nullptr;
    return wrap_lib::make_lazy_fingerprints(std::make_shared<const wrap_lib::FingerprintMap>(std::move(*map)),
                                            static_cast<std::size_t>(threshold));
  });
}

// The fingerprints of the last result made with `watch`, seen from outside it.
std::weak_ptr<const wrap_lib::FingerprintMap> g_watched;

// vyr_results(sha256, fingerprints, input_bytes, watch=False): a result with
// just these fields; with `watch`, watched_alive() tells whether its record
// (which alone holds the fingerprints) still exists.
PyObject* vyr_results(PyObject*, PyObject* args) {
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* sha = nullptr;
    PyObject* dict = nullptr;
    unsigned long long input_bytes = 0;
    int watch = 0;
    if (!PyArg_ParseTuple(args, "SOK|p", &sha, &dict, &input_bytes, &watch)) return nullptr;
    auto map = fingerprint_map(dict);
    auto digest = pyapi::extract_bytes(sha, "sha256");
    if (!map || !digest) return nullptr;
    wrap_lib::VyrResultsRecord record;
    record.sha256.assign(digest->begin(), digest->end());
    record.fingerprints = std::make_shared<const wrap_lib::FingerprintMap>(std::move(*map));
    record.input_bytes = input_bytes;
    if (watch != 0) g_watched = record.fingerprints;
    return wrap_lib::build_vyr_results(std::move(record));
  });
}

PyObject* watched_alive(PyObject*, PyObject*) { return PyBool_FromLong(g_watched.expired() ? 0 : 1); }

// slow_fork_prepare(seconds): from now on every fork of the process waits
// that long on its way, after the at-fork handlers installed later than
// this one (those of a module imported after it) have run: a window for
// other threads to meet a fork under way.
std::atomic<long> g_prepare_us{0};
PyObject* slow_fork_prepare(PyObject*, PyObject* seconds) {
  const double value = PyFloat_AsDouble(seconds);
  if (value == -1.0 && PyErr_Occurred()) return nullptr;
  if (g_prepare_us.exchange(static_cast<long>(value * 1e6)) == 0)
    ::pthread_atfork([] { ::usleep(static_cast<useconds_t>(g_prepare_us.load())); }, nullptr, nullptr);
  Py_RETURN_NONE;
}

// write_index_unnamed(flag): whether index files this extension writes may
// be made unnamed (as where /proc is there) or never (as where it is not).
PyObject* write_index_unnamed(PyObject*, PyObject* flag) {
  dodidod::roaring_index::testing::set_no_unnamed_files(PyObject_IsTrue(flag) == 0);
  Py_RETURN_NONE;
}

// stop_at_rename(): an index file this extension writes over another stops
// just before its rename, for good, after writing "at rename" to stderr.
PyObject* stop_at_rename(PyObject*, PyObject*) {
  dodidod::roaring_index::testing::set_before_rename([] {
    static constexpr char kSaid[] = "at rename\n";
    (void)!::write(2, kSaid, sizeof kSaid - 1);
    for (;;) ::pause();
  });
  Py_RETURN_NONE;
}

// stream_blocks(input, limit=-1): the blocks of the pipeline's pull, all of
// them or the first `limit` (the source is then dropped unfinished), run
// without the interpreter lock; a failure is RuntimeError "Input error: <text>".
PyObject* stream_blocks(PyObject*, PyObject* args) {
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* input = nullptr;
    Py_ssize_t limit = -1;
    if (!PyArg_ParseTuple(args, "O|n", &input, &limit)) return nullptr;
    auto source = types::InputSource::normalize(input);
    if (!source) return nullptr;
    auto shared = std::make_shared<types::InputSource>(std::move(*source));
    return types::run_as_sync([shared, limit]() mutable -> Outcome {
      std::vector<types::Block> blocks;
      for (; limit != 0; --limit) {
        auto block = shared->next_block();
        if (!block) return Outcome::error(PyExc_RuntimeError, "Input error: " + block.error());
        if (!*block) break;
        blocks.push_back(std::move(**block));
      }
      return Outcome::build([blocks = std::move(blocks)]() -> Object {
        Object list = Object::steal(PyList_New(0));
        for (const auto& block : blocks) {
          Object item = pyapi::to_py_bytes(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
          if (!item || PyList_Append(list.get(), item.get()) != 0) return {};
        }
        return list;
      });
    });
  });
}

// The maskers of the texts the module shows, for property tests:
// mask(kind, text) with kind "host", "path", "running" or "reply", and
// masked_dump(value), the debug dump of a value as compact JSON.
PyObject* mask(PyObject*, PyObject* args) {
  return pyapi::boundary([&]() -> PyObject* {
    const char* kind = nullptr;
    PyObject* text_object = nullptr;
    if (!PyArg_ParseTuple(args, "sU", &kind, &text_object)) return nullptr;
    auto text = pyapi::extract_str(text_object, "text");
    if (!text) return nullptr;
    const std::string_view which = kind;
    std::string shown;
    if (which == "host") {
      shown = dodidod::base_utils::mask_host_secrets(*text);
    } else if (which == "path") {
      shown = dodidod::base_utils::mask_path_secrets(*text);
    } else if (which == "running") {
      shown = dodidod::base_utils::mask_url_secrets(*text);
    } else if (which == "reply") {
      shown = dodidod::streaming_core::events::mask_secret_text(*text);
    } else {
      return pyapi::raise(PyExc_ValueError, fmt::format("unknown kind {}", which));
    }
    return pyapi::to_py(std::string_view(shown)).release();
  });
}

PyObject* masked_dump(PyObject*, PyObject* object) {
  return pyapi::boundary([&]() -> PyObject* {
    auto value = wrap_lib::py_to_json(object);
    if (!value) return pyapi::raise(PyExc_ValueError, value.error());
    namespace events = dodidod::streaming_core::events;
    const std::string dump = events::compact_text(events::masked_copy(*value));
    return pyapi::to_py(std::string_view(dump)).release();
  });
}

// The door every text leaves by, with `secrets` known for the call:
// scrub(secrets, text).
PyObject* scrub(PyObject*, PyObject* args) {
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* secrets_object = nullptr;
    PyObject* text_object = nullptr;
    if (!PyArg_ParseTuple(args, "OU", &secrets_object, &text_object)) return nullptr;
    auto text = pyapi::extract_str(text_object, "text");
    if (!text) return nullptr;
    pyapi::Object items = pyapi::Object::steal(PySequence_List(secrets_object));
    if (!items) return nullptr;
    std::vector<std::string> secrets;
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
      auto secret = pyapi::extract_str(PyList_GetItem(items.get(), i), "secrets");
      if (!secret) return nullptr;
      secrets.push_back(std::move(*secret));
    }
    const dodidod::base_utils::KnownSecrets known(std::move(secrets));
    const std::string shown = dodidod::base_utils::scrubbed(*text);
    return pyapi::to_py(std::string_view(shown)).release();
  });
}

PyType_Slot g_opaque_slots[] = {{Py_tp_new, reinterpret_cast<void*>(pyapi::no_constructor)}, {0, nullptr}};
PyType_Spec g_opaque_spec = {"dodidod_testext.Opaque", 0, 0, Py_TPFLAGS_DEFAULT, g_opaque_slots};
pyapi::TypeCell g_opaque(&g_opaque_spec);

PyMethodDef g_methods[] = {
    {"py_to_json", py_to_json, METH_O, nullptr},
    {"json_to_py", json_to_py, METH_O, nullptr},
    {"roundtrip", roundtrip, METH_O, nullptr},
    {"echo", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(echo)), METH_VARARGS | METH_KEYWORDS,
     "echo(value, delay_ms=0, blocking=False)\n--\n\n"},
    {"fail", fail, METH_O, nullptr},
    {"wait_then", wait_then, METH_VARARGS, nullptr},
    {"fail_completions", fail_completions, METH_VARARGS, nullptr},
    {"panic", panic, METH_O, nullptr},
    {"call", call, METH_O, nullptr},
    {"context_value", context_value, METH_O, nullptr},
    {"stats", stats, METH_NOARGS, nullptr},
    {"emit", emit, METH_VARARGS, nullptr},
    {"log_from_thread", log_from_thread, METH_VARARGS, nullptr},
    {"lazy_fingerprints", lazy_fingerprints, METH_VARARGS, nullptr},
    {"vyr_results", vyr_results, METH_VARARGS, nullptr},
    {"watched_alive", watched_alive, METH_NOARGS, nullptr},
    {"slow_fork_prepare", slow_fork_prepare, METH_O, nullptr},
    {"write_index_unnamed", write_index_unnamed, METH_O, nullptr},
    {"stop_at_rename", stop_at_rename, METH_NOARGS, nullptr},
    {"stream_blocks", stream_blocks, METH_VARARGS, nullptr},
    {"mask", mask, METH_VARARGS, nullptr},
    {"masked_dump", masked_dump, METH_O, nullptr},
    {"scrub", scrub, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "dodidod_testext", nullptr, -1, g_methods,
                     nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_dodidod_testext() {
  return pyapi::boundary([]() -> PyObject* {
    if (!types::ensure_runtime_initialized()) return nullptr;
    if (auto bridge = types::install_python_log_bridge(); !bridge) {
      return pyapi::raise_panic(fmt::format("Failed to initialize python logging: {}", bridge.error()));
    }
    Object module = Object::steal(PyModule_Create(&g_def));
    if (!module) return nullptr;
    PyTypeObject* opaque = g_opaque.get();
    if (opaque == nullptr) return nullptr;
    if (PyModule_AddObjectRef(module.get(), "Opaque", reinterpret_cast<PyObject*>(opaque)) != 0) return nullptr;
    PyObject* panic_type = pyapi::panic_exception_type();
    if (panic_type == nullptr || PyModule_AddObjectRef(module.get(), "PanicException", panic_type) != 0) {
      return nullptr;
    }
    return module.release();
  });
}
