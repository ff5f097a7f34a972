/*
 * Converts between Python objects and nlohmann JSON values in both directions. Python to JSON goes
 * through Converter, which tries its steps in a fixed order: None, bool, 64-bit integer, finite
 * float, str, bytes, dict, tuple, list, set, then other iterable sequences. A depth counter is
 * shared across the recursion. A depth error passes up through every container, while inside
 * dicts, tuples, lists and sets any other failure only drops that member. JSON to Python builds
 * new objects recursively under the same depth limit, and json_pairs_to_py turns a flat
 * path-to-value store into a dict.
 */
#include "dodidod_wrap_lib/py_json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>

#include "base_utils/env.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/object.hpp"

namespace dodidod::dodidod_wrap_lib {
namespace {

using pyapi::Object;
using json = nlohmann::json;

// depth marks the one error that member() does not swallow, so a value nested too deeply fails the
// whole conversion rather than vanishing from its container.
struct ConvError {
  std::string text;
  bool depth = false;  // too deep: passed up through every container
};
using Result = std::expected<json, ConvError>;

std::string depth_text() { return fmt::format("Maximum nesting depth of {} exceeded", kMaxNestingDepth); }

// Copies the UTF-8 form of a str. When it cannot be encoded, for example a str holding lone
// surrogates, the error is cleared and nullopt tells the caller to try another step.
std::optional<std::string> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::string type_name_or(PyObject* object, const char* fallback) {
  std::string name;
  return pyapi::type_name(object, name) ? name : std::string(fallback);
}

// Step 2: bool, or a numpy boolean scalar whose __bool__ gives a bool.
std::optional<bool> as_bool(PyObject* object) {
  // Python's bool is a subclass of int, so this step must run before as_integer, or True would
  // come out as the number 1.
  if (PyBool_Check(object)) return object == Py_True;
  // Only a type whose __module__ is the str numpy and whose name is bool_ or bool is asked for
  // __bool__. Any other object gives nullopt with no error left set.
  Object type = Object::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  Object module = pyapi::getattr(type.get(), "__module__");
  if (!module) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string name;
  auto module_name = PyUnicode_Check(module.get()) ? utf8_of(module.get()) : std::nullopt;
  if (!module_name || *module_name != "numpy" || !pyapi::type_name(object, name) ||
      (name != "bool_" && name != "bool")) {
    return std::nullopt;
  }
  Object value = pyapi::call_method(object, "__bool__", {});
  if (!value) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyBool_Check(value.get())) return std::nullopt;
  return value.get() == Py_True;
}

// Steps 3 and 4: an int, or an __index__ result, that fits 64 bits.
std::optional<json> as_integer(PyObject* object) {
  // Ints and their subclasses are used directly; anything else is asked for __index__. A float
  // such as 2.0 has no __index__, so it fails here with the TypeError cleared and goes on to the
  // float step.
  Object index = PyLong_Check(object) ? Object::borrow(object) : Object::steal(PyNumber_Index(object));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  long long signed_value = PyLong_AsLongLong(index.get());
  // A result of -1 with an error pending means overflow. Non-negative values are stored as
  // unsigned and negative ones as signed: 5 gives number_unsigned and -5 gives number_integer.
  if (!(signed_value == -1 && PyErr_Occurred())) {
    if (signed_value >= 0) return json(static_cast<std::uint64_t>(signed_value));
    return json(static_cast<std::int64_t>(signed_value));
  }
  PyErr_Clear();
  // A value above 2^63-1 may still fit unsigned, such as 2^64-1. Beyond that, nullopt lets the
  // float step try it.
  unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(index.get());
  if (unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return json(static_cast<std::uint64_t>(unsigned_value));
}

// Two lowercase hex digits per byte, high nibble first: the byte 0xA5 gives "a5".
std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

// Text for a key in an error message: its repr when that works and encodes, otherwise a
// placeholder that names its type.
std::string key_repr(PyObject* key) {
  Object text = Object::steal(PyObject_Repr(key));
  if (text) {
    if (auto utf8 = utf8_of(text.get())) return *utf8;
  } else {
    PyErr_Clear();
  }
  std::string name;
  if (pyapi::type_name(key, name)) return fmt::format("<unprintable {} object>", name);
  return "<unprintable object>";
}

// Holds the recursion depth for one conversion; depth_ only rises and falls around each value, so
// one instance serves one top-level call.
class Converter {
 public:
  Result convert(PyObject* object) {
    // The check runs before the increment. Were the limit 3, [[[1]]] would convert the three lists
    // at depths 0, 1 and 2 and fail at the 1, which is at depth 3.
    if (depth_ >= kMaxNestingDepth) return std::unexpected(ConvError{depth_text(), true});
    ++depth_;
    Result result = convert_value(object);
    --depth_;
    return result;
  }

 private:
  // A member of a dict, tuple, list or set: null and failures are left out,
  // only a depth error passes up.
  std::expected<std::optional<json>, ConvError> member(PyObject* object) {
    Result result = convert(object);
    if (!result) {
      if (result.error().depth) return std::unexpected(result.error());
      return std::optional<json>();
    }
    if (result->is_null()) return std::optional<json>();
    return std::optional<json>(std::move(*result));
  }

  Result convert_value(PyObject* object) {
    if (object == Py_None) return json(nullptr);
    if (auto boolean = as_bool(object)) return json(*boolean);
    if (auto integer = as_integer(object)) return std::move(*integer);

    // Covers Python floats and any object with __float__. A result of -1.0 with an error pending
    // means there is no float form, so the error is cleared and later steps run. NaN and
    // infinities are refused because JSON has no form for them.
    double number = PyFloat_AsDouble(object);
    if (number == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
    } else if (std::isnan(number)) {
      return std::unexpected(ConvError{"Invalid float value: NaN"});
    } else if (std::isinf(number)) {
      return std::unexpected(ConvError{number > 0 ? "Invalid float value: inf" : "Invalid float value: -inf"});
    } else {
      return json(number);
    }

    if (PyUnicode_Check(object)) {
      if (auto text = utf8_of(object)) return json(std::move(*text));
      return unsupported(object);
    }
    // Bytes that are valid UTF-8 become that text; others become hex, so b'\xff\x00' gives "ff00".
    if (PyBytes_Check(object)) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(object, &data, &size) != 0) {
        PyErr_Clear();
        return unsupported(object);
      }
      std::string_view bytes(data, static_cast<std::size_t>(size));
      if (base_utils::is_valid_utf8(bytes)) return json(std::string(bytes));
      return json(hex_of(bytes));
    }
    if (PyDict_Check(object)) return convert_dict(object);
    if (PyTuple_Check(object)) {
      return convert_indexed(object, PyTuple_Size(object), [](PyObject* tuple, Py_ssize_t i) {
        return i < PyTuple_Size(tuple) ? PyTuple_GetItem(tuple, i) : nullptr;
      });
    }
    if (PyList_Check(object)) {
      // The list may shrink while its members are converted.
      return convert_indexed(object, PyList_Size(object), [](PyObject* list, Py_ssize_t i) {
        return i < PyList_Size(list) ? PyList_GetItem(list, i) : nullptr;
      });
    }
    if (PySet_Check(object)) return convert_set(object);
    // Any other object passing PySequence_Check is iterated. If it cannot be iterated, this step
    // yields nothing and the object is reported as unsupported.
    if (PySequence_Check(object)) {
      if (auto sequence = convert_sequence(object)) return std::move(*sequence);
    }
    return unsupported(object);
  }

  // A tuple or list: members that fail or give null are left out; the walk
  // stops at `count` or at the first index the container no longer has.
  template <typename ItemAt>
  Result convert_indexed(PyObject* container, Py_ssize_t count, ItemAt item_at) {
    json array = json::array();
    for (Py_ssize_t i = 0; i < count; ++i) {
      // Object::borrow holds its own reference, so the item stays alive even if converting it
      // removes it from the container.
      Object item = Object::borrow(item_at(container, i));
      if (!item) {
        PyErr_Clear();
        break;
      }
      auto kept = member(item.get());
      if (!kept) return std::unexpected(kept.error());
      if (*kept) array.push_back(std::move(**kept));
    }
    return array;
  }

  Result convert_dict(PyObject* dict) {
    json result = json::object();
    Py_ssize_t position = 0;
    PyObject* raw_key = nullptr;
    PyObject* raw_value = nullptr;
    while (PyDict_Next(dict, &position, &raw_key, &raw_value)) {
      // Converting a value may run Python code that changes the dict.
      Object key = Object::borrow(raw_key);
      Object value = Object::borrow(raw_value);
      std::optional<std::string> text = PyUnicode_Check(key.get()) ? utf8_of(key.get()) : std::nullopt;
      // Keys must be str. Any other key, or a str that does not encode, fails the whole conversion
      // with the key's repr: {1: 'a'} gives "Dictionary key is not a string: 1".
      if (!text) {
        return std::unexpected(ConvError{fmt::format("Dictionary key is not a string: {}", key_repr(key.get()))});
      }
      auto kept = member(value.get());
      if (!kept) return std::unexpected(kept.error());
      if (*kept) result[*text] = std::move(**kept);
    }
    return result;
  }

  // The set is walked with an iterator, in Python's set order. An error raised by the iterator
  // ends the conversion with that error's message.
  Result convert_set(PyObject* set) {
    json array = json::array();
    Object iterator = Object::steal(PyObject_GetIter(set));
    if (!iterator) return walk_failed();
    while (Object item = Object::steal(PyIter_Next(iterator.get()))) {
      auto kept = member(item.get());
      if (!kept) return std::unexpected(kept.error());
      if (*kept) array.push_back(std::move(**kept));
    }
    if (PyErr_Occurred()) return walk_failed();
    return array;
  }

  // Step 12; nothing when the object cannot be iterated (step 13 follows).
  std::optional<Result> convert_sequence(PyObject* sequence) {
    // Unlike tuples and lists, a null member is kept here, and any member failure, not only a
    // depth error, fails the whole conversion.
    json array = json::array();
    // The size is only a hint for reserving space; a sequence without __len__ still converts.
    Py_ssize_t hint = PySequence_Size(sequence);
    if (hint < 0) {
      PyErr_Clear();
    } else {
      array.get_ref<json::array_t&>().reserve(static_cast<std::size_t>(hint));
    }
    Object iterator = Object::steal(PyObject_GetIter(sequence));
    if (!iterator) {
      PyErr_Clear();
      return std::nullopt;
    }
    while (Object item = Object::steal(PyIter_Next(iterator.get()))) {
      Result converted = convert(item.get());
      if (!converted) return Result(std::unexpected(converted.error()));
      array.push_back(std::move(*converted));
    }
    // An error from the iterator drops the partial result, and the object is then reported as
    // unsupported.
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return Result(std::move(array));
  }

  // A collection that changed while it was walked: the Python error's text.
  Result walk_failed() {
    pyapi::PyErrorState error = pyapi::PyErrorState::fetch();
    return std::unexpected(ConvError{error.message()});
  }

  Result unsupported(PyObject* object) {
    // Type names matching the listed patterns, which include function, module and method, give
    // null instead of an error. A containing dict, tuple, list or set then drops that null, and at
    // top level it is the result. Every other type fails with the object's address and type name.
    std::string name = type_name_or(object, "Unknown");
    if (name.find("boto3") != std::string::npos || name.find("ServiceResource") != std::string::npos ||
        name.find("Client") != std::string::npos || name == "function" || name == "module" || name == "method") {
      return json(nullptr);
    }
    return std::unexpected(ConvError{fmt::format("Unsupported Python type: Py({:#x}), type name: {}",
                                                 reinterpret_cast<std::uintptr_t>(object), name)});
  }

  std::size_t depth_ = 0;
};

// ---- JSON to Python ------------------------------------------------------------

PyObject* to_python(const json& value, std::size_t depth) {
  // Returns a new reference, or nullptr with a Python error set. depth starts at 0 from json_to_py
  // and grows by one per array or object level, matching the limit used in the other direction.
  if (depth >= kMaxNestingDepth) return pyapi::raise(PyExc_ValueError, depth_text());
  switch (value.type()) {
    case json::value_t::null: Py_RETURN_NONE;
    case json::value_t::boolean: return PyBool_FromLong(value.get<bool>() ? 1 : 0);
    case json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
    case json::value_t::number_integer: return PyLong_FromLongLong(value.get<std::int64_t>());
    case json::value_t::number_float: return PyFloat_FromDouble(value.get<double>());
    case json::value_t::string: {
      const auto& text = value.get_ref<const json::string_t&>();
      return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
    case json::value_t::array: {
      Object list = Object::steal(PyList_New(0));
      if (!list) return nullptr;
      for (const auto& element : value) {
        Object item = Object::steal(to_python(element, depth + 1));
        // On any failure the partly built list is dropped with its Object, and nullptr carries the
        // error up.
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
      }
      return list.release();
    }
    case json::value_t::object: {
      Object dict = Object::steal(PyDict_New());
      if (!dict) return nullptr;
      // Object keys in nlohmann JSON are always text, so each key becomes a str.
      for (const auto& [key, member] : value.items()) {
        Object item = Object::steal(to_python(member, depth + 1));
        if (!item) return nullptr;
        Object py_key = Object::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        if (!py_key || PyDict_SetItem(dict.get(), py_key.get(), item.get()) != 0) return nullptr;
      }
      return dict.release();
    }
    case json::value_t::binary:
    case json::value_t::discarded: break;
  }
  return pyapi::raise(PyExc_TypeError, "JSON value has no Python form");
}

}  // namespace

// Runs a fresh Converter, then clears any Python error still pending so the caller sees only the
// returned text. The depth flag is dropped, leaving just the message.
std::expected<json, std::string> py_to_json(PyObject* object) {
  Converter converter;
  Result result = converter.convert(object);
  if (PyErr_Occurred()) PyErr_Clear();
  if (!result) return std::unexpected(std::move(result.error().text));
  return std::move(*result);
}

PyObject* json_to_py(const json& value) { return to_python(value, 0); }

// Builds a dict keyed by each pair's path, in the store's key order, with each value converted
// according to its kind. If two indices share a path, the later one wins. Any failed build or
// insert drops the dict and returns nullptr.
PyObject* json_pairs_to_py(const streaming_core::pipeline::JsonPairStore& pairs) {
  using Kind = streaming_core::pipeline::JsonPairStore::Kind;
  const auto text = [](std::string_view t) {
    return Object::steal(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
  };
  Object dict = Object::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const std::size_t i : pairs.key_order()) {
    const auto value = pairs.value(i);
    Object item;
    switch (value.kind) {
      case Kind::Null: item = Object::borrow(Py_None); break;
      case Kind::Boolean: item = Object::borrow(value.boolean ? Py_True : Py_False); break;
      case Kind::Integer: item = Object::steal(PyLong_FromLongLong(value.integer)); break;
      case Kind::Float: item = Object::steal(PyFloat_FromDouble(value.number)); break;
      case Kind::Text: item = text(value.text); break;
    }
    Object key = text(pairs.path(i));
    if (!item || !key || PyDict_SetItem(dict.get(), key.get(), item.get()) != 0) return nullptr;
  }
  return dict.release();
}

}  // namespace dodidod::dodidod_wrap_lib
