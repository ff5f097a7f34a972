#include "streaming_core/obo/json_spans.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base_utils/utf8.hpp"

namespace dodidod::streaming_core::obo {
namespace {

using Index = JsonSpans::Index;
using Kind = JsonSpans::Kind;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at`, or -1.
long hex4(std::string_view t, std::size_t at) {
  if (at + 4 > t.size()) return -1;
  long v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hex_digit(t[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// `content` is the inside of a string the reader accepted.
std::string decode(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (std::size_t p = 0; p < content.size();) {
    const std::size_t slash = content.find('\\', p);
    if (slash == std::string_view::npos) {
      out.append(content.substr(p));
      break;
    }
    out.append(content.substr(p, slash - p));
    const char e = content[slash + 1];
    p = slash + 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto cp = static_cast<char32_t>(hex4(content, p));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const auto low = static_cast<char32_t>(hex4(content, p + 2));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          p += 6;
        }
        base_utils::utf8_append(out, cp);
        break;
      }
      default: out += e;  // " \ /
    }
  }
  return out;
}

char escape_letter(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return c < 0x20 ? 'u' : 0;
  }
}

}  // namespace

class JsonSpansReader {
 public:
  JsonSpansReader(std::string_view text, std::size_t max_nesting)
      : doc_(text), t_(text), n_(text.size()), max_nesting_(max_nesting) {}

  std::expected<JsonSpans, std::string> run() {
    enum class Want { Value, MemberOrClose, Member, ElementOrClose, CommaOrClose };
    std::vector<Index> open;  // containers not yet closed
    Want want = Want::Value;
    bool have_key = false;
    Index key_begin = 0, key_end = 0;
    bool key_escaped = false;
    // A byte order mark may open the text, as it may for other readers.
    if (t_.starts_with("\xEF\xBB\xBF")) pos_ = 3;

    auto close = [&]() {
      const Index index = open.back();
      open.pop_back();
      JsonSpans::Node& node = doc_.nodes_[index];
      node.end = static_cast<Index>(pos_ + 1);
      node.next = static_cast<Index>(doc_.nodes_.size());
      ++pos_;
    };

    for (;;) {
      skip_ws();
      switch (want) {
        case Want::MemberOrClose:
        case Want::Member: {
          if (want == Want::MemberOrClose && at('}')) {
            close();
            break;
          }
          if (!at('"')) return fail(want == Want::Member ? "a member name" : "a member name or '}'");
          const std::size_t start = pos_;
          auto s = scan_string();
          if (!s) return std::unexpected(std::move(s.error()));
          key_begin = static_cast<Index>(start + 1);
          key_end = static_cast<Index>(pos_ - 1);
          key_escaped = *s;
          skip_ws();
          if (!at(':')) return fail("':'");
          ++pos_;
          have_key = true;
          want = Want::Value;
          continue;
        }
        case Want::ElementOrClose:
          if (at(']')) {
            close();
            break;
          }
          [[fallthrough]];
        case Want::Value: {
          if (pos_ >= n_) return fail(want == Want::ElementOrClose ? "a value or ']'" : "a value");
          const Index index = static_cast<Index>(doc_.nodes_.size());
          JsonSpans::Node node;
          node.begin = static_cast<Index>(pos_);
          if (have_key) {
            node.member = true;
            node.key_begin = key_begin;
            node.key_end = key_end;
            node.key_escaped = key_escaped;
            have_key = false;
          }
          const char c = t_[pos_];
          if (c == '{' || c == '[') {
            if (open.size() >= max_nesting_)
              return std::unexpected(fmt::format("nesting deeper than {} levels", max_nesting_));
            node.kind = c == '{' ? Kind::Object : Kind::Array;
            doc_.nodes_.push_back(node);
            open.push_back(index);
            ++pos_;
            want = c == '{' ? Want::MemberOrClose : Want::ElementOrClose;
            continue;
          }
          if (c == '"') {
            auto s = scan_string();
            if (!s) return std::unexpected(std::move(s.error()));
            node.kind = Kind::String;
            node.escaped = *s;
          } else if (c == '-' || is_digit(c)) {
            if (!scan_number()) return std::unexpected(fmt::format("invalid Number at byte {}", node.begin));
            node.kind = Kind::Number;
          } else if (literal("true")) {
            node.kind = Kind::True;
          } else if (literal("false")) {
            node.kind = Kind::False;
          } else if (literal("null")) {
            node.kind = Kind::Null;
          } else {
            return fail(want == Want::ElementOrClose ? "a value or ']'" : "a value");
          }
          node.end = static_cast<Index>(pos_);
          node.next = index + 1;
          doc_.nodes_.push_back(node);
          break;
        }
        case Want::CommaOrClose: {
          const bool object = doc_.nodes_[open.back()].kind == Kind::Object;
          if (at(',')) {
            ++pos_;
            want = object ? Want::Member : Want::Value;
            continue;
          }
          if (at(object ? '}' : ']')) {
            close();
            break;
          }
          return fail(object ? "',' or '}'" : "',' or ']'");
        }
      }
      // A value just ended.
      if (open.empty()) break;
      want = Want::CommaOrClose;
    }
    skip_ws();
    if (pos_ != n_) return fail("the end of the text after the value");
    return std::move(doc_);
  }

 private:
  bool at(char c) const { return pos_ < n_ && t_[pos_] == c; }

  void skip_ws() {
    while (pos_ < n_ && is_ws(t_[pos_])) ++pos_;
  }

  bool literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool scan_number() {
    if (t_[pos_] == '-') ++pos_;
    if (at('0')) {
      ++pos_;
    } else if (pos_ < n_ && is_digit(t_[pos_])) {
      while (pos_ < n_ && is_digit(t_[pos_])) ++pos_;
    } else {
      return false;
    }
    if (at('.')) {
      ++pos_;
      if (pos_ >= n_ || !is_digit(t_[pos_])) return false;
      while (pos_ < n_ && is_digit(t_[pos_])) ++pos_;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (pos_ >= n_ || !is_digit(t_[pos_])) return false;
      while (pos_ < n_ && is_digit(t_[pos_])) ++pos_;
    }
    return true;
  }

  // The string at `pos_` (its opening quote); moves past it. True when it
  // holds an escape.
  std::expected<bool, std::string> scan_string() {
    const std::size_t start = pos_;
    auto bad = [&](std::size_t p, std::string_view why) {
      return std::unexpected(
          fmt::format("invalid {} at byte {}: {} at byte {}", describe_string(token_size(start)), start, why, p));
    };
    std::size_t p = start + 1;
    bool escaped = false, high = false;
    for (;;) {
      if (p >= n_)
        return std::unexpected(fmt::format("unterminated {} at byte {}", describe_string(token_size(start)), start));
      const auto c = static_cast<unsigned char>(t_[p]);
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        if (p + 1 >= n_) return bad(p, "unfinished escape");
        switch (t_[p + 1]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            p += 2;
            continue;
          case 'u': break;
          default: return bad(p, "invalid escape");
        }
        const long cp = hex4(t_, p + 2);
        if (cp < 0) return bad(p, "invalid \\u escape");
        if (cp >= 0xDC00 && cp <= 0xDFFF) return bad(p, "lone surrogate escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const long low = t_.substr(p + 6, 2) == "\\u" ? hex4(t_, p + 8) : -1;
          if (low < 0xDC00 || low > 0xDFFF) return bad(p, "lone surrogate escape");
          p += 6;
        }
        p += 6;
        continue;
      }
      if (c < 0x20) return bad(p, "unescaped control character");
      high |= c >= 0x80;
      ++p;
    }
    if (high) {
      if (auto e = base_utils::utf8_error(t_.substr(start + 1, p - start - 1)))
        return bad(start + 1 + e->valid_up_to, "invalid UTF-8");
    }
    pos_ = p + 1;
    return escaped;
  }

  // Bytes of the string opening at `start` as written, up to its closing
  // quote or the end of the text.
  std::size_t token_size(std::size_t start) const {
    std::size_t p = start + 1;
    while (p < n_ && t_[p] != '"') p += t_[p] == '\\' ? 2 : 1;
    return std::min(p, n_) - start - 1;
  }

  // The token at `pos_`, by kind only.
  std::string found() const {
    if (pos_ >= n_) return "the end of the text";
    const char c = t_[pos_];
    switch (c) {
      case '{': case '}': case '[': case ']': case ':': case ',': return fmt::format("'{}'", c);
      case '"': return describe_string(token_size(pos_));
      default: break;
    }
    if (c == '-' || is_digit(c)) return "a Number";
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return "an invalid literal";
    return fmt::format("byte 0x{:02X}", static_cast<unsigned char>(c));
  }

  std::unexpected<std::string> fail(std::string_view expected) const {
    return std::unexpected(fmt::format("syntax error at byte {}: expected {}, found {}", pos_, expected, found()));
  }

  JsonSpans doc_;
  std::string_view t_;
  std::size_t n_;
  std::size_t max_nesting_;
  std::size_t pos_ = 0;
};

std::expected<JsonSpans, std::string> JsonSpans::parse(std::string_view text, std::size_t max_bytes,
                                                       std::size_t max_nesting) {
  if (text.size() > max_bytes)
    return std::unexpected(fmt::format("document of {} bytes exceeds {} bytes", text.size(), max_bytes));
  return JsonSpansReader(text, max_nesting).run();
}

std::string JsonSpans::string_value(Index n) const {
  const Node& node = nodes_[n];
  const std::string_view content = text_.substr(node.begin + 1, node.end - node.begin - 2);
  return node.escaped ? decode(content) : std::string(content);
}

std::string JsonSpans::key(Index n) const {
  const Node& node = nodes_[n];
  return node.key_escaped ? decode(raw_key(n)) : std::string(raw_key(n));
}

std::vector<Index> JsonSpans::children(Index n) const {
  std::vector<Index> out;
  if (nodes_[n].kind != Kind::Array && nodes_[n].kind != Kind::Object) return out;
  for (Index i = n + 1; i < nodes_[n].next; i = nodes_[i].next) out.push_back(i);
  return out;
}

std::size_t JsonSpans::compact_size(Index n) const {
  std::size_t size = 0;
  for (Index i = n; i < nodes_[n].next; ++i) {
    const Node& node = nodes_[i];
    if (i != n) {
      // Every element or member but a container's first follows a comma.
      const Node& before = nodes_[i - 1];
      const bool first = (before.kind == Kind::Array || before.kind == Kind::Object) && node.begin < before.end;
      if (!first) ++size;
      if (node.member) size += (node.key_escaped ? json_string_size(key(i)) : raw_key(i).size() + 2) + 1;
    }
    switch (node.kind) {
      case Kind::String: size += node.escaped ? json_string_size(string_value(i)) : node.end - node.begin; break;
      case Kind::Array:
      case Kind::Object: size += 2; break;
      default: size += node.end - node.begin;
    }
  }
  return size;
}

std::string JsonSpans::describe(Index n) const {
  const Node& node = nodes_[n];
  switch (node.kind) {
    case Kind::Null: return "Null";
    case Kind::False: return "Bool(false)";
    case Kind::True: return "Bool(true)";
    case Kind::Number: return fmt::format("Number [{} bytes]", node.end - node.begin);
    case Kind::String: return describe_string(node.escaped ? string_value(n).size() : node.end - node.begin - 2);
    case Kind::Array: return fmt::format("Array [{} elements]", children(n).size());
    case Kind::Object: return fmt::format("Object {{{} members}}", children(n).size());
  }
  return {};
}

void append_json_string(std::string& out, std::string_view value) {
  std::string repaired;
  if (base_utils::utf8_error(value)) {
    repaired = base_utils::utf8_lossy(value);
    value = repaired;
  }
  out.reserve(out.size() + value.size() + 2);
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    const char letter = escape_letter(c);
    if (!letter) continue;
    out.append(value.substr(plain, i - plain));
    out += '\\';
    out += letter;
    if (letter == 'u') out += fmt::format("{:04x}", c);
    plain = i + 1;
  }
  out.append(value.substr(plain));
  out += '"';
}

std::size_t json_string_size(std::string_view value) {
  std::string repaired;
  if (base_utils::utf8_error(value)) {
    repaired = base_utils::utf8_lossy(value);
    value = repaired;
  }
  std::size_t size = value.size() + 2;
  for (const char ch : value) {
    const char letter = escape_letter(static_cast<unsigned char>(ch));
    if (letter) size += letter == 'u' ? 5 : 1;
  }
  return size;
}

std::string describe_string(std::size_t bytes) { return fmt::format("String [{} bytes]", bytes); }

}  // namespace dodidod::streaming_core::obo
