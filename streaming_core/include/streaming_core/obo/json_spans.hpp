#pragma once
// A JSON text read into a flat tree that remembers where every value lies in
// the text, so that a rewrite can put new values into the text as written
// and leave every other byte alone. The grammar is strict (one value, white
// space around it, UTF-8), except that a reader may be asked to take lone
// surrogate escapes, as Python's json takes them. The reader's error texts
// name a token only by its kind and length, never by its bytes: the text is
// body content that may be denied.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base_utils/large_buffer.hpp"

namespace dodidod::streaming_core::obo {

// An array of plain values that a reader appends to in its innermost loops,
// an element every few bytes of a text: the append is inlined wherever it
// is called (a standard vector's is left to the compiler, which stops
// inlining it once a unit grows), and only growing is a call. Memory as a
// TableVector's.
template <class T>
class AppendArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  AppendArray() = default;
  AppendArray(const AppendArray& other) { copy(other); }
  AppendArray(AppendArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  AppendArray& operator=(const AppendArray& other) {
    if (this != &other) {
      size_ = 0;
      copy(other);
    }
    return *this;
  }
  AppendArray& operator=(AppendArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~AppendArray() { release(); }

  [[gnu::always_inline]] void push_back(const T& value) {
    if (size_ == capacity_) [[unlikely]]
      grow();
    data_[size_++] = value;
  }
  void reserve(std::size_t n) {
    if (n > capacity_) reallocate(n);
  }
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  [[gnu::noinline]] void grow() { reallocate(capacity_ < 8 ? 16 : 2 * capacity_); }
  void reallocate(std::size_t n) {
    T* fresh = base_utils::TableAllocator<T>().allocate(n);
    if (size_ != 0) std::memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(T));
    const std::size_t size = size_;
    release();
    data_ = fresh;
    size_ = size;
    capacity_ = n;
  }
  void copy(const AppendArray& other) {
    reserve(other.size_);
    if (other.size_ != 0) std::memcpy(static_cast<void*>(data_), other.data_, other.size_ * sizeof(T));
    size_ = other.size_;
  }
  void release() noexcept {
    if (data_ != nullptr) base_utils::TableAllocator<T>().deallocate(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class JsonSpans {
 public:
  using Index = std::uint32_t;
  enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

  // 16 bytes: a body of tiny values has a node every few bytes.
  class Node {
   public:
    Index begin = 0;  // the value's bytes in the text, quotes included
    Index end = 0;
    Index next = 0;  // the node after this one's descendants

    Kind kind() const { return static_cast<Kind>(meta_ & kKindBits); }
    bool member() const { return (meta_ & kMember) != 0; }    // an object member, with a name
    bool escaped() const { return (meta_ & kEscaped) != 0; }  // the string value holds a backslash
    bool key_escaped() const { return (meta_ & kKeyEscaped) != 0; }

   private:
    friend class JsonSpans;
    friend class JsonSpansReader;
    static constexpr std::uint32_t kKindBits = 7;
    static constexpr std::uint32_t kMember = 8;
    static constexpr std::uint32_t kEscaped = 16;
    static constexpr std::uint32_t kKeyEscaped = 32;
    static constexpr unsigned kDistanceShift = 6;
    // Kind, flags, and for a member how many bytes before the value its
    // name begins.
    std::uint32_t meta_ = 0;
  };
  // Names may begin at most this far before their value.
  static constexpr std::size_t kMaxNameDistance = (std::size_t{1} << 26) - 1;

  // Whether the members a later one of the same name shadows are found as
  // the text is read, or only once flag_names() is called: a reader that
  // may never ask skips the cost (the larger part of reading a body of many
  // members).
  enum class Names : std::uint8_t { Flagged, Later };

  // Reads `text`, which must outlive the result. Texts longer than
  // `max_bytes` or nested deeper than `max_nesting` containers are refused;
  // so is a lone surrogate escape unless `lone_surrogates`.
  static std::expected<JsonSpans, std::string> parse(std::string_view text, std::size_t max_bytes,
                                                     std::size_t max_nesting, bool lone_surrogates = false,
                                                     Names names = Names::Flagged);
  // Reads `text` as parse() does, and accepts and refuses the same texts,
  // but keeps only its scalar and string values written in at least
  // `shortest` bytes (quotes included): nodes one after another, each its
  // own `next`, none a container or a member's name. For a scan that
  // only looks at values, and needs the tree only once something is found.
  // Its names are never flagged.
  static std::expected<JsonSpans, std::string> parse_values(std::string_view text, std::size_t max_bytes,
                                                            std::size_t max_nesting, bool lone_surrogates,
                                                            std::size_t shortest);
  // As parse_values(), for a rewrite that needs the tree only where an
  // object gives a name twice (escapes decoded): nothing once one does, or
  // once an object has more than 1,024 names, and the reading stops there
  // (what follows is not checked). `dotted`, when given, is set when a
  // name read (escapes decoded) holds a ".".
  static std::expected<std::optional<JsonSpans>, std::string> parse_values_unless_repeated(
      std::string_view text, std::size_t max_bytes, std::size_t max_nesting, bool lone_surrogates,
      std::size_t shortest, bool* dotted = nullptr);
  // What parse_values() keeps of a text given in blocks one after another,
  // read where the blocks lie: runs of values, each a tree over a stretch
  // of the text (a block, or a copy of the few bytes around a block's end
  // that a token may cross) whose nodes lie `offset` bytes into the text.
  struct ValuesInBlocks {
    std::vector<JsonSpans> runs;
    std::vector<std::size_t> offsets;
    std::deque<std::string> copies;  // the stretches copied, which runs may read
    bool escaped_strings = false;
    bool exclaims = false;
    bool word_escapes = false;
  };
  // As parse_values(), without joining the blocks: nothing when the text is
  // better read whole, which is always so when it does not parse (the whole
  // reading words the error) and may be so for blocks too small to gain.
  // `on_run` is given each run as soon as it is read, while its text is
  // likely still in the caches, with its offset and whether a string of it
  // may hold a "!" (as written, or escaped); a run it answers false is not
  // kept.
  static std::optional<ValuesInBlocks> parse_values_in(
      std::span<const std::string_view> blocks, std::size_t max_bytes, std::size_t max_nesting,
      bool lone_surrogates, std::size_t shortest,
      const std::function<bool(const JsonSpans&, std::size_t, bool)>& on_run = {});
  // Finds the shadowed members of a tree read with Names::Later, as the
  // reader would have; nothing when they are known.
  void flag_names();
  bool names_flagged() const { return names_flagged_; }

  std::string_view text() const { return text_; }
  static constexpr Index root() { return 0; }
  // Whether a later member of the same object has the same name as member
  // `n` (escapes decoded): readers keep that one.
  // Both need the names flagged.
  bool shadowed(Index n) const {
    assert(names_flagged_);
    return n / 64 < shadowed_.size() && (shadowed_[n / 64] >> (n % 64) & 1) != 0;
  }
  // Whether another member of the same object has member `n`'s name.
  bool name_repeated(Index n) const {
    assert(names_flagged_);
    return shadowed(n) || (n / 64 < shadowing_.size() && (shadowing_[n / 64] >> (n % 64) & 1) != 0);
  }
  // Whether a member's name (escapes decoded) holds a ".".
  bool dotted_names() const {
    assert(names_flagged_);
    return dotted_names_;
  }
  // How many members are shadowed by a later one of the same name.
  std::size_t shadowed_count() const {
    assert(names_flagged_);
    return shadowed_count_;
  }
  const Node& node(Index n) const { return nodes_[n]; }
  // How many nodes were kept: of a tree read by parse(), every value.
  Index node_count() const { return static_cast<Index>(nodes_.size()); }
  // Whether a string value holds an escape.
  bool escaped_strings() const { return escaped_strings_; }
  // Whether a "!" may stand in a string or name as written: false only when
  // none does.
  bool exclaims() const { return exclaims_; }
  // Whether a \u escape in a string or name may stand for an ASCII letter
  // or digit, "!" or "-", which writers leave as they are (they escape
  // controls, quotes, non-ASCII and, some, "<", ">" and "&"): false only when
  // none does. Other escapes stand for none of the characters of a word or
  // a mark, so without these a word a string holds stands in the text as
  // written.
  bool word_escapes() const { return word_escapes_; }
  // A container's elements or members, in the order written.
  std::vector<Index> children(Index n) const;
  // The value's bytes as written.
  std::string_view raw(Index n) const { return text_.substr(nodes_[n].begin, nodes_[n].end - nodes_[n].begin); }

  // The text a string value stands for, escapes decoded; a lone surrogate
  // escape as the three bytes its code point would take (not valid UTF-8).
  std::string string_value(Index n) const;
  // An object member's name, escapes decoded.
  std::string key(Index n) const;
  // Where a member's name begins (after its opening quote) and ends (at its
  // closing quote).
  Index key_begin(Index n) const { return nodes_[n].begin - (nodes_[n].meta_ >> Node::kDistanceShift); }
  Index key_end(Index n) const;
  // The name as written, which is the name itself when it holds no escape.
  std::string_view raw_key(Index n) const {
    const Index begin = key_begin(n);
    return text_.substr(begin, key_end(n) - begin);
  }

  // Length of the value written compactly: strings as `append_string`
  // writes them, numbers with their digits as read, no white space, and of
  // a name given twice in an object only the last member (as readers keep
  // it).
  std::size_t compact_size(Index n) const;

  // The value by kind and size only, for texts that must not quote content:
  // "String [12 bytes]", "Number [3 bytes]", "Bool(true)", "Null",
  // "Array [2 elements]", "Object {3 members}".
  std::string describe(Index n) const;

 private:
  explicit JsonSpans(std::string_view text) : text_(text) {}

  std::string_view text_;
  AppendArray<Node> nodes_;  // in the order the values begin
  // A bit per node, apart from the nodes: a member is flagged when a later
  // one comes, and its node lies far back by then.
  std::vector<std::uint64_t> shadowed_;
  // A bit per node as well: the last member of a name given more than once.
  // Members that shadow others may have one set too.
  std::vector<std::uint64_t> shadowing_;
  std::size_t shadowed_count_ = 0;
  bool dotted_names_ = false;
  bool names_flagged_ = true;
  bool escaped_strings_ = false;
  bool exclaims_ = false;
  bool word_escapes_ = false;

  friend class JsonSpansReader;
  friend class NameFlagger;
};

// Appends `value` as a JSON string: quotes, `"` and `\` escaped, controls as
// \b \f \n \r \t or \u00XX, everything else as UTF-8 (invalid sequences
// become U+FFFD).
void append_json_string(std::string& out, std::string_view value);
std::size_t json_string_size(std::string_view value);

// The text that the inside of a string as a reader accepted it stands for,
// escapes decoded (a lone surrogate as string_value() writes it).
std::string json_string_content(std::string_view written);

// "String [12 bytes]": how texts name a string they must not quote.
std::string describe_string(std::size_t bytes);

// The character a JSON escape of one letter stands for (the letter after the
// backslash: " \ / b f n r t), or nothing for any other letter.
constexpr std::optional<char> json_escaped_char(char letter) {
  switch (letter) {
    case '"': case '\\': case '/': return letter;
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
  }
}

}  // namespace dodidod::streaming_core::obo
