#include "base_utils/credential_names.hpp"

#include <array>
#include <string>

#include "base_utils/ascii.hpp"

namespace dodidod::base_utils {

namespace {

constexpr std::array<std::string_view, 15> kCredentialWords = {
    "auth", "token", "secret", "pass", "pwd", "key", "session", "sid",
    "cookie", "sig", "credential", "jwt", "dpop", "bearer", "private",
};

}  // namespace

bool is_credential_name(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  for (char c : name) {
    if (c != '-' && c != '_') folded.push_back(ascii_lower(c));
  }
  for (std::string_view word : kCredentialWords) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace dodidod::base_utils
