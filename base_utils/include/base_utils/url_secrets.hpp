#pragma once
// Credentials that travel in URLs never reach a log line or an error text:
// the user information ("scheme://user:password@host", the scheme in any
// letter case), the values of a query or fragment ("?token=..."), of matrix
// parameters (";jsessionid=...") and of a query that travels percent-encoded
// in a name ("x.csv%3Fsig=..."). Every text passes mask_url_secrets at the
// one door (secret_scrubber.hpp); every text that shows a host, an endpoint,
// a path or a file name passes it through mask_host_secrets or
// mask_path_secrets. Each reads a text once: cheap when it holds no "://".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dodidod::base_utils {

inline constexpr std::string_view kMaskedUrlPart = "****";

// Which values of a query, fragment or matrix parameters a masker writes as
// "****": all of them (texts the module writes), or those of credential
// names only (base_utils::is_credential_name: "token", "sig", "api_key"), for
// a text that shows a caller's own value back to it.
enum class QueryValues { All, Credentials };

// The values of a query or fragment text ("a=1&token=x" or "?a=1#b=2")
// written as "****", names kept ("a=****&token=****"); an item without "="
// is a value on its own and is masked whole. Empty values stay empty.
// Separators and "=" may be percent-encoded ("sig%3Dx%26n%3D2").
std::string mask_query_values(std::string_view query);

// Every URL in the text ("scheme://..."), wherever it stands, with its user
// information written as "****" ("http://****@host") and its query, fragment
// and matrix parameter values masked as above, also where the query is
// percent-encoded in its path. A text without "://" comes back unchanged.
// User information is everything before the last "@" of the authority, raw
// "#", "/", "?" or blanks of a password included ("http://bob:p/w#x@h" shows
// as "http://****@h"); in running text a URL ends at a blank or a quote.
std::string mask_url_secrets(std::string_view text);

// The same in place; cheap when the text holds no "://".
void mask_url_secrets_in_place(std::string& text);

// Running text shows a URL by its "://"; the hosts and paths of observed
// traffic often come without a scheme, so the texts that show such a field
// mask it with one of these (and nothing else, so "mail a@b.example" in a
// message stays as it is).

// A host, alone or followed by its path ("user:pw@h.example",
// "user@h.example:8443/v1?x=1"), or a URL: user information written as
// "****" ("****@h.example") and query, fragment and matrix parameter values
// masked. Settings that name endpoints, URIs or files are shown with it.
// A keyword connection string ("host=db password=p@ss") is read by its own
// grammar instead: its credential keywords' values masked (keyword_dsn.hpp).
std::string mask_host_secrets(std::string_view host, QueryValues values = QueryValues::All);

// A path or a URL reference ("reports/x.csv?sig=abc", "/a?x=1#f",
// "x.csv;jsessionid=s", "x.csv%3Fsig=abc", "//user:pw@h/x",
// "https://user:pw@h/"): query, fragment and matrix parameter values masked,
// and user information where an authority follows "//". A path has none, so
// the "@" of "alice@corp/x" is left alone.
std::string mask_path_secrets(std::string_view path, QueryValues values = QueryValues::All);

// The pieces of `given` that its masked form `shown` writes as "****", in
// order ("u:p@h/a?t=x" shown as "****@h/a?t=****" gives "u:p" and "x").
// Where `shown` cannot be placed on `given`, the whole of `given` is hidden.
std::vector<std::string> hidden_pieces(std::string_view given, std::string_view shown);
// The same as [begin, end) of `given`.
std::vector<std::pair<std::size_t, std::size_t>> hidden_spans(std::string_view given, std::string_view shown);

}  // namespace dodidod::base_utils
