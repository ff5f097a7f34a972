#pragma once
// Heap types built with PyType_FromSpec, each kept in a one-time cell for the
// life of the process.

#include <mutex>
#include <string_view>

#include "pyapi/python.hpp"

namespace dodidod::pyapi {

// A type object created on first demand (the interpreter lock is held) and
// never released. get() returns a borrowed reference, or null with the Python
// error set when creation fails.
class TypeCell {
 public:
  explicit constexpr TypeCell(PyType_Spec* type_spec, PyObject* (*bases)() = nullptr)
      : type_spec_(type_spec), bases_(bases) {}
  PyTypeObject* get();
  // For paths outside start-up: creation cannot fail there; if it does, print
  // the Python error and stop with "failed to create type object for {}".
  PyTypeObject* get_or_abort();

 private:
  PyType_Spec* type_spec_;
  PyObject* (*bases_)();
  PyObject* type_ = nullptr;
};

// tp_new for classes that Python cannot construct:
// TypeError "No constructor defined for {}".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace dodidod::pyapi
