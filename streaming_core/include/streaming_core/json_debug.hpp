#pragma once
// The structural debug notation of a JSON value as log lines and error texts
// show it: Null, Bool(true), Number(8), Number(8.5), String("x"),
// Array [Number(1)], Object {"k": Null}.

#include <string>

#include <nlohmann/json.hpp>

namespace dodidod::streaming_core {

std::string debug_json(const nlohmann::json& value);

}  // namespace dodidod::streaming_core
