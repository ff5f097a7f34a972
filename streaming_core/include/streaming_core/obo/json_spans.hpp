#pragma once
// A JSON text read into a flat tree that remembers where every value lies in
// the text, so that a rewrite can put new values into the text as written
// and leave every other byte alone. The grammar is strict (one value, white
// space around it, UTF-8, no lone surrogates). The reader's error texts name
// a token only by its kind and length, never by its bytes: the text is body
// content that may be denied.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dodidod::streaming_core::obo {

class JsonSpans {
 public:
  using Index = std::uint32_t;
  enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

  struct Node {
    Index begin = 0;  // the value's bytes in the text, quotes included
    Index end = 0;
    Index key_begin = 0;  // an object member's name, between its quotes
    Index key_end = 0;
    Index next = 0;  // the node after this one's descendants
    Kind kind = Kind::Null;
    bool member = false;   // an object member, with a name
    bool escaped = false;  // the string value holds a backslash
    bool key_escaped = false;
  };

  // Reads `text`, which must outlive the result. Texts longer than
  // `max_bytes` or nested deeper than `max_nesting` containers are refused.
  static std::expected<JsonSpans, std::string> parse(std::string_view text, std::size_t max_bytes,
                                                     std::size_t max_nesting);

  std::string_view text() const { return text_; }
  static constexpr Index root() { return 0; }
  const Node& node(Index n) const { return nodes_[n]; }
  // A container's elements or members, in the order written.
  std::vector<Index> children(Index n) const;
  // The value's bytes as written.
  std::string_view raw(Index n) const { return text_.substr(nodes_[n].begin, nodes_[n].end - nodes_[n].begin); }

  // The text a string value stands for, escapes decoded.
  std::string string_value(Index n) const;
  // An object member's name, escapes decoded.
  std::string key(Index n) const;
  // The name as written, which is the name itself when it holds no escape.
  std::string_view raw_key(Index n) const {
    return text_.substr(nodes_[n].key_begin, nodes_[n].key_end - nodes_[n].key_begin);
  }

  // Length of the value written compactly: strings as `append_string`
  // writes them, numbers with their digits as read, no white space.
  std::size_t compact_size(Index n) const;

  // The value by kind and size only, for texts that must not quote content:
  // "String [12 bytes]", "Number [3 bytes]", "Bool(true)", "Null",
  // "Array [2 elements]", "Object {3 members}".
  std::string describe(Index n) const;

 private:
  explicit JsonSpans(std::string_view text) : text_(text) {}

  std::string_view text_;
  std::vector<Node> nodes_;  // in the order the values begin

  friend class JsonSpansReader;
};

// Appends `value` as a JSON string: quotes, `"` and `\` escaped, controls as
// \b \f \n \r \t or \u00XX, everything else as UTF-8 (invalid sequences
// become U+FFFD).
void append_json_string(std::string& out, std::string_view value);
std::size_t json_string_size(std::string_view value);

// "String [12 bytes]": how texts name a string they must not quote.
std::string describe_string(std::size_t bytes);

}  // namespace dodidod::streaming_core::obo
