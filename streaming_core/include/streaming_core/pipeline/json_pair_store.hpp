#pragma once
// The JSON scanner's kept pairs: dotted path -> null, boolean, number or text,
// a later pair for a path replacing the earlier value. A large document keeps
// hundreds of thousands of them, so they are stored flat: texts in pages that
// never move, or left where they lie in a block the store keeps alive;
// entries in one vector; an open-addressing index by path. Key order (the
// byte order of the paths) is produced when asked for.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base_utils/byte_arena.hpp"
#include "base_utils/large_buffer.hpp"

namespace dodidod::streaming_core::pipeline {

class JsonPairStore {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, Text };

  struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    double number = 0;
    std::string_view text;

    static Value null() { return {Kind::Null, false, 0, 0, {}}; }
    static Value of_bool(bool b) { return {Kind::Boolean, b, 0, 0, {}}; }
    static Value of_int(std::int64_t i) { return {Kind::Integer, false, i, 0, {}}; }
    static Value of_float(double d) { return {Kind::Float, false, 0, d, {}}; }
    static Value of_text(std::string_view t) { return {Kind::Text, false, 0, 0, t}; }
  };

  // The entries with the smallest paths that head() keeps: enough for the
  // first 80 characters of the store written as JSON, each entry taking at
  // least five.
  static constexpr std::size_t kHeadSize = 20;

  JsonPairStore();
  JsonPairStore(const JsonPairStore&) = delete;
  JsonPairStore& operator=(const JsonPairStore&) = delete;
  JsonPairStore(JsonPairStore&&) noexcept = default;
  JsonPairStore& operator=(JsonPairStore&&) noexcept = default;
  ~JsonPairStore() = default;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view path(std::size_t i) const;
  Value value(std::size_t i) const;
  // The entry stored under `path`, or size() when there is none.
  std::size_t find(std::string_view path) const;

  // Room for `entries` entries without regrowing the entries or the index.
  void reserve(std::size_t entries);

  // Starts loading the index slot of `path`, ahead of a put().
  void prefetch(std::string_view path) const;

  // Stores `value` under `path`, replacing what was stored there; its text is
  // copied. Returns the entry's index.
  std::size_t put(std::string_view path, const Value& value);
  // The same for a text that lies in `holder`'s buffer, which must not change
  // while the store or a keeper() lives: the text is kept where it lies.
  std::size_t put_held(std::string_view path, std::string_view text, const std::shared_ptr<const void>& holder);

  // Keeps every text stored so far or later alive, for views of them (such
  // as chunks of a fingerprint map) that may outlive the store.
  std::shared_ptr<const void> keeper() const { return texts_; }

  // Every entry's index, in key order.
  std::vector<std::size_t> key_order() const;
  // The entries with the kHeadSize smallest paths (all when fewer), in key order.
  std::span<const std::uint32_t> head() const { return head_; }

  // The pairs as a JSON object.
  nlohmann::json to_json() const;
  static nlohmann::json to_json(const Value& value);

 private:
  struct Texts {
    base_utils::ByteArena arena;
    std::vector<std::shared_ptr<const void>> holders;
  };
  // 32 bytes: a large document keeps hundreds of thousands.
  struct Entry {
    const char* path;
    const char* text;       // Text only
    std::uint64_t payload;  // Text: its size; Boolean, Integer, Float: the value's bits
    std::uint32_t path_size;
    Kind kind;
  };

  static std::uint64_t hash_of(std::string_view path);
  // Slot of `path` in the index: its entry, or the empty slot to fill.
  std::size_t probe(std::string_view path, std::uint64_t hash) const;
  std::size_t put_entry(std::string_view path, const Value& value, const char* text);
  void grow_index(std::size_t slots);
  void add_to_head(std::uint32_t entry);

  std::shared_ptr<Texts> texts_;
  base_utils::TableVector<Entry> entries_;
  // 0: empty; else the entry's index + 1 in the low half, a hash tag in the high half.
  base_utils::TableVector<std::uint64_t> slots_;
  std::vector<std::uint32_t> head_;
  const void* last_holder_ = nullptr;
};

}  // namespace dodidod::streaming_core::pipeline
