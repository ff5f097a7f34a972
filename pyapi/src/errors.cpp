#include "pyapi/errors.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>

#include "base_utils/no_memory.hpp"
#include "base_utils/thread_start.hpp"
#include "base_utils/secret_scrubber.hpp"

namespace dodidod::pyapi {

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "dodidod_wrap.PanicException",
        "Raised when native code fails unexpectedly; not an Exception, so generic handlers "
        "do not swallow it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

std::nullptr_t raise(PyObject* type, std::string_view message) {
  // Exception texts quote settings and replies: they leave by the one door.
  Object text = str(base_utils::scrubbed(message));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

std::nullptr_t raise_panic(std::string_view message) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) {
    // Creating the type failed, memory having run out (its error is set):
    // the call fails with that, the process goes on.
    if (PyErr_Occurred() == nullptr) PyErr_NoMemory();
    return nullptr;
  }
  return raise(type, message);
}

PyErrorState PyErrorState::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErrorState state;
  if (type == nullptr) return state;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  state.type_ = Object::steal(type);
  state.value_ = Object::steal(value);
  state.traceback_ = Object::steal(traceback);
  return state;
}

void PyErrorState::restore() {
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

std::string PyErrorState::message() const {
  if (!value_) return {};
  Object text = Object::steal(PyObject_Str(value_.get()));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
      return std::string(utf8, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  std::string name;
  return type_name(value_.get(), name) ? name : std::string("<unprintable exception>");
}

void print_and_clear() {
  if (PyErr_Occurred()) PyErr_PrintEx(0);
}

std::string panic_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown native exception";
  }
}

std::nullptr_t raise_native(std::exception_ptr error) noexcept {
  // Told apart without rethrowing it, which needs memory of its own.
  if (error == base_utils::no_memory_error()) {
    PyErr_NoMemory();
    return nullptr;
  }
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return nullptr;
    } catch (const base_utils::ThreadStartError&) {
      // Exhaustion, not a fault of the code: the call fails, the process goes on.
      PyErr_SetString(PyExc_RuntimeError, "failed to spawn thread");
      return nullptr;
    } catch (...) {
    }
    return raise_panic(panic_message(error));
  } catch (...) {
    // Even the message could not be had: memory ran out on the way.
    PyErr_NoMemory();
    return nullptr;
  }
}

}  // namespace dodidod::pyapi
