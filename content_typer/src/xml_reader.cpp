// XML by our own pull tokenizer into the JSON value model: attributes as "@"
// members, child elements by local name, character data as "$text". No
// document type processing: only the five predefined entities are known.

#include <fmt/format.h>

#include "base_utils/utf8.hpp"
#include "content_typer/structured_parser.hpp"

namespace dodidod::content_typer {
namespace {

using nlohmann::json;

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strips XML white space from both ends; a run of only white space becomes empty, which callers
// take as no text at all.
std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// Any byte except white space and the tag delimiters may be part of a name, so names are not
// checked against XML's name rules: "a.b-1" and non-ASCII UTF-8 bytes both pass.
bool name_char(char c) { return !xml_space(c) && c != '/' && c != '>' && c != '=' && c != '<' && c != '"' && c != '\''; }

class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : s_(text) {}

  // Non-space text before any '<' is itself the document's value: "hi &amp; bye" alone yields the
  // string "hi & bye". A non-empty CDATA section there does the same; otherwise the first start
  // tag hands over to element().
  std::expected<json, ContentTyperError> run() {
    // Prolog: declaration, comments, processing instructions, a document type
    // declaration and white space are passed over.
    for (;;) {
      const std::size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '<') ++pos_;
      if (pos_ > start && !trim_xml_space(s_.substr(start, pos_ - start)).empty()) {
        std::string text;
        if (!unescape(trim_xml_space(s_.substr(start, pos_ - start)), text)) return failure();
        return json(std::move(text));
      }
      if (pos_ >= s_.size()) return fail_with("no root element");
      if (skip_markup()) {
        // skip_markup also returns true when it failed, so error_ decides between moving on and
        // stopping.
        if (!error_.empty()) return failure();
        continue;
      }
      if (s_.substr(pos_, 9) == "<![CDATA[") {
        const std::size_t end = s_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return fail_with("unterminated CDATA section");
        std::string_view data = trim_xml_space(s_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
        if (!data.empty()) return json(std::string(data));
        continue;
      }
      return element();
    }
  }

 private:
  std::expected<json, ContentTyperError> failure() {
    return std::unexpected(ContentTyperError::structured_parse_failed("xml", error_));
  }
  std::expected<json, ContentTyperError> fail_with(std::string message) {
    error_ = std::move(message);
    return failure();
  }
  // Keeps only the first failure and stamps it with the byte offset reached, so helpers that fail
  // in turn do not overwrite the first cause.
  bool fail(std::string message) {
    if (error_.empty()) error_ = fmt::format("{} at byte {}", message, pos_);
    return false;
  }

  // Comments, processing instructions and declarations; true when one was
  // passed (or failed, with error_ set).
  bool skip_markup() {
    // Moves past the first `end` after `from`; when there is none, it records the failure and
    // parks pos_ at the end. Either way it returns true, because markup was recognised.
    auto skip_to = [&](std::string_view end, std::size_t from) {
      const std::size_t at = s_.find(end, from);
      if (at == std::string_view::npos) {
        fail("unterminated markup");
        pos_ = s_.size();
      } else {
        pos_ = at + end.size();
      }
      return true;
    };
    const std::string_view rest = s_.substr(pos_);
    if (rest.starts_with("<!--")) return skip_to("-->", pos_ + 4);
    if (rest.starts_with("<?")) return skip_to("?>", pos_ + 2);
    // Quotes hide brackets and '>' from the count, and '>' ends the declaration only outside
    // brackets: in <!DOCTYPE a [<!ENTITY e "x>">]> the quoted '>' and the ENTITY's own '>' are
    // passed over, and only the last one ends it.
    if (rest.starts_with("<!") && !rest.starts_with("<![CDATA[")) {
      // A declaration, possibly with an internal subset in brackets; passed
      // over unread.
      std::size_t i = pos_ + 2;
      int brackets = 0;
      char quote = 0;
      for (; i < s_.size(); ++i) {
        const char c = s_[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++brackets;
        } else if (c == ']') {
          --brackets;
        } else if (c == '>' && brackets <= 0) {
          break;
        }
      }
      if (i >= s_.size()) {
        fail("unterminated declaration");
        pos_ = s_.size();
      } else {
        pos_ = i + 1;
      }
      return true;
    }
    return false;
  }

  // Appends raw to out with references replaced, copying each run between them in one go. A
  // reference must close with ';' within 12 bytes of its '&', so its name is at most 11 bytes
  // long.
  bool unescape(std::string_view raw, std::string& out) {
    out.reserve(out.size() + raw.size());
    for (std::size_t i = 0; i < raw.size();) {
      const std::size_t amp = raw.find('&', i);
      out.append(raw.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
      if (amp == std::string_view::npos) break;
      const std::size_t semi = raw.find(';', amp);
      if (semi == std::string_view::npos || semi - amp > 12) return fail("malformed reference");
      const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
      if (name == "lt") out += '<';
      else if (name == "gt") out += '>';
      else if (name == "amp") out += '&';
      else if (name == "apos") out += '\'';
      else if (name == "quot") out += '"';
      else if (name.size() > 1 && name[0] == '#') {
        // Only a lowercase 'x' marks hex, so "&#X41;" fails because 'X' is read as a decimal
        // digit.
        const bool hex = name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) return fail("malformed character reference");
        std::uint32_t cp = 0;
        for (char c : digits) {
          int v;
          if (c >= '0' && c <= '9') v = c - '0';
          else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') v = (c | 0x20) - 'a' + 10;
          else return fail("malformed character reference");
          cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
          // Checked after every digit, so cp is at most 0x10FFFF before the next multiply, and
          // 0x10FFFF * 16 + 15 fits in 32 bits. "&#x1F600;" gives 0x1F600, which is written as
          // four UTF-8 bytes.
          if (cp > 0x10FFFF) return fail("character reference out of range");
        }
        // Zero and the surrogates D800 to DFFF are refused even though they are within range.
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("character reference out of range");
        base_utils::utf8_append(out, static_cast<char32_t>(cp));
      } else {
        return fail(fmt::format("undefined entity '{}'", name));
      }
      i = semi + 1;
    }
    return true;
  }

  // Returns an empty view when pos_ is not on a name byte. An empty end-tag name, as in "</>",
  // then fails the match against the open element.
  std::string_view read_name() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && name_char(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // Drops everything up to the first colon: "x:y" gives "y", "a:b:c" gives "b:c", and a name
  // without a colon stays whole.
  static std::string_view local_name(std::string_view name) {
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
  }

  void skip_space() {
    while (pos_ < s_.size() && xml_space(s_[pos_])) ++pos_;
  }

  // An element whose end tag is still awaited: its full name, to match that tag, and the object
  // that gathers its attributes, children and text.
  struct Open {
    std::string name;
    json object;
  };

  // Reads a start tag at pos_ ('<'); pushes the element, or closes it at once
  // when it is empty. Returns false on a malformed tag.
  bool start_tag(std::vector<Open>& stack, bool& closed, json& closed_value) {
    ++pos_;
    std::string_view name = read_name();
    if (name.empty()) return fail("malformed start tag");
    json object = json::object();
    for (;;) {
      skip_space();
      if (pos_ >= s_.size()) return fail("unterminated start tag");
      if (s_[pos_] == '>') {
        ++pos_;
        closed = false;
        break;
      }
      if (s_.substr(pos_, 2) == "/>") {
        pos_ += 2;
        closed = true;
        break;
      }
      std::string_view attr = read_name();
      if (attr.empty()) return fail("malformed attribute");
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != '=') return fail("attribute without value");
      ++pos_;
      skip_space();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail("unquoted attribute value");
      const char quote = s_[pos_++];
      const std::size_t end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return fail("unterminated attribute value");
      std::string value;
      const std::string_view raw = s_.substr(pos_, end - pos_);
      if (raw.find('<') != std::string_view::npos) return fail("'<' in attribute value");
      if (!unescape(raw, value)) return false;
      pos_ = end + 1;
      // Namespace declarations keep their full name, so "@xmlns:a" and "@xmlns:b" stay apart.
      // Other attributes lose their prefix, so "xml:lang" becomes "@lang", and a repeated local
      // name keeps the last value.
      const bool ns = attr == "xmlns" || attr.starts_with("xmlns:");
      object["@" + std::string(ns ? attr : local_name(attr))] = std::move(value);
    }
    // An empty element is not pushed. Its name goes out through last_name_, because closed_value
    // carries only the object.
    if (closed) {
      closed_value = std::move(object);
      (void)name;
      last_name_ = std::string(name);
      return true;
    }
    // Only open elements count toward the depth bound; self-closing ones never enter the stack.
    if (stack.size() >= kMaxStructuredDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxStructuredDepth));
    stack.push_back(Open{std::string(name), std::move(object)});
    return true;
  }

  // Builds the root without recursion. Open elements sit on an explicit stack, each finished one
  // is stored in its parent, and the root is returned when the stack empties.
  std::expected<json, ContentTyperError> element() {
    std::vector<Open> stack;
    // Stores a finished element in its parent under its local name, so a later sibling with the
    // same name replaces an earlier one. With no parent, it returns the value as the root.
    auto attach = [&](std::string_view name, json value) -> std::optional<json> {
      if (stack.empty()) return value;
      stack.back().object[std::string(local_name(name))] = std::move(value);
      return std::nullopt;
    };
    for (;;) {
      if (pos_ >= s_.size()) return fail_with("unexpected end of document");
      // Text is met only inside an open element, because the loop starts at the root's '<' and
      // returns when the root closes. Text with no '<' after it means the document ended inside an
      // element.
      if (s_[pos_] != '<') {
        const std::size_t end = s_.find('<', pos_);
        if (end == std::string_view::npos) return fail_with("unexpected end of document");
        std::string_view raw = trim_xml_space(s_.substr(pos_, end - pos_));
        if (!raw.empty()) {
          std::string text;
          if (!unescape(raw, text)) return failure();
          stack.back().object["$text"] = std::move(text);
        }
        pos_ = end;
        continue;
      }
      if (s_.substr(pos_, 9) == "<![CDATA[") {
        const std::size_t end = s_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return fail_with("unterminated CDATA section");
        std::string_view data = trim_xml_space(s_.substr(pos_ + 9, end - pos_ - 9));
        if (!data.empty()) stack.back().object["$text"] = std::string(data);
        pos_ = end + 3;
        continue;
      }
      if (skip_markup()) {
        if (!error_.empty()) return failure();
        continue;
      }
      // The end tag must spell the open element's full name, prefix included: <a:x> closed by
      // </b:x> fails even though both local names are x.
      if (s_.substr(pos_, 2) == "</") {
        if (stack.empty()) return fail_with("end tag without a start tag");
        pos_ += 2;
        std::string_view name = read_name();
        skip_space();
        if (pos_ >= s_.size() || s_[pos_] != '>') return fail_with("malformed end tag");
        ++pos_;
        if (name != stack.back().name) {
          fail(fmt::format("end tag '{}' does not match '{}'", name, stack.back().name));
          return failure();
        }
        Open done = std::move(stack.back());
        stack.pop_back();
        if (auto root = attach(done.name, std::move(done.object))) return std::move(*root);
        continue;
      }
      bool closed = false;
      json value;
      if (!start_tag(stack, closed, value)) return failure();
      if (closed) {
        if (auto root = attach(last_name_, std::move(value))) return std::move(*root);
      }
    }
  }

  // A view of the caller's text; the reader and every view taken from it must not outlive that
  // text.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
  std::string last_name_;
};

}  // namespace

std::expected<json, ContentTyperError> read_xml_value(std::string_view text) { return XmlReader(text).run(); }

}  // namespace dodidod::content_typer
