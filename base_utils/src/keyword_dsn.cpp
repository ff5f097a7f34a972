/*
 * Parses libpq keyword=value connection strings into items, each holding a keyword, its unescaped
 * value, and the begin/end offsets of the value's raw text. mask_keyword_dsn uses those offsets to
 * splice kMaskedUrlPart over credential values and copies everything else unchanged. dsn_secrets
 * collects the raw and unescaped credential values for later matching. For postgres URIs it
 * instead takes the pieces that mask_host_secrets hides.
 */
#include "base_utils/keyword_dsn.hpp"

#include <libpq-fe.h>

#include "base_utils/credential_names.hpp"
#include "base_utils/url_secrets.hpp"

namespace dodidod::base_utils {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// libpq's keywords are lower-case words ("sslpassword", "target_session_attrs").
bool is_keyword(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

bool is_uri(std::string_view text) { return text.starts_with("postgresql://") || text.starts_with("postgres://"); }

// Whether libpq takes the text as a keyword connection string.
bool libpq_accepts(std::string_view text) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(text).c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) return false;
  PQconninfoFree(options);
  return true;
}

}  // namespace

std::optional<std::vector<DsnItem>> read_keyword_dsn(std::string_view text) {
  // URIs and text without any '=' are not keyword strings, so they are refused before scanning.
  if (is_uri(text) || text.find('=') == std::string_view::npos) return std::nullopt;
  std::vector<DsnItem> items;
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < text.size() && is_blank(text[i])) ++i;
  };
  for (skip_blanks(); i < text.size(); skip_blanks()) {
    const std::size_t name = i;
    while (i < text.size() && text[i] != '=' && !is_blank(text[i])) ++i;
    DsnItem item;
    item.keyword = text.substr(name, i - name);
    skip_blanks();
    // Fails on a missing '=' or on a keyword with capitals or digits: "Host=x" gives nullopt.
    if (i >= text.size() || text[i] != '=' || !is_keyword(item.keyword)) return std::nullopt;
    ++i;
    skip_blanks();
    // For a quoted value the span excludes both quotes. A backslash takes the next character, so
    // password='a\'b' has value a'b while its span covers a\'b.
    if (i < text.size() && text[i] == '\'') {
      item.begin = ++i;
      for (;; ++i) {
        if (i >= text.size()) return std::nullopt;  // an open quote
        if (text[i] == '\'') break;
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        item.value += text[i];
      }
      item.end = i++;
    } else {
      item.begin = i;
      for (; i < text.size() && !is_blank(text[i]); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        item.value += text[i];
      }
      item.end = i;
    }
    items.push_back(std::move(item));
  }
  // The text must pass both this scan and libpq's own parse.
  if (items.empty() || !libpq_accepts(text)) return std::nullopt;
  return items;
}

std::optional<std::string> mask_keyword_dsn(std::string_view text) {
  const auto items = read_keyword_dsn(text);
  if (!items) return std::nullopt;
  std::string out;
  std::size_t copied = 0;
  for (const DsnItem& item : *items) {
    // Empty spans, such as password='', are left as they are.
    if (!is_credential_name(item.keyword) || item.begin == item.end) continue;
    // Copies up to the value's start, then the mask, and resumes at the value's end. Quotes lie
    // outside the span, so password='x y' becomes password='' with kMaskedUrlPart between the
    // quotes.
    out.append(text.substr(copied, item.begin - copied));
    out.append(kMaskedUrlPart);
    copied = item.end;
  }
  // This is the tail after the last masked value, or the whole text when nothing was masked.
  out.append(text.substr(copied));
  return out;
}

std::vector<std::string> dsn_secrets(std::string_view text) {
  std::vector<std::string> pieces;
  if (const auto items = read_keyword_dsn(text)) {
    for (const DsnItem& item : *items) {
      if (!is_credential_name(item.keyword) || item.begin == item.end) continue;
      // The raw span goes first, then the unescaped value when it differs, so either form can be
      // found.
      pieces.emplace_back(text.substr(item.begin, item.end - item.begin));
      if (item.value != pieces.back()) pieces.push_back(item.value);
    }
  } else if (is_uri(text)) {
    for (auto& piece : hidden_pieces(text, mask_host_secrets(text))) {
      // User information alone: the password may be quoted without the user.
      if (const std::size_t colon = piece.find(':'); colon != std::string::npos && piece.find('@') == std::string::npos)
        pieces.push_back(piece.substr(colon + 1));
      pieces.push_back(std::move(piece));
    }
  }
  return pieces;
}

}  // namespace dodidod::base_utils
