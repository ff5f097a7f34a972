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
  // One pass, each position tried against the words that begin with its
  // byte: debug lines ask this of every value they show.
  const std::string_view text = folded;
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (std::string_view word : kCredentialWords)
      if (word[0] == text[at] && text.substr(at).starts_with(word)) return true;
  }
  return false;
}

}  // namespace dodidod::base_utils
