#pragma once
// The debug notations the system prints in its log lines and error texts:
// Some(64) / None, quoted escaped strings, floats with a fractional part,
// durations such as 1.5ms.

#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace dodidod::base_utils {

// "abc" with backslash escapes for quote, backslash and control characters.
std::string debug_str(std::string_view text);

// Shortest round-trip digits; integral values keep ".0"; exponent form outside
// [1e-4, 1e16), e.g. 1e16, 1.5e-5; NaN, inf, -inf.
std::string debug_float(double value);

// 1.5s, 2ms, 250µs, 17ns: the largest unit that keeps an integral part.
std::string debug_duration(std::chrono::nanoseconds value);

inline std::string debug_value(bool value) { return value ? "true" : "false"; }
inline std::string debug_value(std::string_view value) { return debug_str(value); }
inline std::string debug_value(const std::string& value) { return debug_str(value); }
inline std::string debug_value(const char* value) { return debug_str(value); }
inline std::string debug_value(double value) { return debug_float(value); }
inline std::string debug_value(float value) { return debug_float(static_cast<double>(value)); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string debug_value(T value) {
  return fmt::format("{}", value);
}

template <typename T>
std::string debug_value(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += debug_value(values[i]);
  }
  return out + "]";
}

template <typename T>
std::string debug_value(const std::optional<T>& value) {
  if (!value) return "None";
  return "Some(" + debug_value(*value) + ")";
}

}  // namespace dodidod::base_utils
