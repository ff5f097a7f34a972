#include <gtest/gtest.h>

#include <string_view>

#include "base_utils/credential_names.hpp"

namespace dodidod::base_utils {
namespace {

TEST(CredentialNames, NamesEndingInACredentialWordInAnyCaseOrSpelling) {
  constexpr std::string_view credentials[] = {
      "Authorization", "X-Authorization", "X-Forwarded-Authorization", "Authentication", "X-Auth",
      "DPoP", "api_keys", "X-API-KEYS", "apiKeyValue", "private_key_pem", "passphrase", "pwd",
      "pass", "jwt", "sig", "X-Amz-Signature", "user_session", "X-Session-Id", "sessionid",
      "jsessionid", "Cookie", "Set-Cookie", "client_secret", "refresh_token", "Bearer",
      "aws_credentials", "S_I_D", "TO-KEN",
      // Read as words: the last one names a credential, maybe joined of
      // several or followed by how it is written.
      "access_token", "api_key", "apiKey", "APIKey", "db_password", "x-api-key", "accesstoken", "apikey",
      "sslpassword", "X-Hub-Signature-256", "password2", "secretKey", "X-CSRF-Token", "oauth", "api.key",
      "private_key_pem_b64", "cookies",
  };
  constexpr std::string_view others[] = {
      "name", "note", "host", "path", "content-type", "user", "id", "", "-_-", "status", "doc",
      // A credential word inside a word, or followed by a word of its own.
      "token_type", "keyboard_layout", "secretary", "passwordPolicy", "tokenizer", "monkey", "keyspace",
      "token_endpoint", "secret_rotation", "api_key_header", "authorization_mode", "tokens", "max_tokens",
      "password_min_length", "session_timeout", "turkey", "bypass", "possession", "said", "api_key_name",
      "passfile", "credentials.username",
  };
  for (auto name : credentials) EXPECT_TRUE(is_credential_name(name)) << name;
  for (auto name : others) EXPECT_FALSE(is_credential_name(name)) << name;
}

}  // namespace
}  // namespace dodidod::base_utils

namespace dodidod::base_utils {
namespace {

TEST(CredentialNames, ARawPieceOfABodyMentionsACredentialWordAnywhere) {
  // Names in a raw piece may be cut at any byte: any credential word inside
  // any word counts.
  for (std::string_view text : {R"(..."pass)", R"("x-api-key)", "monkey", "TOKENS", R"({"Authoriz)"})
    EXPECT_TRUE(mentions_credential_word(text)) << text;
  for (std::string_view text : {R"({"note": "ships on Tuesday")", "", "1234"})
    EXPECT_FALSE(mentions_credential_word(text)) << text;
}

}  // namespace
}  // namespace dodidod::base_utils
