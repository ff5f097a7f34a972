#pragma once
// One rule for which names carry credentials, so every dump, header line,
// environment-override line and value line hides the same values. It errs on
// the side of hiding: over-masking a log line costs nothing, a leaked secret
// costs everything. It only decides what texts show, never what is sent.

#include <string_view>

namespace dodidod::base_utils {

// True when the name, lower-cased with "-" and "_" removed, contains auth,
// token, secret, pass, pwd, key, session, sid, cookie, sig, credential, jwt,
// dpop, bearer or private ("X-Forwarded-Authorization", "api_keys", "pwd",
// "X-Amz-Signature", "jsessionid").
bool is_credential_name(std::string_view name);

}  // namespace dodidod::base_utils
