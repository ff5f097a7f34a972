#pragma once
// The structural debug notation of a JSON value as log lines and error texts
// show it: Null, Bool(true), Number(8), Number(8.5), String("x"),
// Array [Number(1)], Object {"k": Null}.

#include <string>

#include <nlohmann/json.hpp>

namespace dodidod::streaming_core {

std::string debug_json(const nlohmann::json& value);

// The same notation with every string shown as its kind and byte length
// (String [2290 bytes]), for warnings and error texts, which never quote
// body content. Member names are shown.
std::string sized_debug_json(const nlohmann::json& value);

}  // namespace dodidod::streaming_core
