// configure: converts the caller's arguments under the interpreter lock, then
// runs the start-up flow through the async bridge.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_values.hpp"
#include "dodidod_types/async_utils.hpp"
#include "dodidod_wrap_lib/docstrings.hpp"
#include "dodidod_wrap_lib/py_json.hpp"
#include "entries.hpp"
#include "pyapi/args.hpp"
#include "pyapi/convert.hpp"
#include "pyapi/errors.hpp"
#include "streaming_core/backend/initialize.hpp"

namespace dodidod::dodidod_wrap {
namespace {

using dodidod_types::Outcome;
using streaming_core::backend::ConfigureRequest;

// Shared by both failure paths in convert_hosts, so a value that is not a sequence and a sequence
// holding a non-str report the same text.
constexpr const char* kHostTypeError = "tazel_host must be a string, list of strings, or None";

using pyapi::utf8_replacing;

// None, a str, or a sequence of str; false with RuntimeError set otherwise.
bool convert_hosts(PyObject* value, std::vector<std::string>& hosts) {
  // When no value is given, hosts is left as it was and the call succeeds.
  if (!pyapi::given(value)) return true;
  // A str is checked before the sequence path because a str is itself a sequence and would
  // otherwise become one host per character.
  if (PyUnicode_Check(value)) {
    auto host = utf8_replacing(value);
    if (!host) return false;
    hosts.push_back(std::move(*host));
    return true;
  }
  // Non-sequences get -1 here, and so does a sequence whose length lookup fails, so both reach the
  // same RuntimeError.
  const Py_ssize_t size = PySequence_Check(value) ? PySequence_Size(value) : -1;
  if (size < 0) {
    // Drops any error left by PySequence_Size so that the RuntimeError below is the one the caller
    // sees.
    PyErr_Clear();
    pyapi::raise(PyExc_RuntimeError, kHostTypeError);
    return false;
  }
  for (Py_ssize_t i = 0; i < size; ++i) {
    pyapi::Object item = pyapi::Object::steal(PySequence_GetItem(value, i));
    std::optional<std::string> host;
    // A failed GetItem or a non-str item leaves host empty; for ["a", 3] the host "a" is pushed,
    // then 3 fails, and configure discards the whole request.
    if (item && PyUnicode_Check(item.get())) host = utf8_replacing(item.get());
    if (!host) {
      PyErr_Clear();
      pyapi::raise(PyExc_RuntimeError, kHostTypeError);
      return false;
    }
    hosts.push_back(std::move(*host));
  }
  return true;
}

// The text of a failed entry, or nothing when the whole dict converted.
std::optional<std::string> convert_override(PyObject* dict, nlohmann::json& object) {
  // Reset first so that keys from an earlier use of `object` never survive.
  object = nlohmann::json::object();
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      // A non-str key is shown through str(); when that call or its decoding fails, the text stays
      // "<unprintable>".
      pyapi::Object shown = pyapi::Object::steal(PyObject_Str(key));
      std::string text = "<unprintable>";
      if (shown) {
        if (auto rendered = utf8_replacing(shown.get())) text = std::move(*rendered);
      }
      // Any error from str() is cleared because this function reports through its returned text,
      // which configure turns into a RuntimeError.
      PyErr_Clear();
      return fmt::format("Dictionary key is not a string: {}", text);
    }
    auto name = utf8_replacing(key);
    if (!name) {
      PyErr_Clear();
      return std::string("Dictionary key is not valid text");
    }
    auto converted = dodidod_wrap_lib::py_to_json(value);
    // The walk stops at the first value py_to_json rejects, and that value's error text is
    // returned.
    if (!converted) return converted.error();
    object[*name] = std::move(*converted);
  }
  return std::nullopt;
}

// Returns false only when a given value fails extract_u64; an absent value leaves `out` empty and
// counts as success.
bool convert_u64(PyObject* value, const char* name, std::optional<std::uint64_t>& out) {
  if (!pyapi::given(value)) return true;
  out = pyapi::extract_u64(value, name);
  return out.has_value();
}

bool convert_f64(PyObject* value, const char* name, std::optional<double>& out) {
  if (!pyapi::given(value)) return true;
  out = pyapi::extract_f64(value, name);
  return out.has_value();
}

PyObject* configure(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    static const char* const kNames[] = {"api_key",      "tazel_host",  "config_override", "timeout_secs",
                                         "max_retries",  "initial_backoff", "backoff_factor"};
    // arg[i] corresponds to kNames[i], so the indexes used below follow that order; the slots
    // start null.
    PyObject* arg[7] = {};
    if (!pyapi::parse_args({"configure", kNames, 7, 0}, args, kwargs, arg)) return nullptr;

    auto request = std::make_shared<ConfigureRequest>();
    if (pyapi::given(arg[0])) {
      // For a non-str api_key the comma expression calls extract_str on it and then returns null,
      // so the error comes from extract_str.
      if (!PyUnicode_Check(arg[0])) return pyapi::extract_str(arg[0], "api_key"), nullptr;
      request->api_key = utf8_replacing(arg[0]);
      if (!request->api_key) return nullptr;
    }
    // The config_override type is checked before the numbers and hosts, so a wrong type is
    // reported first; its name comes from PyType_GetName, falling back to "object".
    if (pyapi::given(arg[2]) && !PyDict_Check(arg[2])) {
      pyapi::Object type_name = pyapi::Object::steal(PyType_GetName(Py_TYPE(arg[2])));
      auto shown = type_name ? utf8_replacing(type_name.get()) : std::nullopt;
      PyErr_Clear();
      return pyapi::raise_argument_error(
          "config_override", fmt::format("'{}' object cannot be converted to 'PyDict'", shown.value_or("object")));
    }
    // Short-circuits at the first failure, so with several bad numbers only the earliest in this
    // order is reported.
    if (!convert_u64(arg[3], "timeout_secs", request->timeout_secs) ||
        !convert_u64(arg[4], "max_retries", request->max_retries) ||
        !convert_f64(arg[5], "initial_backoff", request->initial_backoff) ||
        !convert_f64(arg[6], "backoff_factor", request->backoff_factor))
      return nullptr;
    // Hosts are converted after the numbers and the dict's contents last; this order decides which
    // error surfaces when several arguments are bad.
    if (!convert_hosts(arg[1], request->hosts)) return nullptr;
    if (pyapi::given(arg[2])) {
      nlohmann::json object;
      if (auto failed = convert_override(arg[2], object))
        return pyapi::raise(PyExc_RuntimeError, fmt::format("Failed to convert config_override: {}", *failed));
      request->config_override = std::move(object);
    }
    // The version always comes from the build values; no argument sets it.
    request->version = build_values::kVersion;

    // The closure owns the shared_ptr, so the request stays alive until the closure runs, whenever
    // run_async runs it; it moves the request out, so it relies on running once.
    return dodidod_types::run_async([request]() -> Outcome {
      auto done = streaming_core::backend::configure_async(std::move(*request));
      // A failed configure_async becomes a RuntimeError carrying its error text; success yields
      // True.
      if (!done) return Outcome::error(PyExc_RuntimeError, done.error());
      return Outcome::build([] { return pyapi::to_py_bool(true); });
    });
  });
}

}  // namespace

// The double cast goes through void(*)() to give the three-argument function the PyCFunction type;
// METH_KEYWORDS makes the interpreter pass kwargs as the third argument.
PyMethodDef configure_def = {
    "configure", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(configure)), METH_VARARGS | METH_KEYWORDS,
    "configure(api_key=None, tazel_host=None, config_override=None, timeout_secs=None, max_retries=None, "
    "initial_backoff=None, backoff_factor=None)\n--\n\n" DODIDOD_DOC_configure};

}  // namespace dodidod::dodidod_wrap
