#pragma once
// One rule for which names carry credentials, so every dump, header line,
// environment-override line, value line and the registry of known secrets
// read the same names alike. A name is read as words: what a value is
// called by its last word ("token_type" is a type, "api_key_header" names a
// header), never by a word it merely contains ("monkey", "tokenizer").

#include <string_view>

namespace dodidod::base_utils {

// True when the name's words (split at "_", "-", ".", blanks and every
// other sign, and where a lower-case letter or a digit meets a capital:
// "apiKey", "APIKey"; digits at a word's end dropped) end in a credential
// word: password, passwd, pwd, pass, passphrase, passcode, secret, token,
// key, auth, authorization, authentication, credential(s), creds, cookie,
// session, sid, jwt, dpop, bearer, signature, sig, otp and their plurals,
// but "tokens" only after a word that says whose ("refresh_tokens"; alone
// it is a count) ("access_token", "api_key", "apiKey",
// "client_secret", "db_password", "x-api-key", "Set-Cookie"). The last word
// may be joined of several ("accesstoken", "apikey", "jsessionid",
// "sslpassword"), and may be followed by up to two words that only say how
// it is written ("X-Session-Id", "private_key_pem", "apiKeyValue"). The name
// with its separators removed is read the same way ("S_I_D", "DPoP").
bool is_credential_name(std::string_view name);

// True when a text holds a credential word anywhere, inside other words
// too: for a raw piece of a body whose names may be cut at any byte, where
// hiding too much costs a log line and too little a secret.
bool mentions_credential_word(std::string_view text);

}  // namespace dodidod::base_utils
