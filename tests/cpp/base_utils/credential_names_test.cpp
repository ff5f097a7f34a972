#include <gtest/gtest.h>

#include <string_view>

#include "base_utils/credential_names.hpp"

namespace dodidod::base_utils {
namespace {

TEST(CredentialNames, NamesHoldingACredentialWordInAnyCaseOrSpelling) {
  constexpr std::string_view credentials[] = {
      "Authorization", "X-Authorization", "X-Forwarded-Authorization", "Authentication", "X-Auth",
      "DPoP", "api_keys", "X-API-KEYS", "apiKeyValue", "private_key_pem", "passphrase", "pwd",
      "pass", "jwt", "sig", "X-Amz-Signature", "user_session", "X-Session-Id", "sessionid",
      "jsessionid", "Cookie", "Set-Cookie", "client_secret", "refresh_token", "Bearer",
      "aws_credentials", "S_I_D", "TO-KEN",
  };
  constexpr std::string_view others[] = {
      "name", "note", "host", "path", "content-type", "user", "id", "", "-_-", "status", "doc",
  };
  for (auto name : credentials) EXPECT_TRUE(is_credential_name(name)) << name;
  for (auto name : others) EXPECT_FALSE(is_credential_name(name)) << name;
}

}  // namespace
}  // namespace dodidod::base_utils
