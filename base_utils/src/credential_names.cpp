#include "base_utils/credential_names.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "base_utils/ascii.hpp"

namespace dodidod::base_utils {

namespace {

// Words that name a credential when a name ends in them.
constexpr std::string_view kCredentialWords[] = {
    "apikey", "apikeys", "auth", "authentication", "authorization", "bearer", "cookie", "cookies",
    "credential", "credentials", "creds", "dpop", "jsessionid", "jwt", "key", "keys",
    "pass", "passcode", "passphrase", "passwd", "password", "passwords", "phpsessid", "pwd",
    "secret", "secrets", "session", "sessionid", "sessid", "sid", "sig", "signature",
    "token", "otp", "privatekey", "secretkey",
};

// Endings that make a word joined of several a credential word
// ("accesstoken", "clientsecret", "sslpassword", "oauth"); none of them ends
// an ordinary word.
constexpr std::string_view kCredentialEndings[] = {
    "auth", "cookie", "cookies", "credential", "credentials", "passwd", "password", "passwords", "pwd",
    "secret", "secrets", "signature", "token", "apikey", "apikeys",
};

// "key" joined to a word before it is a credential only after these
// ("accesskey", "privatekey"); "monkey" and "turkey" are none.
constexpr std::string_view kKeyOwners[] = {
    "api", "access", "secret", "private", "master", "signing", "shared", "session",
    "encryption", "client", "app", "subscription", "auth", "hmac",
};

// "tokens" is most often a count ("max_tokens", "tokens_used"); after these
// words it is a list of credentials ("refresh_tokens").
constexpr std::string_view kTokensOwners[] = {
    "access", "refresh", "id", "api", "auth", "bearer", "session", "csrf", "xsrf", "oauth",
};

// Words after a credential word that only say how it is written.
constexpr std::string_view kQualifiers[] = {
    "id", "value", "val", "pem", "der", "b64", "base64", "hex", "raw", "data", "str",
    "string", "text", "plain", "plaintext", "cleartext", "enc", "encoded", "encrypted", "hash", "hashed",
};

template <std::size_t N>
bool listed(const std::string_view (&words)[N], std::string_view word) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

bool is_credential_word(std::string_view word) {
  if (listed(kCredentialWords, word)) return true;
  for (const std::string_view ending : kCredentialEndings)
    if (word.size() > ending.size() && word.ends_with(ending)) return true;
  for (const std::string_view key : {std::string_view("key"), std::string_view("keys")})
    if (word.ends_with(key) && listed(kKeyOwners, word.substr(0, word.size() - key.size()))) return true;
  return false;
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_lower(c) || is_upper(c) || is_digit(c) || static_cast<unsigned char>(c) >= 0x80; }

// The name's words, lower-cased; words of digits alone left out.
std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  const auto finish = [&] {
    if (!std::all_of(word.begin(), word.end(), is_digit)) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_word_char(c)) {
      finish();
      continue;
    }
    if (is_upper(c) && i > 0) {
      const char before = name[i - 1];
      const bool after_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      if (is_lower(before) || is_digit(before) || (is_upper(before) && after_lower)) finish();
    }
    word.push_back(ascii_lower(c));
  }
  finish();
  return words;
}

// Whether the words end in a credential word, maybe followed by qualifiers.
bool ends_in_credential(const std::vector<std::string>& words) {
  for (std::size_t skipped = 0; skipped <= 2 && skipped < words.size(); ++skipped) {
    const std::size_t at = words.size() - 1 - skipped;
    const std::string& word = words[at];
    // Digits at a word's end count a credential ("password2").
    if (is_credential_word(std::string_view(word).substr(0, word.find_last_not_of("0123456789") + 1))) return true;
    if (word == "tokens" && at > 0 && listed(kTokensOwners, words[at - 1])) return true;
    if (!listed(kQualifiers, word)) return false;
  }
  return false;
}

}  // namespace

bool is_credential_name(std::string_view name) {
  const std::vector<std::string> words = words_of(name);
  if (words.empty()) return false;
  if (ends_in_credential(words)) return true;
  if (words.size() == 1) return false;
  // Split where it should not be ("S_I_D", "TO-KEN", "DPoP"): read as one
  // word, which must be a credential word itself ("possession_id" joins to
  // no such word, though it ends like one).
  std::string joined;
  for (const std::string& word : words) joined += word;
  return listed(kCredentialWords, joined);
}

bool mentions_credential_word(std::string_view text) {
  static constexpr std::string_view kParts[] = {
      "auth", "token", "secret", "pass", "pwd", "key", "session", "sid",
      "cookie", "sig", "credential", "jwt", "dpop", "bearer", "private",
  };
  std::string folded;
  folded.reserve(text.size());
  for (const char c : text)
    if (c != '-' && c != '_') folded.push_back(ascii_lower(c));
  const std::string_view view = folded;
  for (std::size_t at = 0; at < view.size(); ++at)
    for (const std::string_view part : kParts)
      if (part[0] == view[at] && view.substr(at).starts_with(part)) return true;
  return false;
}

}  // namespace dodidod::base_utils
