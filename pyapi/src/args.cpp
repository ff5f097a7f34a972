/*
 * Fills the per-parameter slot array that a Signature describes from a Python call's argument
 * tuple and keyword dict, and reproduces CPython's TypeError texts when the call does not fit.
 * Positional arguments take the leading slots first. Keywords are then matched to names, and a
 * slot that is already filled is refused. Finally the required slots that are still empty are
 * reported together in one message.
 */
#include "pyapi/args.hpp"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "pyapi/errors.hpp"

namespace dodidod::pyapi {
namespace {

// Joins the missing names as CPython does: one gives "'a'", two give "'a' and 'c'", and three give
// "'a', 'b', and 'c'".
std::string quoted_list(const Signature& sig, const std::vector<std::size_t>& missing) {
  fmt::memory_buffer text;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const char* separator = i == 0 ? "" : missing.size() == 2 ? " and " : i + 1 == missing.size() ? ", and " : ", ";
    fmt::format_to(std::back_inserter(text), "{}'{}'", separator, sig.names[missing[i]]);
  }
  return fmt::to_string(text);
}

}  // namespace

bool parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  // Every slot starts null so that unfilled parameters read as not given, and so that the keyword
  // loop can tell an already-filled slot.
  for (std::size_t i = 0; i < sig.count; ++i) out[i] = nullptr;
  Py_ssize_t positional = args != nullptr ? PyTuple_Size(args) : 0;
  // For example, with count 3 and required 1, passing 4 positional arguments gives "f() takes from
  // 1 to 3 positional arguments but 4 were given".
  if (static_cast<std::size_t>(positional) > sig.count) {
    std::string expected = sig.required == sig.count
                               ? fmt::format("{}", sig.count)
                               : fmt::format("from {} to {}", sig.required, sig.count);
    raise(PyExc_TypeError,
          fmt::format("{}() takes {} positional argument{} but {} {} given", sig.function, expected,
                      sig.count == 1 ? "" : "s", positional, positional == 1 ? "was" : "were"));
    return false;
  }
  // The tuple items are borrowed references and fill slots 0 to positional-1 in order.
  for (Py_ssize_t i = 0; i < positional; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // A key that is not a str, or one that fails to encode, gets the same message; PyErr_Clear
      // drops the encoding error so that only the TypeError remains.
      const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, nullptr) : nullptr;
      if (name == nullptr) {
        PyErr_Clear();
        raise(PyExc_TypeError, fmt::format("{}() keywords must be strings", sig.function));
        return false;
      }
      // A linear search over the names, where `index == sig.count` means no name matched.
      std::size_t index = sig.count;
      for (std::size_t i = 0; i < sig.count; ++i) {
        if (std::strcmp(sig.names[i], name) == 0) {
          index = i;
          break;
        }
      }
      if (index == sig.count) {
        raise(PyExc_TypeError,
              fmt::format("{}() got an unexpected keyword argument '{}'", sig.function, name));
        return false;
      }
      // Dict keys are unique, so a filled slot here means a positional argument already took this
      // parameter.
      if (out[index] != nullptr) {
        raise(PyExc_TypeError,
              fmt::format("{}() got multiple values for argument '{}'", sig.function, name));
        return false;
      }
      out[index] = value;
    }
  }

  // Only the first `required` slots are checked, and an explicit None counts as present here.
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.push_back(i);
  }
  if (!missing.empty()) {
    raise(PyExc_TypeError, fmt::format("{}() missing {} required positional argument{}: {}", sig.function,
                                       missing.size(), missing.size() == 1 ? "" : "s",
                                       quoted_list(sig, missing)));
    return false;
  }
  return true;
}

std::nullptr_t raise_argument_error(std::string_view name, std::string_view detail) {
  return raise(PyExc_TypeError, fmt::format("argument '{}': {}", name, detail));
}

}  // namespace dodidod::pyapi
