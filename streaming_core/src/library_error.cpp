#include "streaming_core/library_error.hpp"

#include <array>

#include <fmt/format.h>

#include "base_utils/debug_fmt.hpp"

namespace dodidod::streaming_core {
namespace {

constexpr std::string_view kLastRead = "; last read: '";
constexpr std::string_view kExpected = "'; expected ";

// What the reader may name after "; expected ".
constexpr std::array<std::string_view, 16> kTokenNames = {
    "<uninitialized>", "true literal", "false literal", "null literal", "string literal", "number literal",
    "'['",             "'{'",          "']'",           "'}'",          "':'",            "','",
    "<parse error>",   "end of input", "'[', '{', or a literal", "unknown token"};

bool is_token_name(std::string_view text) {
  for (std::string_view name : kTokenNames)
    if (text == name) return true;
  return false;
}

// Bytes the token stood for: the reader writes a control character as <U+XXXX>.
std::size_t token_bytes(std::string_view token) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < token.size(); ++bytes) {
    if (token.substr(i).starts_with("<U+") && i + 8 <= token.size() && token[i + 7] == '>') {
      i += 8;
    } else {
      ++i;
    }
  }
  return bytes;
}

// The end of the string literal at the start of `token`, or npos when it
// does not end there.
std::size_t string_end(std::string_view token) {
  for (std::size_t i = 1; i < token.size(); ++i) {
    if (token[i] == '\\') {
      ++i;
    } else if (token[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::string token_shape(std::string_view token) {
  if (token.starts_with('"')) {
    const std::size_t end = string_end(token);
    if (end == std::string_view::npos) return fmt::format("String [{} bytes]", token_bytes(token) - 1);
    if (end == token.size()) return fmt::format("String [{} bytes]", token_bytes(token) - 2);
    // The reader keeps the string before a literal in what it "read": only
    // the literal is the token that failed.
    token.remove_prefix(end);
    for (bool skipped = true; skipped;) {
      skipped = false;
      for (std::string_view gap : {" ", ":", ",", "<U+0009>", "<U+000A>", "<U+000D>"}) {
        if (token.starts_with(gap)) {
          token.remove_prefix(gap.size());
          skipped = true;
        }
      }
    }
  }
  const bool number = !token.empty() && (token[0] == '-' || (token[0] >= '0' && token[0] <= '9'));
  return fmt::format("{} [{} bytes]", number ? "Number" : "Literal", token_bytes(token));
}

}  // namespace

std::string json_reader_error_text(std::string_view message) {
  const std::size_t start = message.find(kLastRead);
  if (start == std::string_view::npos) return std::string(message);
  const std::size_t token_start = start + kLastRead.size();
  // The token ends before "'; expected <a token name>" or at the closing
  // quote at the end; whatever else follows the token is part of it.
  std::size_t token_end = message.size();
  const std::size_t expected = message.rfind(kExpected);
  if (expected != std::string_view::npos && expected >= token_start &&
      is_token_name(message.substr(expected + kExpected.size()))) {
    token_end = expected;
  } else if (message.ends_with('\'') && message.size() - 1 >= token_start) {
    token_end = message.size() - 1;
  }
  const std::string_view token = message.substr(token_start, token_end - token_start);
  std::string out(message.substr(0, start));
  out += "; last read: ";
  out += token_shape(token);
  if (token_end < message.size()) out += message.substr(token_end + 1);
  return out;
}

LibraryError json_library_error(const nlohmann::json::exception& error) {
  std::string message = json_reader_error_text(error.what());
  std::string debug = "Error(" + base_utils::debug_str(message) + ")";
  return {std::move(message), std::move(debug)};
}

}  // namespace dodidod::streaming_core
