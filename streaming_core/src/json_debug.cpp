/*
 * Renders a JSON value as nested debug text tagged by type. debug_json shows string contents,
 * while sized_debug_json shows only their byte counts.
 */
#include "streaming_core/json_debug.hpp"

#include <fmt/format.h>

#include "base_utils/debug_fmt.hpp"

namespace dodidod::streaming_core {

namespace {

// Values come from outside documents; deeper nesting is elided, not recursed.
constexpr int kMaxDepth = 64;

void append(std::string& out, const nlohmann::json& value, int depth, bool texts) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    // A discarded value prints like null.
    case Type::discarded:
      out += "Null";
      return;
    case Type::boolean:
      out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
      return;
    case Type::number_integer:
      out += fmt::format("Number({})", value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      out += fmt::format("Number({})", value.get<std::uint64_t>());
      return;
    case Type::number_float:
      out += "Number(" + base_utils::debug_float(value.get<double>()) + ")";
      return;
    case Type::string:
      if (texts) {
        out += "String(" + base_utils::debug_str(value.get_ref<const std::string&>()) + ")";
      } else {
        // The size is the byte length of the stored text, not a count of characters.
        out += fmt::format("String [{} bytes]", value.get_ref<const std::string&>().size());
      }
      return;
    case Type::binary:
      out += "Binary";
      return;
    case Type::array:
    case Type::object:
      break;
  }
  const bool is_array = value.is_array();
  out += is_array ? "Array [" : "Object {";
  // The root has depth 0, so a container nested 64 levels below it prints as "Array [...]" or
  // "Object {...}" with its contents dropped.
  if (depth >= kMaxDepth) {
    out += "...";
  } else {
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // Object keys are shown in full even in the sized form; only string values are reduced to
      // their size.
      if (!is_array) out += base_utils::debug_str(it.key()) + ": ";
      append(out, *it, depth + 1, texts);
    }
  }
  out += is_array ? "]" : "}";
}

}  // namespace

std::string debug_json(const nlohmann::json& value) {
  std::string out;
  append(out, value, 0, true);
  return out;
}

std::string sized_debug_json(const nlohmann::json& value) {
  std::string out;
  append(out, value, 0, false);
  return out;
}

}  // namespace dodidod::streaming_core
