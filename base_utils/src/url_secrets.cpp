#include "base_utils/url_secrets.hpp"

#include <algorithm>
#include <optional>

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

void append_masked_query(std::string& out, std::string_view query) {
  std::size_t item = 0;
  while (item <= query.size()) {
    std::size_t end = query.find_first_of("&;#?", item);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view part = query.substr(item, end - item);
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) {
      if (!part.empty()) out.append(kMaskedUrlPart);
    } else {
      out.append(part.substr(0, equals + 1));
      if (equals + 1 < part.size()) out.append(kMaskedUrlPart);
    }
    if (end == query.size()) break;
    out += query[end];
    item = end + 1;
  }
}

// Where the secrets of one URL stand, counted from its authority, or from its
// path when it has none.
struct UrlSecrets {
  std::size_t user_end = 0;                    // the "@" after user information; 0 for none
  std::size_t query = std::string_view::npos;  // the "?" or "#" before the values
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
  for (std::size_t i = first_delimiter; i < url.size(); ++i) {
    if (url.substr(i).starts_with("://")) break;
    const char c = url[i];
    if ((c == '?' || c == '#') && host_only) {
      const std::size_t equals = url.find('=', i);
      if (equals != std::string_view::npos && equals < url.find('@', i)) break;
    }
    if (c != '@') continue;
    if (url[i - 1] == '/' && (host_only || at != std::string_view::npos)) continue;
    at = i;
  }
  // An "@" right at the start hides nothing.
  return at == std::string_view::npos ? 0 : at;
}

UrlSecrets find_url_secrets(std::string_view url, bool has_authority) {
  UrlSecrets found;
  std::size_t authority_end = 0;
  if (has_authority) {
    found.user_end = user_information_end(url);
    authority_end = found.user_end;
    while (authority_end < url.size() && !ends_authority(url[authority_end])) ++authority_end;
  }
  found.query = url.find_first_of("?#", authority_end);
  return found;
}

// Appends the masked front of `url` and returns how many of its bytes that
// covers: up to the end of its user information, or all of it when it has a
// query. The rest is the caller's to copy, so URLs in it can still be found.
std::size_t append_masked_url(std::string& out, std::string_view url, const UrlSecrets& found) {
  std::size_t from = 0;
  if (found.user_end > 0) {
    out.append(kMaskedUrlPart);
    from = found.user_end;
  }
  if (found.query == std::string_view::npos) return from;
  out.append(url.substr(from, found.query + 1 - from));
  append_masked_query(out, url.substr(found.query + 1));
  return url.size();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of a leading "scheme://", 0 when the text has none.
std::size_t scheme_prefix(std::string_view text) {
  if (text.empty() || !is_ascii_letter(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() && (is_ascii_letter(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  return text.substr(i).starts_with("://") ? i + 3 : 0;
}

// A path segment that reads "name:password@host" is an authority whose
// slashes were trimmed off ("//u:p@h/a" joined into "/alice/u:p@h/a"): its
// user information shows as stars. A segment without the colon ("alice@corp",
// "@me") is a name.
void append_masked_segments(std::string& out, std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    const std::size_t at = segment.rfind('@');
    const std::size_t colon = segment.find(':');
    if (at != std::string_view::npos && colon > 0 && colon < at) {
      out.append(kMaskedUrlPart);
      out.append(segment.substr(at));
    } else {
      out.append(segment);
    }
    if (end == path.size()) return;
    out += '/';
    start = end + 1;
  }
}

// One host, URL or path standing alone, its authority (if any) starting at
// `authority`.
std::string mask_field(std::string_view text, std::optional<std::size_t> authority) {
  const std::size_t start = authority.value_or(0);
  const std::string_view url = text.substr(start);
  std::string out(text.substr(0, start));
  out.reserve(text.size());
  const UrlSecrets found = find_url_secrets(url, authority.has_value());
  if (authority) {
    out.append(url.substr(append_masked_url(out, url, found)));
  } else {
    append_masked_segments(out, url.substr(0, std::min(found.query, url.size())));
    if (found.query != std::string_view::npos) {
      out += url[found.query];
      append_masked_query(out, url.substr(found.query + 1));
    }
  }
  mask_url_secrets_in_place(out);  // URLs that stand in its path
  return out;
}

}  // namespace

std::string mask_query_values(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  append_masked_query(out, query);
  return out;
}

void mask_url_secrets_in_place(std::string& text) {
  std::size_t at = text.find("://");
  if (at == std::string::npos) return;
  std::string out;
  std::size_t copied = 0;  // text before this is in `out` already
  for (; at != std::string::npos; at = text.find("://", at + 3)) {
    const std::size_t start = at + 3;
    if (start < copied) continue;  // inside a part masked already
    std::size_t url_end = start;
    while (url_end < text.size() && !ends_url(text[url_end])) ++url_end;
    const std::string_view url = std::string_view(text).substr(start, url_end - start);
    const UrlSecrets found = find_url_secrets(url, true);
    if (found.user_end == 0 && found.query == std::string_view::npos) continue;
    out.append(text, copied, start - copied);
    copied = start + append_masked_url(out, url, found);
  }
  if (copied == 0) return;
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

std::string mask_host_secrets(std::string_view host) { return mask_field(host, authority_start(host).value_or(0)); }

std::string mask_path_secrets(std::string_view path) { return mask_field(path, authority_start(path)); }

std::vector<std::string> hidden_pieces(std::string_view given, std::string_view shown) {
  // The texts between the stars, each found in `given` after the previous.
  std::vector<std::string_view> literals;
  for (std::size_t start = 0;;) {
    const std::size_t star = shown.find(kMaskedUrlPart, start);
    literals.push_back(shown.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    start = star + kMaskedUrlPart.size();
  }
  std::vector<std::string> pieces;
  if (!given.starts_with(literals.front())) return pieces;
  std::size_t at = literals.front().size();
  for (std::size_t k = 1; k < literals.size(); ++k) {
    const std::string_view literal = literals[k];
    if (literal.empty() && k + 1 < literals.size()) continue;  // stars side by side: one piece
    std::size_t found = k + 1 == literals.size() ? (given.ends_with(literal) ? given.size() - literal.size()
                                                                               : std::string_view::npos)
                                                  : given.find(literal, at);
    if (found == std::string_view::npos || found < at) found = given.size();
    if (found > at) pieces.emplace_back(given.substr(at, found - at));
    at = std::min(given.size(), found + literal.size());
  }
  return pieces;
}

}  // namespace dodidod::base_utils
