#pragma once
// Python exceptions at the boundary. C++ exceptions are programming errors:
// one that reaches a boundary becomes the panic exception, a BaseException
// subclass that ordinary `except Exception` does not swallow.

#include <cxxabi.h>

#include <exception>
#include <string>
#include <string_view>

#include "base_utils/no_memory.hpp"
#include "base_utils/thread_start.hpp"
#include "pyapi/gil.hpp"
#include "pyapi/object.hpp"
#include "pyapi/python.hpp"

namespace dodidod::pyapi {

// The panic exception type (created on first use; the interpreter lock is held).
PyObject* panic_exception_type();

// Set a Python exception of the given type with a UTF-8 message; returns null
// so callers can `return raise(...)`.
std::nullptr_t raise(PyObject* type, std::string_view message);
std::nullptr_t raise_panic(std::string_view message);

// A Python exception taken out of the interpreter's error indicator, normalised.
class PyErrorState {
 public:
  PyErrorState() = default;
  // Fetches (and clears) the current error; empty when none is set.
  static PyErrorState fetch();
  bool empty() const { return !type_; }
  // Puts the error back as the current one.
  void restore();
  // str() of the exception value, or the type name when that fails.
  std::string message() const;
  // The exception instance (owned by this state).
  PyObject* value() const { return value_.get(); }

 private:
  Object type_, value_, traceback_;
};

// Prints the current error through the interpreter's error printing and clears it.
void print_and_clear();

// The text of a caught C++ exception.
std::string panic_message(std::exception_ptr error);

// Sets the Python exception for a C++ exception that reached a boundary:
// MemoryError for std::bad_alloc, else the panic exception with its text.
// Never throws, whatever memory is left. Returns null.
std::nullptr_t raise_native(std::exception_ptr error) noexcept;

// Runs a boundary body; a C++ exception leaving it becomes a Python one
// (raise_native) and the call answers `failed`. A thread-cancellation unwind
// is passed on untouched.
template <typename R, typename F>
R guarded(F&& body, R failed) noexcept(false) {
  // A thread of Python's may not have the C++ runtime's exception state yet,
  // and making it on the first throw would end the process if memory is out.
  if (!base_utils::ready_thread_storage()) {
    PyErr_NoMemory();
    return failed;
  }
  HeldScope held;
  try {
    return std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    raise_native(base_utils::kept_current_exception());
    return failed;
  }
}

// Every function Python calls runs its body through this.
template <typename F>
PyObject* boundary(F&& body) noexcept(false) {
  return guarded<PyObject*>(std::forward<F>(body), nullptr);
}

// As boundary, for slots that answer with a status (-1: a Python error is set).
template <typename F>
int boundary_status(F&& body) noexcept(false) {
  return guarded<int>(std::forward<F>(body), -1);
}

}  // namespace dodidod::pyapi
