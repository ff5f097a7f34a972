/*
 * Defines the mutable HttpContext Python type, which records host, path, method, status code,
 * latency and an optional content type. The fields live in a heap HttpContextFields owned by each
 * object and deleted in dealloc. __new__ validates every argument before allocating, so a failed
 * call creates no object. One getter and one setter serve all fields, dispatching on the closure
 * index. repr masks credentials before the text reaches logs.
 */
#include "dodidod_wrap_lib/http_context.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base_utils/url_secrets.hpp"
#include "dodidod_wrap_lib/docstrings.hpp"
#include "pyapi/args.hpp"
#include "pyapi/convert.hpp"
#include "pyapi/errors.hpp"

namespace dodidod::dodidod_wrap_lib {
namespace {

struct HttpContextFields {
  std::string api_host;
  std::string api_path;
  std::string http_method;
  // Always within 0..65535, because every write goes through extract_status.
  std::uint16_t status_code = 0;
  double latency_ms = 0.0;
  std::optional<std::string> content_type;
};

struct HttpContextObject {
  PyObject_HEAD
  HttpContextFields* fields;
};

HttpContextFields& fields_of(PyObject* self) { return *reinterpret_cast<HttpContextObject*>(self)->fields; }

// Message raised for status codes outside 0..65535.
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// Accepts any object with __index__: 200 and True (as 1) pass, 70000 and -1 raise OverflowError,
// and 200.0 raises an argument error because floats have no __index__.
std::optional<std::uint16_t> extract_status(PyObject* value, const char* name) {
  if (!PyIndex_Check(value)) {
    std::string got;
    if (!pyapi::type_name(value, got)) got = "object";
    pyapi::raise_argument_error(name, fmt::format("'{}' object cannot be interpreted as an integer", got));
    return std::nullopt;
  }
  pyapi::Object index = pyapi::Object::steal(PyNumber_Index(value));
  if (!index) return std::nullopt;
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // A result of -1 with an error set means the conversion failed; a genuine -1 goes on to the
  // range check.
  if (number == -1 && PyErr_Occurred()) return std::nullopt;
  // The overflow flag catches ints beyond long long, which the range check alone would not see.
  if (overflow != 0 || number < 0 || number > 65535) return pyapi::raise(PyExc_OverflowError, kOutOfRange), std::nullopt;
  return static_cast<std::uint16_t>(number);
}

// Clears the field when the value is not given; returns false with the error set when the value is
// not a str.
bool extract_optional_text(PyObject* value, const char* name, std::optional<std::string>& out) {
  if (!pyapi::given(value)) {
    out.reset();
    return true;
  }
  auto text = pyapi::extract_str(value, name);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

PyObject* http_context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"api_host", "api_path", "http_method", "status_code", "latency_ms",
                                       "content_type"};
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* arg[6];
    // Six names, and the first five are required.
    if (!pyapi::parse_args({"HttpContext.__new__", kNames, 6, 5}, args, kwargs, arg)) return nullptr;
    // content_type is written straight into fields; the other values are moved in only after every
    // check has passed.
    HttpContextFields fields;
    auto host = pyapi::extract_str(arg[0], "api_host");
    if (!host) return nullptr;
    auto path = pyapi::extract_str(arg[1], "api_path");
    if (!path) return nullptr;
    auto method = pyapi::extract_str(arg[2], "http_method");
    if (!method) return nullptr;
    auto status = extract_status(arg[3], "status_code");
    if (!status) return nullptr;
    auto latency = pyapi::extract_f64(arg[4], "latency_ms");
    if (!latency) return nullptr;
    if (!extract_optional_text(arg[5], "content_type", fields.content_type)) return nullptr;
    fields.api_host = std::move(*host);
    fields.api_path = std::move(*path);
    fields.http_method = std::move(*method);
    fields.status_code = *status;
    fields.latency_ms = *latency;

    // Memory comes from the type's own tp_alloc slot, looked up at run time because the type is
    // created from a spec.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    // The fields pointer is set before the object is returned, so dealloc always finds one to
    // delete.
    reinterpret_cast<HttpContextObject*>(self)->fields = new HttpContextFields(std::move(fields));
    return self;
  });
}

// Order matters: the fields are deleted first, then the memory is freed, and the type is read
// before the free because self is invalid afterwards.
void http_context_dealloc(PyObject* self) {
  delete reinterpret_cast<HttpContextObject*>(self)->fields;
  PyTypeObject* type = Py_TYPE(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  // Instances of a spec-created type hold a reference to their type, which is dropped last.
  Py_DECREF(type);
}

// Printed contexts end up in logs: the host's user information and the
// path's credential query values show as "****", the rest as given.
PyObject* http_context_repr(PyObject* self) {
  return pyapi::boundary([&]() -> PyObject* {
    const HttpContextFields& f = fields_of(self);
    using base_utils::QueryValues;
    return pyapi::to_py(fmt::format("HttpContext(host={}, path={}, method={}, status={})",
                                    base_utils::mask_host_secrets(f.api_host, QueryValues::Credentials),
                                    base_utils::mask_path_secrets(f.api_path, QueryValues::Credentials),
                                    f.http_method, f.status_code))
        .release();
  });
}

int refuse_delete() {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

// One getter and setter per field; the closure is the field's index.
enum Field : std::intptr_t { ApiHost, ApiPath, HttpMethod, StatusCode, LatencyMs, ContentType };

// The closure carries a Field value, packed by field().
PyObject* get_field(PyObject* self, void* closure) {
  return pyapi::boundary([&]() -> PyObject* {
    const HttpContextFields& f = fields_of(self);
    switch (static_cast<Field>(reinterpret_cast<std::intptr_t>(closure))) {
      case ApiHost: return pyapi::to_py(f.api_host).release();
      case ApiPath: return pyapi::to_py(f.api_path).release();
      case HttpMethod: return pyapi::to_py(f.http_method).release();
      // Widened to a signed 64-bit value for conversion.
      case StatusCode: return pyapi::to_py(static_cast<std::int64_t>(f.status_code)).release();
      case LatencyMs: return pyapi::to_py(f.latency_ms).release();
      case ContentType:
        if (!f.content_type) Py_RETURN_NONE;
        return pyapi::to_py(*f.content_type).release();
    }
    // Reached only with a closure outside Field, which the table never passes.
    Py_RETURN_NONE;
  });
}

int set_field(PyObject* self, PyObject* value, void* closure) {
  // A null value means del, which every field refuses.
  if (value == nullptr) return refuse_delete();
  return pyapi::boundary_status([&] {
    HttpContextFields& f = fields_of(self);
    const auto set_text = [&](std::string& out, const char* name) {
      auto text = pyapi::extract_str(value, name);
      if (!text) return -1;
      out = std::move(*text);
      return 0;
    };
    switch (static_cast<Field>(reinterpret_cast<std::intptr_t>(closure))) {
      case ApiHost: return set_text(f.api_host, "api_host");
      case ApiPath: return set_text(f.api_path, "api_path");
      case HttpMethod: return set_text(f.http_method, "http_method");
      case StatusCode: {
        auto status = extract_status(value, "status_code");
        if (!status) return -1;
        f.status_code = *status;
        return 0;
      }
      case LatencyMs: {
        auto latency = pyapi::extract_f64(value, "latency_ms");
        if (!latency) return -1;
        f.latency_ms = *latency;
        return 0;
      }
      // Setting None (or any value given() rejects) clears the content type.
      case ContentType: return extract_optional_text(value, "content_type", f.content_type) ? 0 : -1;
    }
    return 0;
  });
}

// Packs a Field value into the void* closure that CPython passes back to get_field and set_field.
void* field(Field f) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(f)); }

PyGetSetDef g_getset[] = {
    {"api_host", get_field, set_field, DODIDOD_DOC_HttpContext_api_host, field(ApiHost)},
    {"api_path", get_field, set_field, DODIDOD_DOC_HttpContext_api_path, field(ApiPath)},
    {"http_method", get_field, set_field, DODIDOD_DOC_HttpContext_http_method, field(HttpMethod)},
    {"status_code", get_field, set_field, DODIDOD_DOC_HttpContext_status_code, field(StatusCode)},
    {"latency_ms", get_field, set_field, DODIDOD_DOC_HttpContext_latency_ms, field(LatencyMs)},
    {"content_type", get_field, set_field, DODIDOD_DOC_HttpContext_content_type, field(ContentType)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The docstring carries the text signature, showing content_type defaulting to None.
PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(http_context_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(http_context_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(http_context_repr)},
    {Py_tp_getset, g_getset},
    {Py_tp_doc,
     const_cast<char*>("HttpContext(api_host, api_path, http_method, status_code, latency_ms, content_type=None)\n--\n\n"
                       DODIDOD_DOC_HttpContext)},
    {0, nullptr},
};
PyType_Spec g_spec = {"dodidod_wrap.HttpContext", sizeof(HttpContextObject), 0, Py_TPFLAGS_DEFAULT, g_slots};
pyapi::TypeCell g_type(&g_spec);

}  // namespace

pyapi::TypeCell& http_context_type() { return g_type; }

}  // namespace dodidod::dodidod_wrap_lib
