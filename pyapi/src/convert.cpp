/*
 * Converts C++ values into new Python references wrapped in Object, and Python arguments back into
 * C++ values. A to_py call that fails returns an empty Object with the interpreter's error left
 * set. Each extractor checks the object's kind first and raises "argument '<name>': '<type>'
 * object cannot be converted to '<kind>'" when it does not fit. An interpreter error raised during
 * the conversion itself is raised again with the same parameter prefix through name_pending_error.
 */
#include "pyapi/convert.hpp"

#include <fmt/format.h>

#include "base_utils/utf8.hpp"
#include "pyapi/args.hpp"
#include "pyapi/errors.hpp"

namespace dodidod::pyapi {
namespace {

std::nullptr_t wrong_type(PyObject* object, std::string_view name, std::string_view expected) {
  std::string got;
  // When the type's name cannot be read, the message says "object" instead.
  if (!type_name(object, got)) got = "object";
  return raise_argument_error(name, fmt::format("'{}' object cannot be converted to '{}'", got, expected));
}

// Re-raises the pending error as "argument '<name>': <message>" of the same type.
void name_pending_error(std::string_view name) {
  // Fetching clears the indicator, so the error must be either restored or replaced before
  // returning.
  PyErrorState error = PyErrorState::fetch();
  if (error.empty()) return;
  // Unicode errors cannot be built from a message alone; they pass unchanged.
  if (PyObject_IsInstance(error.value(), PyExc_UnicodeError) == 1) {
    error.restore();
    return;
  }
  // For example, an OverflowError "int too big to convert" for parameter n becomes OverflowError
  // "argument 'n': int too big to convert"; PyObject_Type returns a new reference, which is
  // released once the new error is set.
  PyObject* type = PyObject_Type(error.value());
  raise(type, fmt::format("argument '{}': {}", name, error.message()));
  Py_XDECREF(type);
}

}  // namespace

Object to_py(std::string_view text) { return str(text); }

Object to_py_bytes(std::string_view bytes) {
  return Object::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

Object to_py_bool(bool value) { return Object::steal(PyBool_FromLong(value ? 1 : 0)); }
Object to_py(std::int64_t value) { return Object::steal(PyLong_FromLongLong(value)); }
Object to_py_unsigned(std::uint64_t value) { return Object::steal(PyLong_FromUnsignedLongLong(value)); }
Object to_py(double value) { return Object::steal(PyFloat_FromDouble(value)); }

Object to_py_list(const std::vector<std::string>& texts) {
  Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Object item = str(texts[i]);
    if (!item) return {};
    // PyList_SetItem steals the item's reference, hence release(); on an early return the partly
    // filled list is dropped with its Object.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

std::optional<std::string> extract_str(PyObject* object, std::string_view name) {
  if (!PyUnicode_Check(object)) return wrong_type(object, name, "PyString"), std::nullopt;
  Py_ssize_t size = 0;
  // This fails for a str holding a lone surrogate, with UnicodeEncodeError, which
  // name_pending_error passes on unchanged.
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return name_pending_error(name), std::nullopt;
  return std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::string> utf8_replacing(PyObject* text) {
  Py_ssize_t size = 0;
  // The fast path takes the interpreter's cached UTF-8; on failure the text is rebuilt one code
  // point at a time.
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();
  const Py_ssize_t length = PyUnicode_GetLength(text);
  if (length < 0) return std::nullopt;
  std::string out;
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(text, i);
    // A real code point is never `(Py_UCS4)-1`, so that value together with a pending error marks
    // a failed read.
    if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    base_utils::utf8_append(out, static_cast<char32_t>(c));
  }
  return out;
}

std::optional<std::string> extract_str_replacing(PyObject* object, std::string_view name) {
  if (!PyUnicode_Check(object)) return wrong_type(object, name, "PyString"), std::nullopt;
  return utf8_replacing(object);
}

std::optional<std::string> extract_bytes(PyObject* object, std::string_view name) {
  if (!PyBytes_Check(object)) return wrong_type(object, name, "PyBytes"), std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) != 0) return name_pending_error(name), std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<bool> extract_bool(PyObject* object, std::string_view name) {
  if (!PyBool_Check(object)) return wrong_type(object, name, "PyBool"), std::nullopt;
  // True and False are singletons, so an identity comparison decides the value.
  return object == Py_True;
}

std::optional<std::uint64_t> extract_u64(PyObject* object, std::string_view name) {
  // PyNumber_Index accepts int or __index__ and refuses float with a TypeError, which is then
  // named.
  Object index = Object::steal(PyNumber_Index(object));
  if (!index) return name_pending_error(name), std::nullopt;
  // -1 is also a valid-looking result, so only a pending error marks failure; negative or
  // oversized values raise OverflowError.
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return name_pending_error(name), std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

std::optional<std::int64_t> extract_i64(PyObject* object, std::string_view name) {
  Object index = Object::steal(PyNumber_Index(object));
  if (!index) return name_pending_error(name), std::nullopt;
  long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return name_pending_error(name), std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<double> extract_f64(PyObject* object, std::string_view name) {
  // Unlike the other extractors, there is no type check first: whatever PyFloat_AsDouble accepts
  // is taken, and -1.0 is ambiguous without PyErr_Occurred.
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return name_pending_error(name), std::nullopt;
  return value;
}

}  // namespace dodidod::pyapi
