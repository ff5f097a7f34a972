/*
 * The reader walks the text once by a position index, keeping only a stack of open brackets and a
 * flag for whether a value is wanted. When a value is wanted it opens a container or reads a
 * scalar; otherwise it expects a comma, the matching close or, with the stack empty, the end of
 * the text. Strings and member names are decoded into one buffer that is cleared and refilled for
 * each string, so a handler must take what it needs before returning. Failures record a message
 * with a line and column worked out from the position; read builds a Reader and runs it.
 */
#pragma once
// A strict JSON reader that hands events to a handler, for flattening large
// bodies faster than a general library: one pass, strings copied in runs,
// nesting kept on a small stack. It accepts what the JSON value model's reader
// accepts (a leading UTF-8 byte-order mark included) and refuses the rest.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base_utils/utf8.hpp"

namespace dodidod::content_typer::json_events {

// Handler: null(), boolean(bool), number_integer(int64), number_unsigned(uint64),
// number_float(double, const std::string&), string(std::string&),
// start_object(size_t), key(std::string&), end_object(), start_array(size_t),
// end_array(); each returns false to stop (the handler keeps its own reason).
template <typename Handler>
class Reader {
 public:
  // Only a view and a reference are kept, so the text and the handler must outlive the reader.
  Reader(std::string_view text, Handler& handler) : s_(text), h_(handler) {}

  // True when the whole text is one JSON document; otherwise `error` says why
  // unless the handler stopped the read.
  bool run(std::string& error) {
    // The whole text is checked for UTF-8 up front, so string runs can later be copied without
    // per-byte checks; the error position is the first bad byte.
    if (auto bad = base_utils::utf8_error(s_)) {
      pos_ = bad->valid_up_to;
      return fail(error, "invalid UTF-8 byte");
    }
    // A byte-order mark is skipped only at the very start.
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    std::vector<char> stack;
    bool want_value = true;
    for (;;) {
      skip_space();
      if (want_value) {
        if (pos_ >= s_.size()) return fail(error, "unexpected end of input; expected a value");
        const char c = s_[pos_];
        if (c == '{' || c == '[') {
          ++pos_;
          // std::size_t(-1) is passed as the element count, since the count is not known before
          // reading.
          if (!(c == '{' ? h_.start_object(std::size_t(-1)) : h_.start_array(std::size_t(-1)))) return false;
          stack.push_back(c);
          skip_space();
          // An empty container closes at once, so the comma-or-close branch never sees a container
          // with nothing read.
          if (pos_ < s_.size() && s_[pos_] == (c == '{' ? '}' : ']')) {
            ++pos_;
            stack.pop_back();
            if (!(c == '{' ? h_.end_object() : h_.end_array())) return false;
            want_value = false;
            continue;
          }
          // After "{" the first member name and colon are read here, so the next turn reads that
          // member's value.
          if (c == '{') {
            if (!read_key(error)) return false;
          }
          continue;
        }
        if (!scalar(error)) return false;
        want_value = false;
        continue;
      }
      // An empty stack after a value means the document is complete; only whitespace, already
      // skipped, may follow.
      if (stack.empty()) {
        if (pos_ != s_.size()) return fail(error, "unexpected text after the document");
        return true;
      }
      if (pos_ >= s_.size()) return fail(error, "unexpected end of input");
      const char c = s_[pos_++];
      if (c == ',') {
        // In an object a comma is followed by the next name and colon; a trailing comma such as
        // "[1,]" fails later in scalar with "expected a value".
        if (stack.back() == '{' && !read_key(error)) return false;
        want_value = true;
      } else if (c == (stack.back() == '{' ? '}' : ']')) {
        const bool object = stack.back() == '{';
        stack.pop_back();
        if (!(object ? h_.end_object() : h_.end_array())) return false;
      } else {
        // Steps back so the reported column points at the unexpected character.
        --pos_;
        return fail(error, stack.back() == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

 private:
  bool fail(std::string& error, std::string_view what) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error = std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }

  void skip_space() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      // Only the four JSON whitespace characters are skipped.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // A member name and its colon; the value follows.
  bool read_key(std::string& error) {
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != '"') return fail(error, "expected a member name");
    if (!read_string(error)) return false;
    if (!h_.key(buf_)) return false;
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != ':') return fail(error, "expected ':'");
    ++pos_;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_u16(std::uint32_t& out) {
    // Fails when fewer than four characters remain.
    if (s_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hex(s_[pos_ + static_cast<std::size_t>(i)]);
      if (v < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    pos_ += 4;
    return true;
  }

  // The string at pos_ (a quote) into buf_.
  bool read_string(std::string& error) {
    ++pos_;
    buf_.clear();
    for (;;) {
      const std::size_t start = pos_;
      // A run of ordinary characters is copied in one append; the scan stops at a quote, a
      // backslash or a control byte below 0x20.
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      buf_.append(s_.data() + start, pos_ - start);
      if (pos_ >= s_.size()) return fail(error, "unterminated string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return fail(error, "control character in string");
      if (++pos_ >= s_.size()) return fail(error, "unterminated string");
      switch (s_[pos_++]) {
        case '"': buf_ += '"'; break;
        case '\\': buf_ += '\\'; break;
        case '/': buf_ += '/'; break;
        case 'b': buf_ += '\b'; break;
        case 'f': buf_ += '\f'; break;
        case 'n': buf_ += '\n'; break;
        case 'r': buf_ += '\r'; break;
        case 't': buf_ += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_u16(cp)) return fail(error, "invalid \\u escape");
          // A low surrogate must follow a high one, so one on its own is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error, "lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (s_.substr(pos_, 2) != "\\u") return fail(error, "high surrogate without a low one");
            pos_ += 2;
            if (!read_u16(low) || low < 0xDC00 || low > 0xDFFF) return fail(error, "high surrogate without a low one");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          base_utils::utf8_append(buf_, static_cast<char32_t>(cp));
          break;
        }
        // Steps back so the error points at the escape letter.
        default: --pos_; return fail(error, "invalid escape");
      }
    }
  }

  bool literal(std::string_view word) {
    // substr stops at the text's end, so a truncated "tru" fails the compare.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool scalar(std::string& error) {
    // Callers test pos_ against the size before calling, so this read stays in range.
    const char c = s_[pos_];
    if (c == '"') return read_string(error) && h_.string(buf_);
    if (c == 't') return literal("true") ? h_.boolean(true) : fail(error, "invalid literal");
    if (c == 'f') return literal("false") ? h_.boolean(false) : fail(error, "invalid literal");
    if (c == 'n') return literal("null") ? h_.null() : fail(error, "invalid literal");
    if (c != '-' && (c < '0' || c > '9')) return fail(error, "expected a value");
    return number(error);
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(std::string& error) {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    // A leading zero takes one digit only; top-level "01" reads 0, then fails with "unexpected
    // text after the document".
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail(error, "invalid number");
    }
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return fail(error, "invalid number");
      integral = false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return fail(error, "invalid number");
      integral = false;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // Integers go to int64 when negative and uint64 otherwise; one too large for these, such as
    // 18446744073709551616, falls through to the double path.
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) return h_.number_integer(v);
      } else {
        std::uint64_t v = 0;
        if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) return h_.number_unsigned(v);
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    // from_chars reports out_of_range for both overflow and underflow; strtod then gives an
    // infinity on overflow, refused below, and a tiny or zero value on underflow, kept.
    if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(first, last).c_str(), nullptr);
    if (!std::isfinite(d)) {
      // The position goes back so the error names the number's first character.
      pos_ = start;
      return fail(error, "number overflow");
    }
    // number_float receives an empty string, not the number's text.
    return h_.number_float(d, empty_);
  }

  std::string_view s_;
  Handler& h_;
  std::size_t pos_ = 0;
  std::string buf_;
  // Stays empty; its only use is as number_float's text argument.
  const std::string empty_;
};

template <typename Handler>
bool read(std::string_view text, Handler& handler, std::string& error) {
  return Reader<Handler>(text, handler).run(error);
}

}  // namespace dodidod::content_typer::json_events
