#pragma once
// Credentials that travel in URLs never reach a log line or an error text:
// the user information ("scheme://user:password@host") and the values of a
// query or fragment ("?token=..."). The log facade and the Python boundary
// pass every text through mask_url_secrets.

#include <string>
#include <string_view>

namespace dodidod::base_utils {

inline constexpr std::string_view kMaskedUrlPart = "****";

// The values of a query or fragment text ("a=1&token=x" or "?a=1#b=2")
// written as "****", names kept ("a=****&token=****"); an item without "="
// is a value on its own and is masked whole. Empty values stay empty.
std::string mask_query_values(std::string_view query);

// Every URL in the text ("scheme://..."), wherever it stands, with its user
// information written as "****" ("http://****@host") and its query and
// fragment values masked as above. A text without "://" comes back unchanged.
std::string mask_url_secrets(std::string_view text);

// The same in place; cheap when the text holds no "://".
void mask_url_secrets_in_place(std::string& text);

}  // namespace dodidod::base_utils
