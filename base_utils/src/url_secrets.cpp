#include "base_utils/url_secrets.hpp"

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
  bool changed = false;
  for (; at != std::string::npos; at = text.find("://", at + 3)) {
    const std::size_t start = at + 3;
    if (start < copied) continue;  // inside a part masked already
    std::size_t authority_end = start;
    while (authority_end < text.size() && !ends_authority(text[authority_end])) ++authority_end;
    std::size_t url_end = authority_end;
    while (url_end < text.size() && !ends_url(text[url_end])) ++url_end;

    // The last "@" separates user information from the host: a password
    // may hold "@" itself.
    const std::size_t last_at = std::string_view(text).substr(start, authority_end - start).rfind('@');
    if (last_at != std::string_view::npos && last_at > 0) {
      out.append(text, copied, start - copied);
      out.append(kMaskedUrlPart);
      copied = start + last_at;
      changed = true;
    }
    const std::size_t query = std::string_view(text).substr(0, url_end).find_first_of("?#", authority_end);
    if (query != std::string_view::npos) {
      out.append(text, copied, query + 1 - copied);
      append_masked_query(out, std::string_view(text).substr(query + 1, url_end - query - 1));
      copied = url_end;
      changed = true;
    }
  }
  if (!changed) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

std::string mask_url_secrets(std::string_view text) {
  std::string out(text);
  mask_url_secrets_in_place(out);
  return out;
}

}  // namespace dodidod::base_utils
