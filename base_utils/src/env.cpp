/*
 * Looks up environment variables. env_lookup returns a default result for a missing variable and
 * marks a present one Set or NotUnicode by UTF-8 validity, keeping its bytes either way. env_var
 * wraps it as an optional.
 */
#include "base_utils/env.hpp"

#include <cstdlib>

namespace dodidod::base_utils {

EnvValue env_lookup(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return {};
  std::string value(raw);
  return {is_valid_utf8(value) ? EnvState::Set : EnvState::NotUnicode, std::move(value)};
}

std::optional<std::string> env_var(std::string_view name) {
  auto v = env_lookup(name);
  if (!v.is_set()) return std::nullopt;
  return std::move(v.value);
}

}  // namespace dodidod::base_utils
