#pragma once
// Argument parsing by position or keyword, with CPython's own TypeError texts
// naming the function and the parameter.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "pyapi/python.hpp"

namespace dodidod::pyapi {

struct Signature {
  const char* function;
  const char* const* names;  // parameter names in order
  std::size_t count;
  std::size_t required;      // the first `required` parameters have no default
};

// Fills out[0..count) with borrowed references (null where not given) from a
// METH_VARARGS | METH_KEYWORDS call. Returns false with TypeError set.
bool parse_args(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out);

// TypeError "argument '<name>': <detail>", for a value of the wrong type.
std::nullptr_t raise_argument_error(std::string_view name, std::string_view detail);

// A value counts as given when present and not None.
inline bool given(PyObject* value) { return value != nullptr && value != Py_None; }

}  // namespace dodidod::pyapi
