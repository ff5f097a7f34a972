#pragma once
// Environment lookups that tell an unset variable, an empty one and one whose
// value is not valid UTF-8 apart.

#include <optional>
#include <string>
#include <string_view>

namespace dodidod::base_utils {

enum class EnvState { Unset, NotUnicode, Set };

struct EnvValue {
  EnvState state = EnvState::Unset;
  std::string value;  // the raw bytes when Set or NotUnicode

  bool is_set() const { return state == EnvState::Set; }
  bool is_empty() const { return state == EnvState::Set && value.empty(); }
};

EnvValue env_lookup(std::string_view name);

// The value when set and valid UTF-8 (empty included), else nothing.
std::optional<std::string> env_var(std::string_view name);

bool is_valid_utf8(std::string_view bytes);

}  // namespace dodidod::base_utils
