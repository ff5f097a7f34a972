#pragma once
// Conversions between C++ values and Python objects. Extractors set a
// TypeError that names the parameter when the object has the wrong type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pyapi/object.hpp"

namespace dodidod::pyapi {

Object to_py(std::string_view text);  // str, UTF-8 (invalid bytes replaced)
Object to_py_bytes(std::string_view bytes);
Object to_py_bool(bool value);
Object to_py(std::int64_t value);
Object to_py_unsigned(std::uint64_t value);
Object to_py(double value);
Object to_py_list(const std::vector<std::string>& texts);

// str only; nothing with TypeError (or UnicodeEncodeError) set otherwise.
std::optional<std::string> extract_str(PyObject* object, std::string_view name);
// str only, each code point UTF-8 cannot hold (a lone surrogate) as U+FFFD;
// nothing with TypeError set otherwise.
std::optional<std::string> extract_str_replacing(PyObject* object, std::string_view name);
// The same for an object known to be a str; nothing with an error set only
// when the interpreter fails.
std::optional<std::string> utf8_replacing(PyObject* text);
// bytes only.
std::optional<std::string> extract_bytes(PyObject* object, std::string_view name);
// bool only.
std::optional<bool> extract_bool(PyObject* object, std::string_view name);
// int (or __index__) fitting the range; OverflowError when it does not.
std::optional<std::uint64_t> extract_u64(PyObject* object, std::string_view name);
std::optional<std::int64_t> extract_i64(PyObject* object, std::string_view name);
std::optional<double> extract_f64(PyObject* object, std::string_view name);

}  // namespace dodidod::pyapi
