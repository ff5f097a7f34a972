#include "streaming_core/events/json_text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base_utils/ascii.hpp"
#include "base_utils/credential_names.hpp"
#include "base_utils/log.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "base_utils/url_secrets.hpp"
#include "base_utils/whitespace.hpp"
#include "content_typer/unwrap.hpp"
#include "streaming_core/backend/request.hpp"
#include "streaming_core/events/event_record.hpp"
#include "streaming_core/events/host_identity.hpp"
#include "streaming_core/json_debug.hpp"

namespace dodidod::streaming_core::events {

namespace {

using nlohmann::json;

}  // namespace

std::string compact_text(const json& document) {
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string indented_text(const json& document) {
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

namespace {

// The last word of a lower-cased member name, split at ".", "_", "-" or " ".
std::string_view last_word(std::string_view lowered) {
  const std::size_t cut = lowered.find_last_of("._- ");
  return cut == std::string_view::npos ? lowered : lowered.substr(cut + 1);
}

bool is_query_member_name(std::string_view lowered) {
  const std::string_view last = last_word(lowered);
  return last == "query" || last == "querystring" || last == "qs";
}

// Members that hold a host of observed traffic, alone or with its path
// ("R.API" is "{host}/{path}"). "user.acceptor", "sourceIPAddress" and
// "api.name" (an API name is "{host}/{path}") carry a host under a name that
// does not say so.
bool holds_host(std::string_view lowered) {
  if (lowered == "user.acceptor" || lowered == "sourceipaddress" || lowered == "api.name" ||
      last_word(lowered) == "api")
    return true;
  for (std::size_t start = 0; start <= lowered.size();) {
    const std::size_t cut = std::min(lowered.find_first_of("._- ", start), lowered.size());
    if (lowered.substr(start, cut - start) == "host") return true;
    start = cut + 1;
  }
  return false;
}

// Members whose text is a path or a URL; "object.id" and "object.name" carry
// the stored object's path, the bucket names its first piece.
bool holds_path(std::string_view lowered) {
  if (lowered == "object.id" || lowered == "object.name" || lowered == "bucket.name" || lowered == "bucketname")
    return true;
  const std::string_view last = last_word(lowered);
  for (std::string_view word : {"path", "url", "uri", "href", "link", "location", "referer", "referrer"})
    if (last == word) return true;
  return false;
}

// Calls `change` on every string at any depth of a value.
template <typename Change>
void for_each_string(json& value, Change change) {
  std::vector<json*> pending{&value};
  while (!pending.empty()) {
    json* current = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      change(current->get_ref<std::string&>());
    } else if (current->is_structured()) {
      for (auto& child : *current) pending.push_back(&child);
    }
  }
}

// Every string at any depth of a value that is secret as a whole.
void mask_strings(json& value) {
  for_each_string(value, [](std::string& text) { text = std::string(kMaskedValue); });
}

}  // namespace

namespace {

// What the name of a member (or of a header) says about its value.
enum class MemberRule { None, Secret, Query, Host, Path };

MemberRule member_rule(std::string_view name) {
  // Lower-cased in full first, so a name spelled with look-alikes
  // (U+212A KELVIN SIGN for "k") is read as it is meant.
  const std::string lowered = unicode_lowercase(name);
  // As written too: lower-casing loses where "apiKey" splits into words.
  if (base_utils::is_credential_name(name) || base_utils::is_credential_name(lowered)) return MemberRule::Secret;
  if (is_query_member_name(lowered)) return MemberRule::Query;
  if (holds_host(lowered)) return MemberRule::Host;
  if (holds_path(lowered)) return MemberRule::Path;
  return MemberRule::None;
}

// A text under a member of that rule as log lines show it.
std::string shown_text(MemberRule rule, std::string_view text) {
  switch (rule) {
    case MemberRule::Secret:
      return std::string(kMaskedValue);
    case MemberRule::Query:
      return base_utils::mask_query_values(text);
    case MemberRule::Host:
      return base_utils::mask_host_secrets(text);
    case MemberRule::Path:
      return base_utils::mask_path_secrets(text);
    case MemberRule::None:
      break;
  }
  return std::string(text);
}

std::string shown_member_text(MemberRule rule, std::string_view text);

// A member, or a [name, value] pair of a list (headers as ASGI servers hand
// them over), shown by the rules of its name; structured values the rules
// leave alone are walked further.
void mask_member(std::string_view name, json& member, std::vector<json*>& pending) {
  const MemberRule rule = member_rule(name);
  if (member.is_string()) {
    member = shown_member_text(rule, member.get_ref<const std::string&>());
  } else if (rule == MemberRule::Secret || rule == MemberRule::Query) {
    // Only texts are secrets: a number or a boolean under a secret name
    // ("tokens_used": 5) shows as it is.
    mask_strings(member);
  } else if (member.is_structured()) {
    pending.push_back(&member);
  }
}

}  // namespace

// The name of a {"name": ..., "value": ...} pair (headers as HAR files and
// many clients write them), when its value is to be shown by that name.
std::optional<std::string> pair_name(const json& object) {
  const auto name = object.find("name");
  if (name == object.end() || !name->is_string() || !object.contains("value")) return std::nullopt;
  const std::string& text = name->get_ref<const std::string&>();
  if (member_rule(text) == MemberRule::None) return std::nullopt;
  return text;
}

json masked_copy(const json& value) {
  json copy = value;
  // An explicit stack: values come from callers and may nest deeply.
  std::vector<json*> pending{&copy};
  while (!pending.empty()) {
    json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      // Copied: masking the members may rewrite the name's text.
      const std::optional<std::string> paired = pair_name(*current);
      for (auto it = current->begin(); it != current->end(); ++it)
        mask_member(paired && it.key() == "value" ? std::string_view(*paired) : it.key(), *it, pending);
    } else if (current->is_array()) {
      for (auto& element : *current) {
        if (element.is_array() && element.size() == 2 && element[0].is_string()) {
          const std::string name = element[0].get<std::string>();
          mask_member(name, element[1], pending);
        } else if (element.is_string()) {
          // A list of header lines ("Authorization: Bearer x").
          element = shown_member_text(MemberRule::None, element.get_ref<const std::string&>());
        } else if (element.is_structured()) {
          pending.push_back(&element);
        }
      }
    } else if (current->is_string()) {
      *current = shown_member_text(MemberRule::None, current->get_ref<const std::string&>());
    }
  }
  return copy;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using backend::json_literal_end;

// The end of the JSON array or object that opens at `open`, or of the text.
std::size_t structure_end(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = json_literal_end(text, i);
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && --depth == 0) return i + 1;
    ++i;
  }
  return text.size();
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && is_blank(text[i])) ++i;
  return i;
}

// Appends a string literal with its content shown by the rule; a literal cut
// off at the end of the text stays open.
void append_literal(std::string& out, std::string_view literal, MemberRule rule) {
  const bool closed = literal.size() >= 2 && literal.back() == '"';
  const std::string_view content = literal.substr(1, literal.size() - (closed ? 2 : 1));
  out += '"';
  out += shown_text(rule, content);
  if (closed) out += '"';
}

// How deep JSON held in strings is read for its members.
constexpr int kNestedDepth = 4;

std::string mask_credential_text_at(std::string_view text, int depth);

// A string literal whose content may hold JSON of its own (escaped once
// more): its credentials written as "****", every other byte as it stood.
void append_nested_literal(std::string& out, std::string_view literal, int depth) {
  const bool closed = literal.size() >= 2 && literal.back() == '"';
  const std::string_view content = literal.substr(1, literal.size() - (closed ? 2 : 1));
  std::optional<base_utils::TextReading> read;
  if (depth < kNestedDepth && content.find('\\') != std::string_view::npos)
    read = base_utils::read_escapes(content, base_utils::Escapes::Json);
  const std::string shown = read ? mask_credential_text_at(read->text, depth + 1) : std::string();
  if (!read || shown == read->text) {
    out.append(literal);
    return;
  }
  out += '"';
  std::size_t copied = 0;
  for (const auto& [begin, end] : base_utils::hidden_spans(read->text, shown)) {
    const std::size_t from = read->from[begin];
    if (from < copied) continue;  // within the last span's escape
    out.append(content.substr(copied, from - copied));
    out.append(kMaskedValue);
    copied = read->to[end - 1];
  }
  out.append(content.substr(copied));
  if (closed) out += '"';
}

// The rule of a "name" member with a text value that the object open at
// `at` holds from there to its end; None when it holds none.
MemberRule later_pair_name(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = json_literal_end(text, i);
      const std::size_t after = skip_blanks(text, end);
      if (depth == 0 && text.substr(i, end - i) == "\"name\"" && after < text.size() && text[after] == ':') {
        const std::size_t value = skip_blanks(text, after + 1);
        if (value >= text.size() || text[value] != '"') return MemberRule::None;
        const std::size_t value_end = json_literal_end(text, value);
        return member_rule(text.substr(value + 1, value_end - value - (value_end > value + 1 ? 2 : 1)));
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
    ++i;
  }
  return MemberRule::None;
}

// JSON members ("name": value) and pairs (["name", value]) wherever they
// stand in a text, shown by the rules of their names; JSON held in a string
// (its quotes escaped) is read the same way.
std::string mask_json_members(std::string_view text, int depth) {
  std::string out;
  out.reserve(text.size());
  // For each open object, the rule its "name" member gives its "value"
  // member ({"name": "Authorization", "value": "Bearer x"}), once known.
  std::vector<std::optional<MemberRule>> pairs;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      if (text[i] == '{') pairs.emplace_back();
      if (text[i] == '}' && !pairs.empty()) pairs.pop_back();
      out += text[i++];
      continue;
    }
    const std::size_t name_end = json_literal_end(text, i);
    const std::string_view name = text.substr(i + 1, name_end - i - (name_end > i + 1 ? 2 : 1));
    std::size_t after = skip_blanks(text, name_end);
    std::size_t before = out.find_last_not_of(" \t\n\r");
    const bool member = after < text.size() && text[after] == ':';
    const bool pair = !member && after < text.size() && text[after] == ',' && before != std::string::npos &&
                      out[before] == '[';
    MemberRule rule = member || pair ? member_rule(name) : MemberRule::None;
    if (member && !pairs.empty() && name == "value") {
      // The name may come after the value.
      if (!pairs.back()) pairs.back() = later_pair_name(text, name_end);
      if (*pairs.back() != MemberRule::None) rule = *pairs.back();
    }
    if (member && !pairs.empty() && name == "name") {
      const std::size_t value = skip_blanks(text, after + 1);
      if (value < text.size() && text[value] == '"') {
        const std::size_t end = json_literal_end(text, value);
        pairs.back() = member_rule(text.substr(value + 1, end - value - (end > value + 1 ? 2 : 1)));
      }
    }
    if (!member && rule == MemberRule::None) {
      append_nested_literal(out, text.substr(i, name_end - i), depth);
      i = name_end;
      continue;
    }
    out.append(text.substr(i, name_end - i));
    i = name_end;
    if (rule == MemberRule::None) continue;
    const std::size_t value = skip_blanks(text, after + 1);
    out.append(text.substr(name_end, value - name_end));
    i = value;
    if (value >= text.size()) break;
    if (text[value] == '"') {
      const std::size_t end = json_literal_end(text, value);
      append_literal(out, text.substr(value, end - value), rule);
      i = end;
    } else if ((text[value] == '[' || text[value] == '{') &&
               (rule == MemberRule::Secret || rule == MemberRule::Query)) {
      // Every text of a secret structure.
      const std::size_t end = structure_end(text, value);
      for (std::size_t k = value; k < end;) {
        if (text[k] == '"') {
          const std::size_t literal = json_literal_end(text, k);
          const std::size_t next = skip_blanks(text, literal);
          const bool name = next < end && text[next] == ':';
          append_literal(out, text.substr(k, literal - k), name ? MemberRule::None : MemberRule::Secret);
          k = literal;
        } else {
          out += text[k++];
        }
      }
      i = end;
    }
  }
  return out;
}

bool is_header_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Where a header line, or a "name: value" quoted in a message, can start:
// wherever a name can begin, so at the text's start, after any character a
// name cannot hold (a blank, a line break, a quote, a bracket or other mark
// a sentence puts before it: "refused (Cookie: a=x; b=y)"), and after a line
// break escaped in a JSON string.
bool starts_field(std::string_view text, std::size_t i) {
  if (i == 0 || !is_header_name_char(text[i - 1])) return true;
  const char c = text[i - 1];
  return i >= 2 && text[i - 2] == '\\' && (c == 'n' || c == 'r');
}

char closer_of(char opener) {
  switch (opener) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    case '<': return '>';
    case '\'': return '\'';
    default: return '\0';
  }
}

// The end of a header line's value: a line break, an escaped one or the
// closing quote of the string around it.
std::size_t header_value_end(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '"') break;
    if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == 'n' || text[i + 1] == 'r') break;
      i += 2;
      continue;
    }
    ++i;
  }
  return std::min(i, text.size());
}

// Where a field starts a line of its own (or the string around it): its
// value runs to the line's end, as a header's does.
bool starts_line(std::string_view text, std::size_t i) {
  if (i == 0) return true;
  const char c = text[i - 1];
  if (c == '\n' || c == '\r' || c == '"') return true;
  return i >= 2 && text[i - 2] == '\\' && (c == 'n' || c == 'r');
}

// The end of one blank-free word of a field's value, within its line.
std::size_t word_end(std::string_view text, std::size_t i) {
  const std::size_t line_end = header_value_end(text, i);
  while (i < line_end && text[i] != ' ' && text[i] != '\t') ++i;
  return i;
}

// The end of a field's value quoted within a sentence ("said: key: value
// (end)"): one word, the credential after an authentication scheme
// ("Bearer x", "Basic x") and the items of a list ("Digest a=1, b=2",
// "Cookie: a=1; b=2"); the rest of the sentence stays.
std::size_t quoted_value_end(std::string_view text, std::size_t value) {
  static constexpr std::string_view kSchemes[] = {"basic", "bearer", "digest", "dpop", "negotiate", "ntlm",
                                                  "token", "apikey", "hoba", "mutual", "signature"};
  std::size_t end = word_end(text, value);
  const std::string scheme = base_utils::ascii_lower(text.substr(value, end - value));
  bool more = std::find(std::begin(kSchemes), std::end(kSchemes), scheme) != std::end(kSchemes);
  while (more || (end > value && (text[end - 1] == ',' || text[end - 1] == ';'))) {
    const std::size_t next = skip_blanks(text, end);
    if (next >= header_value_end(text, end) || next == end) break;
    end = word_end(text, next);
    more = false;
  }
  return end;
}

// Header lines ("Authorization: Bearer x", "Host: u:p@h") of a quoted request,
// also quoted within a message ("rejected: Cookie: sid=x"), shown by the
// rules of their names up to the end of the line.
std::string mask_header_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!starts_field(text, i)) {
      out += text[i++];
      continue;
    }
    std::size_t name_start = i;
    while (name_start < text.size() && (text[name_start] == ' ' || text[name_start] == '\t')) ++name_start;
    std::size_t name_end = name_start;
    while (name_end < text.size() && is_header_name_char(text[name_end])) ++name_end;
    std::size_t colon = name_end;
    while (colon < text.size() && text[colon] == ' ') ++colon;
    const MemberRule rule = name_end > name_start && colon < text.size() && text[colon] == ':'
                                ? member_rule(text.substr(name_start, name_end - name_start))
                                : MemberRule::None;
    if (rule == MemberRule::None) {
      out += text[i++];
      continue;
    }
    const std::size_t value = std::min(skip_blanks(text, colon + 1), header_value_end(text, colon + 1));
    std::size_t end = starts_line(text, i) ? header_value_end(text, value) : quoted_value_end(text, value);
    // The bracket or quote a sentence opened around the field closes it.
    if (const char closer = closer_of(i > 0 ? text[i - 1] : '\0'); closer != '\0' && end > value &&
                                                                   text[end - 1] == closer)
      --end;
    out.append(text.substr(i, value - i));
    out += shown_text(rule, text.substr(value, end - value));
    i = end;
  }
  return out;
}

bool ends_token(char c) { return is_blank(c) || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>'; }

// Bearer tokens, and paths standing in running text, masked as path members
// are ("GET /v1/q?t=x", "//u:p@h/x", "/a/u:p@h/x", "/a%3Fsig=x"); URLs are
// left whole to mask_url_secrets.
std::string mask_tokens_and_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const bool token_start = i == 0 || ends_token(text[i - 1]) || text[i - 1] == '=' || text[i - 1] == '(';
    if (token_start && i + 7 < text.size() && base_utils::ascii_lower(text.substr(i, 7)) == "bearer " &&
        !ends_token(text[i + 7])) {
      std::size_t end = i + 7;
      while (end < text.size() && !ends_token(text[end]) && text[end] != ',' && text[end] != ';') ++end;
      out.append(text.substr(i, 7));
      out.append(kMaskedValue);
      i = end;
      continue;
    }
    if (token_start && !ends_token(text[i])) {
      std::size_t end = i;
      while (end < text.size() && !ends_token(text[end])) ++end;
      const std::string_view token = text.substr(i, end - i);
      if (token.starts_with('/')) {
        out += base_utils::mask_path_secrets(token);
        i = end;
        continue;
      }
      if (token.find("://") != std::string_view::npos) {
        out += token;  // the URL's own secrets: mask_url_secrets below
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// A text under a member of that rule as log lines show it; a text under any
// other member is read for the credentials it may carry itself.
std::string shown_member_text(MemberRule rule, std::string_view text) {
  if (rule != MemberRule::None) return shown_text(rule, text);
  return mask_credential_text(text);
}

}  // namespace

namespace {

std::string mask_credential_text_at(std::string_view text, int depth) {
  if (!may_carry_credentials(text)) return std::string(text);
  std::string out = mask_header_lines(mask_json_members(text, depth));
  base_utils::mask_credential_keywords(out);
  return out;
}

}  // namespace

std::string mask_credential_text(std::string_view text) { return mask_credential_text_at(text, 0); }

bool may_carry_credentials(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '"' || c == ':' || c == '='; });
}

std::string mask_secret_text(std::string_view text) {
  // Known secrets first: masking may cut one of them apart.
  std::string known_hidden(text);
  base_utils::hide_known_secrets(known_hidden);
  std::string out = mask_tokens_and_paths(mask_credential_text(known_hidden));
  base_utils::mask_url_secrets_in_place(out);
  return out;
}

std::string masked_indented_text(const json& value) { return indented_text(masked_copy(value)); }

std::string masked_debug_json(const json& value) { return debug_json(masked_copy(value)); }

std::string reply_preview(const json& reply) { return reply_preview(reply, std::span<const std::string_view>{}); }

std::string reply_preview(const json& reply, const json& request_document) {
  const std::string sent = compact_text(request_document);
  const std::string_view request[] = {sent};
  return reply_preview(reply, std::span<const std::string_view>(request));
}

std::string reply_preview(const json& reply, std::span<const std::string_view> request) {
  if (!base_utils::has_known_secrets() && request.empty()) return backend::preview_text(masked_debug_json(reply));
  // What the reply echoes of the request, and the known secrets, first, in
  // every text of the reply: masking may cut one of them apart.
  json copy = reply;
  for_each_string(copy, [&](std::string& text) {
    if (!request.empty()) text = base_utils::without_echo(text, request);
    base_utils::hide_known_secrets(text);
  });
  std::string shown = masked_debug_json(copy);
  base_utils::hide_known_secrets(shown);  // and in member names
  return backend::preview_text(shown);
}

namespace {

// The user and password a Basic Authorization value carries base64-encoded:
// a peer may quote them decoded.
void add_basic_credentials(std::string_view value, std::vector<std::string>& pieces) {
  const std::size_t blank = value.find_first_of(" \t");
  if (blank == std::string_view::npos || !base_utils::ascii_iequals(value.substr(0, blank), "basic")) return;
  const std::string_view encoded = base_utils::trim_whitespace(value.substr(blank));
  const auto decoded = content_typer::decode_base64(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()));
  if (!decoded) return;
  const std::string_view credentials = decoded->view();
  const std::size_t colon = credentials.find(':');
  if (colon == std::string_view::npos) return;
  pieces.emplace_back(credentials);
  pieces.emplace_back(credentials.substr(0, colon));
  pieces.emplace_back(credentials.substr(colon + 1));
}

// Attributes of a Set-Cookie value, which are no cookie's value.
bool is_cookie_attribute(std::string_view name) {
  for (const std::string_view attribute :
       {"path", "domain", "expires", "max-age", "samesite", "secure", "httponly", "priority", "partitioned"})
    if (base_utils::ascii_iequals(name, attribute)) return true;
  return false;
}

// The parts of a credential header's value a peer may quote alone: the
// token after an authentication scheme ("Bearer x", "Basic x", decoded
// too), and each cookie's value ("sid=x; theme=y").
void add_credential_parts(std::string_view value, std::vector<std::string>& pieces) {
  add_basic_credentials(value, pieces);
  const std::size_t blank = value.find_first_of(" \t");
  if (blank != std::string_view::npos && blank > 0 &&
      std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(blank),
                  [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
                  }))
    pieces.emplace_back(base_utils::trim_whitespace(value.substr(blank)));
  if (value.find('=') == std::string_view::npos) return;
  for (std::size_t start = 0; start < value.size();) {
    const std::size_t end = std::min(value.find(';', start), value.size());
    const std::string_view item = base_utils::trim_whitespace(value.substr(start, end - start));
    start = end + 1;
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos || is_cookie_attribute(base_utils::trim_whitespace(item.substr(0, equals))))
      continue;
    std::string_view cookie = base_utils::trim_whitespace(item.substr(equals + 1));
    if (cookie.size() >= 2 && cookie.front() == '"' && cookie.back() == '"') cookie = cookie.substr(1, cookie.size() - 2);
    pieces.emplace_back(cookie);
  }
}

}  // namespace

std::vector<std::string> dump_hides(const json& document) { return dump_hides(document, document); }

std::vector<std::string> dump_hides(const json& document, const json& shown) {
  const json masked = masked_copy(shown);
  std::vector<std::string> pieces;
  // Both walked side by side: masking keeps the shape of a value.
  std::vector<std::pair<const json*, const json*>> pending{{&document, &masked}};
  while (!pending.empty()) {
    const auto [given, dumped] = pending.back();
    pending.pop_back();
    if (given->is_string() && dumped->is_string()) {
      const std::string& text = given->get_ref<const std::string&>();
      const std::string& dumped_text = dumped->get_ref<const std::string&>();
      if (text != dumped_text) {
        for (auto& piece : base_utils::hidden_pieces(text, dumped_text)) {
          add_credential_parts(piece, pieces);
          pieces.push_back(std::move(piece));
        }
      }
    } else if (given->is_object() && dumped->is_object()) {
      for (auto it = given->begin(); it != given->end(); ++it)
        if (auto found = dumped->find(it.key()); found != dumped->end()) pending.emplace_back(&*it, &*found);
    } else if (given->is_array() && dumped->is_array() && given->size() == dumped->size()) {
      for (std::size_t i = 0; i < given->size(); ++i) pending.emplace_back(&(*given)[i], &(*dumped)[i]);
    }
  }
  return pieces;
}

std::vector<std::string> call_secrets(const std::optional<json>& metadata, std::span<const std::string_view> hosts,
                                      std::span<const std::string_view> paths) {
  std::vector<std::string> pieces;
  if (metadata) pieces = dump_hides(*metadata);
  for (const std::string_view host : hosts)
    for (auto& piece : base_utils::host_secrets(host)) pieces.push_back(std::move(piece));
  for (const std::string_view path : paths)
    for (auto& piece : base_utils::hidden_pieces(path, base_utils::mask_path_secrets(path)))
      pieces.push_back(std::move(piece));
  return pieces;
}

void log_document_dump(DocumentDump kind, const json& document) {
  namespace log = base_utils::log;
  if (!log::enabled(log::Level::Debug, kDumpTarget)) return;
  std::string_view line;
  std::string_view module_path = "streaming_core::event_post";
  switch (kind) {
    case DocumentDump::ApiEvent:
      line = ">>>> SQS EVENT POST full JSON: ";
      break;
    case DocumentDump::WsEvent:
      line = "SQS WS EVENT POSTfull JSON: ";
      break;
    case DocumentDump::NormalizedEvent:
      line = ">>>> SQS NORMALIZED EVENT POST: ";
      break;
    case DocumentDump::NormalizedWsEvent:
      line = "SQS NORMALIZED WS EVENT POST: ";
      break;
    case DocumentDump::RedactionEvent:
      line = ">>>> SQS REDACTION EVENT POST: ";
      break;
    case DocumentDump::ObjectEvent:
      line = ">>>> SQS OBJECT POST full JSON: ";
      module_path = "streaming_core::object_post";
      break;
  }
  log::emit(log::Level::Debug, kDumpTarget, module_path, __FILE__, static_cast<std::uint32_t>(__LINE__),
            std::string(line) + masked_indented_text(document));
}

}  // namespace dodidod::streaming_core::events
