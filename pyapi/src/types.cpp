/*
 * Builds Python type objects from their specs on first request and caches them; get_or_abort ends
 * the process when a type cannot be made, and no_constructor raises TypeError for types that
 * refuse construction.
 */
#include "pyapi/types.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "pyapi/errors.hpp"
#include "pyapi/object.hpp"

namespace dodidod::pyapi {

PyTypeObject* TypeCell::get() {
  if (type_ == nullptr) {
    PyObject* bases = bases_ != nullptr ? bases_() : nullptr;
    // A bases function that yields null fails the call before any type is made; type_ stays null,
    // so a later call tries again.
    if (bases_ != nullptr && bases == nullptr) return nullptr;
    type_ = PyType_FromSpecWithBases(type_spec_, bases);
    Py_XDECREF(bases);
  }
  return reinterpret_cast<PyTypeObject*>(type_);
}

PyTypeObject* TypeCell::get_or_abort() {
  PyTypeObject* type = get();
  if (type == nullptr) {
    print_and_clear();
    std::string name = type_spec_->name;
    auto dot = name.rfind('.');
    // "pkg.mod.Name" prints as "Name".
    if (dot != std::string::npos) name = name.substr(dot + 1);
    std::fprintf(stderr, "failed to create type object for %s\n", name.c_str());
    std::abort();
  }
  return type;
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  Object name = Object::steal(PyType_GetName(type));
  std::string text = "?";
  if (name) {
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr)) text = utf8;
  }
  // Drops any error from reading the name, so only the TypeError below is left set.
  PyErr_Clear();
  return raise(PyExc_TypeError, fmt::format("No constructor defined for {}", text));
}

}  // namespace dodidod::pyapi
