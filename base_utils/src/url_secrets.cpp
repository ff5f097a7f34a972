#include "base_utils/url_secrets.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "base_utils/ascii.hpp"
#include "base_utils/credential_names.hpp"
#include "base_utils/keyword_dsn.hpp"

namespace dodidod::base_utils {
namespace {

// Where a URL ends in running text: white space, or the quote or bracket
// that a log line or a JSON text puts around it.
bool ends_url(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\f': case '\v':
    case '"': case '\'': case '`': case '<': case '>':
      return true;
    default:
      return false;
  }
}

// Where an authority ends: the start of a path, query or fragment (a
// backslash counts as a slash in web URLs), or the end of the URL.
bool ends_authority(char c) { return c == '/' || c == '\\' || c == '?' || c == '#' || ends_url(c); }

// The length of a percent-encoded byte at `i` when it is one of `bytes`
// (upper-case hex pairs, "3F" for "?"), else 0.
std::size_t encoded_at(std::string_view text, std::size_t i, std::initializer_list<std::string_view> bytes) {
  if (text[i] != '%' || i + 2 >= text.size()) return 0;
  for (const std::string_view byte : bytes)
    if (text[i + 1] == byte[0] && ascii_lower(text[i + 2]) == ascii_lower(byte[1])) return 3;
  return 0;
}

// An item separator of a query ("&", ";", "#", "?"), raw or percent-encoded:
// a query that travels encoded inside a name splits there too. Its length, 0
// for none.
std::size_t query_separator_at(std::string_view query, std::size_t i) {
  const char c = query[i];
  if (c == '&' || c == ';' || c == '#' || c == '?') return 1;
  return c == '%' ? encoded_at(query, i, {"26", "3B", "23", "3F"}) : 0;
}

// The end of the name of a query item: its "=", raw or encoded, whose
// length goes to `equals_size`.
std::size_t item_name_end(std::string_view item, std::size_t& equals_size) {
  for (std::size_t i = 0; i < item.size(); ++i) {
    equals_size = item[i] == '=' ? 1 : encoded_at(item, i, {"3D"});
    if (equals_size > 0) return i;
  }
  return std::string_view::npos;
}

void append_masked_item(std::string& out, std::string_view item, QueryValues values) {
  std::size_t equals_size = 0;
  const std::size_t name_end = item_name_end(item, equals_size);
  if (name_end == std::string_view::npos) {
    if (!item.empty()) out.append(values == QueryValues::All ? kMaskedUrlPart : item);
    return;
  }
  out.append(item.substr(0, name_end + equals_size));
  if (name_end + equals_size == item.size()) return;
  if (values == QueryValues::All || is_credential_name(item.substr(0, name_end))) {
    out.append(kMaskedUrlPart);
  } else {
    out.append(item.substr(name_end + equals_size));
  }
}

void append_masked_query(std::string& out, std::string_view query, QueryValues values) {
  std::size_t item = 0;
  for (std::size_t i = 0; i < query.size();) {
    const std::size_t separator = query_separator_at(query, i);
    if (separator == 0) {
      ++i;
      continue;
    }
    append_masked_item(out, query.substr(item, i - item), values);
    out.append(query.substr(i, separator));
    i += separator;
    item = i;
  }
  append_masked_item(out, query.substr(item), values);
}

// Where the secrets of one URL stand, counted from its authority, or from its
// path when it has none.
struct UrlSecrets {
  std::size_t user_end = 0;                     // the "@" after user information; 0 for none
  std::size_t authority_end = 0;                // where its path starts
  std::size_t query = std::string_view::npos;   // the "?" or "#" before the values
  std::size_t nested = std::string_view::npos;  // a URL of its own in the path, from its scheme
};

bool is_host_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '~' || c == '%' || b >= 0x80;
}

// A host name or address, with or without a port ("h.example:8443",
// "[::1]:80"), and nothing else; an empty text too.
bool reads_as_host(std::string_view text) {
  std::size_t i = 0;
  if (text.starts_with('[')) {
    i = text.find(']');
    if (i == std::string_view::npos) return false;
    ++i;
  } else {
    while (i < text.size() && is_host_char(text[i])) ++i;
  }
  if (i == text.size()) return true;
  if (text[i] != ':') return false;
  for (++i; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// The "@" that ends the user information of an authority, 0 for none.
// Everything before the last "@" is user information, a raw "#", "/", "?" or
// blank of a password included ("bob:pw#x@h" is the user bob:pw#x at h), so
// the search goes past the first delimiter. It stops where what follows
// cannot be user information: a URL of its own ("h/to/http://u:p@x"), a
// query ("name=value") after an authority that reads as a host
// ("h/?mail=a@b"), and it passes over a path segment that starts with "@"
// ("h/users/@me") once the text before it is a host or ends user information
// already. A password is more likely than a path to hold an "@": where the
// text could be either, the more is hidden.
std::size_t user_information_end(std::string_view url) {
  std::size_t first_delimiter = 0;
  while (first_delimiter < url.size() && !ends_authority(url[first_delimiter])) ++first_delimiter;
  std::size_t at = url.substr(0, first_delimiter).rfind('@');
  const bool host_only = at == std::string_view::npos && reads_as_host(url.substr(0, first_delimiter));
  // The next "=" and "@" from the scan on, found again only once passed, so
  // a text of many "?" is still read once.
  std::size_t next_equals = 0;
  std::size_t next_at = 0;
  for (std::size_t i = first_delimiter; i < url.size(); ++i) {
    if (url.substr(i).starts_with("://")) break;
    const char c = url[i];
    if ((c == '?' || c == '#') && host_only) {
      if (next_equals != std::string_view::npos && next_equals < i) next_equals = url.find('=', i);
      if (next_at != std::string_view::npos && next_at < i) next_at = url.find('@', i);
      if (next_equals != std::string_view::npos && next_equals < next_at) break;
    }
    if (c != '@') continue;
    if (url[i - 1] == '/' && (host_only || at != std::string_view::npos)) continue;
    at = i;
  }
  // An "@" right at the start hides nothing.
  return at == std::string_view::npos ? 0 : at;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Nothing past the next "://" is looked at: a URL there is the caller's
// next one, unless a query before it holds it.
UrlSecrets find_url_secrets(std::string_view url, bool has_authority) {
  UrlSecrets found;
  if (has_authority) {
    found.user_end = user_information_end(url);
    found.authority_end = found.user_end;
    while (found.authority_end < url.size() && !ends_authority(url[found.authority_end])) ++found.authority_end;
  }
  const std::size_t marker = url.find("://", found.authority_end);
  found.query = url.substr(0, marker).find_first_of("?#", found.authority_end);
  if (found.query == std::string_view::npos && marker != std::string_view::npos) {
    found.nested = marker;
    while (found.nested > found.authority_end && is_scheme_char(url[found.nested - 1])) --found.nested;
  }
  return found;
}

// One segment of a path: a segment that reads "name:password@host" is an
// authority whose slashes were trimmed off ("//u:p@h/a" joined into
// "/alice/u:p@h/a") when `trimmed_authorities` says a path may hold one; a
// segment without the colon ("alice@corp", "@me") is a name. Matrix
// parameters (";jsessionid=...", ";sig=...") are masked as query values.
void append_masked_segment(std::string& out, std::string_view segment, bool trimmed_authorities, QueryValues values) {
  if (trimmed_authorities) {
    const std::size_t at = segment.rfind('@');
    const std::size_t colon = segment.find(':');
    if (at != std::string_view::npos && colon > 0 && colon < at) {
      out.append(kMaskedUrlPart);
      segment.remove_prefix(at);
    }
  }
  const std::size_t parameters = segment.find(';');
  if (parameters == std::string_view::npos) {
    out.append(segment);
    return;
  }
  out.append(segment.substr(0, parameters + 1));
  append_masked_query(out, segment.substr(parameters + 1), values);
}

// A path (or what follows user information): its segments as above, and a
// query or fragment that travels percent-encoded ("x.csv%3Fsig=...") masked
// as a query.
void append_masked_path(std::string& out, std::string_view path, bool trimmed_authorities, QueryValues values) {
  std::size_t encoded = 0;
  std::size_t encoded_size = 0;
  for (; encoded < path.size(); ++encoded)
    if ((encoded_size = encoded_at(path, encoded, {"3F", "23"})) > 0) break;
  const std::string_view segments = path.substr(0, encoded);
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(segments.find('/', start), segments.size());
    append_masked_segment(out, segments.substr(start, end - start), trimmed_authorities, values);
    if (end == segments.size()) break;
    out += '/';
    start = end + 1;
  }
  if (encoded == path.size()) return;
  out.append(path.substr(encoded, encoded_size));
  append_masked_query(out, path.substr(encoded + encoded_size), values);
}

// Appends `url` (what follows "scheme://", or a host or a path standing
// alone) masked, up to where a URL of its own starts in its path, and
// returns how many of its bytes that covers; the caller masks the rest as
// that URL, so each byte is looked at a bounded number of times.
std::size_t append_masked_locator(std::string& out, std::string_view url, bool has_authority,
                                  bool trimmed_authorities, QueryValues values = QueryValues::All) {
  const UrlSecrets found = find_url_secrets(url, has_authority);
  std::size_t from = 0;
  if (found.user_end > 0) {
    out.append(kMaskedUrlPart);
    from = found.user_end;
  }
  const std::size_t path_end = std::min({found.query, found.nested, url.size()});
  append_masked_path(out, url.substr(from, path_end - from), trimmed_authorities, values);
  if (found.nested != std::string_view::npos) return found.nested;
  if (found.query == std::string_view::npos) return url.size();
  out += url[found.query];
  append_masked_query(out, url.substr(found.query + 1), values);
  return url.size();
}

// The length of a leading "scheme://", 0 when the text has none. Schemes
// are read in any letter case ("HTTPS://").
std::size_t scheme_prefix(std::string_view text) {
  if (text.empty() || !(ascii_lower(text[0]) >= 'a' && ascii_lower(text[0]) <= 'z')) return 0;
  std::size_t i = 1;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  return text.substr(i).starts_with("://") ? i + 3 : 0;
}

// One host, URL or path standing alone, its authority (if any) starting at
// `authority`.
std::string mask_field(std::string_view text, std::optional<std::size_t> authority, QueryValues values) {
  const std::size_t start = authority.value_or(0);
  std::string_view url = text.substr(start);
  std::string out(text.substr(0, start));
  out.reserve(text.size());
  bool has_authority = authority.has_value();
  for (;;) {
    const std::size_t covered = append_masked_locator(out, url, has_authority, !has_authority, values);
    if (covered >= url.size()) return out;
    // A URL of its own stands in the path: the rest of the field is that URL.
    const std::size_t marker = url.find("://", covered) + 3;
    out.append(url.substr(covered, marker - covered));
    url.remove_prefix(marker);
    has_authority = true;
  }
}

}  // namespace

std::string mask_query_values(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  append_masked_query(out, query, QueryValues::All);
  return out;
}

void mask_url_secrets_in_place(std::string& text) {
  std::size_t at = text.find("://");
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;   // text before this is in `out` already
  std::size_t url_end = 0;  // where the URL around the last "://" ends, shared by URLs nested in it
  for (; at != std::string::npos; at = text.find("://", at + 3)) {
    const std::size_t start = at + 3;
    if (start < copied) continue;  // inside a part masked already
    if (url_end < start) url_end = start;
    while (url_end < text.size() && !ends_url(text[url_end])) ++url_end;
    out.append(text, copied, start - copied);
    copied = start + append_masked_locator(out, std::string_view(text).substr(start, url_end - start), true, false);
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

std::string mask_url_secrets(std::string_view text) {
  std::string out(text);
  mask_url_secrets_in_place(out);
  return out;
}

namespace {

// Where the authority of a URL or a scheme-relative reference starts.
std::optional<std::size_t> authority_start(std::string_view text) {
  if (const std::size_t scheme = scheme_prefix(text); scheme > 0) return scheme;
  if (text.starts_with("//")) return 2;
  return std::nullopt;
}

}  // namespace

std::string mask_host_secrets(std::string_view host, QueryValues values) {
  // A database host setting may be a whole keyword connection string, whose
  // password may hold an "@".
  if (auto dsn = mask_keyword_dsn(host)) return std::move(*dsn);
  return mask_field(host, authority_start(host).value_or(0), values);
}

std::string mask_path_secrets(std::string_view path, QueryValues values) {
  return mask_field(path, authority_start(path), values);
}

std::vector<std::pair<std::size_t, std::size_t>> hidden_spans(std::string_view given, std::string_view shown) {
  // The texts between the stars, each found in `given` after the previous.
  std::vector<std::string_view> literals;
  for (std::size_t start = 0;;) {
    const std::size_t star = shown.find(kMaskedUrlPart, start);
    literals.push_back(shown.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    start = star + kMaskedUrlPart.size();
  }
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // A masked form that does not read as `given` with pieces starred hides
  // everything: what cannot be placed is not shown.
  if (!given.starts_with(literals.front())) return given.empty() ? spans : decltype(spans){{0, given.size()}};
  std::size_t at = literals.front().size();
  for (std::size_t k = 1; k < literals.size(); ++k) {
    const std::string_view literal = literals[k];
    if (literal.empty() && k + 1 < literals.size()) continue;  // stars side by side: one piece
    std::size_t found = k + 1 == literals.size() ? (given.ends_with(literal) ? given.size() - literal.size()
                                                                               : std::string_view::npos)
                                                  : given.find(literal, at);
    if (found == std::string_view::npos || found < at) found = given.size();
    if (found > at) spans.emplace_back(at, found);
    at = std::min(given.size(), found + literal.size());
  }
  return spans;
}

std::vector<std::string> hidden_pieces(std::string_view given, std::string_view shown) {
  std::vector<std::string> pieces;
  for (const auto& [begin, end] : hidden_spans(given, shown)) pieces.emplace_back(given.substr(begin, end - begin));
  return pieces;
}

}  // namespace dodidod::base_utils
