#pragma once
// Conversion between Python objects and JSON values. Both run with the
// interpreter lock held and keep no state. Nesting deeper than
// kMaxNestingDepth (which includes a container that holds itself) is an error
// that always reaches the caller, never a dropped member or a stack overflow.

#include <cstddef>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "pyapi/python.hpp"
#include "streaming_core/pipeline/json_pair_store.hpp"

namespace dodidod::dodidod_wrap_lib {

inline constexpr std::size_t kMaxNestingDepth = 512;

// Any Python object to a JSON value, or an error text; never leaves a Python
// error set. The object is only read.
std::expected<nlohmann::json, std::string> py_to_json(PyObject* object);

// A JSON value to a new Python object, or null with the Python error set.
PyObject* json_to_py(const nlohmann::json& value);

// Kept JSON pairs to a new dict in key order, or null with the Python error set.
PyObject* json_pairs_to_py(const streaming_core::pipeline::JsonPairStore& pairs);

}  // namespace dodidod::dodidod_wrap_lib
