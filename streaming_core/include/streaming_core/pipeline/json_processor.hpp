#pragma once
// Streaming JSON scanner: reads a document block by block, without building a
// tree, and keeps its values as pairs of a dotted path and the value. Tolerant:
// malformed input yields fewer or odd pairs and log lines, never an error; the
// one error is a block above the buffer limit. String values that are JSON
// documents themselves are opened, three levels deep.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "streaming_core/config/config.hpp"
#include "streaming_core/pipeline/json_pair_store.hpp"

namespace dodidod::streaming_core::pipeline {

// (dotted path, value text) pairs.
using JsonPairs = std::vector<std::pair<std::string, std::string>>;

// An I/O error of kind out-of-memory: a block above the buffer limit, or kept
// paths over their length limit.
class JsonIoError {
 public:
  enum class Kind { BufferLimit, PathLimit };

  explicit JsonIoError(std::string message, Kind kind = Kind::BufferLimit)
      : message_(std::move(message)), kind_(kind) {}
  const std::string& display() const { return message_; }
  Kind kind() const { return kind_; }

 private:
  std::string message_;
  Kind kind_;
};

struct JsonFrame {
  enum class Kind { Array, Object };
  Kind kind;
  std::uint64_t index = 0;     // Array: the current element
  bool had_key = false;        // Array: a key was pushed on the path when it opened
  bool expecting_key = false;  // Object: the next string is a key
  bool names_credential = false;  // Object: its "name" member is a credential name (debug lines only)
  bool named = false;             // Object: its "name" member was read (debug lines only)

  // "Object { expecting_key: true }" / "Array { index: 2, had_key: false }".
  std::string debug() const;
};

// What one block did. The scan's described result, the list holding a copy of
// every pair kept so far, is `completed ? [collected()] : []`; handing out only
// the entries this block stored keeps callers linear in the input.
struct JsonBlockResult {
  // At least one pair was completed by this block (kept or not).
  bool completed = false;
  // The entries this block stored, with their final values, in key order.
  nlohmann::json changed = nlohmann::json::object();
};

// The same by reference: the entries of pairs() this block stored, each once,
// in key order. Valid until the processor's next call.
struct JsonBlockEntries {
  bool completed = false;
  const JsonPairStore* pairs = nullptr;
  std::vector<std::size_t> changed;
  // When the processor reports them: the texts this block kept that lost
  // their place to a later value of the same path before it ended (a
  // repeated name, a dotted name against nested members, names read
  // alike), and the values of a JSON text held in a string that its pairs
  // leave out (see flatten_string_value()); (path, text).
  JsonPairs set_aside;
};

class JsonProcessor {
 public:
  static constexpr std::uint64_t kDefaultMaxBufferSize = 1'048'576;
  static constexpr std::uint64_t kDefaultMinObjectLength = 64;
  static constexpr int kNestedDocumentDepth = 3;
  // Documents inside string values with more nested containers than this are
  // not opened: the rewrite reads no deeper document (obo::kMaxRedactionNesting)
  // and could not put a verdict on a value inside one. They are kept as the
  // text they are, the strings they hold set aside to be judged.
  static constexpr std::size_t kMaxContainerNesting = 512;
  // The kept pairs' paths may total at most the larger of these two: each
  // value deep in a document repeats every key above it in its path, so a
  // document nested thousands deep would hold paths quadratic in its size.
  static constexpr std::uint64_t kMinPathBudget = std::uint64_t{64} << 20;
  static constexpr std::uint64_t kPathBudgetPerInputByte = 32;

  // From the json section's `max_buffer_size` and `min_object_length`.
  JsonProcessor(std::optional<std::uint64_t> max_buffer_size, std::optional<std::uint64_t> min_object_length);
  static JsonProcessor from_config(const config::JsonConfig& c) {
    return JsonProcessor(c.max_buffer_size, c.min_object_length);
  }

  std::expected<JsonBlockResult, JsonIoError> process_chunk(std::span<const std::uint8_t> block);
  std::expected<JsonBlockResult, JsonIoError> process_chunk(std::string_view block) {
    return process_chunk(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
  }

  // process_chunk() without copying the stored entries out. When `holder`
  // keeps `block` alive and unchanged, texts kept from it are left where they
  // lie, the store sharing ownership of the block.
  std::expected<JsonBlockEntries, JsonIoError> process_chunk_entries(
      std::span<const std::uint8_t> block, const std::shared_ptr<const void>& holder = nullptr);
  std::expected<JsonBlockEntries, JsonIoError> process_chunk_entries(std::string_view block) {
    return process_chunk_entries(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
  }

  // Whether process_chunk_entries() keeps a block's pairs on an idle helper,
  // a batch at a time, while the rest of the block is scanned (off by
  // default; for large blocks). The same pairs are kept, in the same order,
  // with the same records. Only while neither debug lines nor set-aside
  // reports are on: the block is kept after its scan then.
  void keep_beside_scan(bool on) { keep_beside_scan_ = on; }
  // Pairs handed over at a time when kept beside the scan.
  static constexpr std::size_t kKeptBatch = 4096;
  static constexpr std::size_t kCacheLine = 64;

  // Whether process_chunk_entries() reports the values set aside for another
  // of the same path (off by default: only a caller that judges every value
  // needs them).
  void report_set_aside(bool on) { report_set_aside_ = on; }

  // Every pair kept so far.
  const JsonPairStore& pairs() const { return pairs_; }
  // Whether debug lines show the value at `path` as "****": a credential's
  // path (is_credential_path), or the value of a {"name", "value"} pair
  // named like a credential (as far as debug lines read it).
  bool shows_masked(std::string_view path) const;
  // Room for `pairs` kept pairs without regrowing the store.
  void reserve_pairs(std::size_t pairs) { pairs_.reserve(pairs); }
  // The same as a JSON object from dotted path to value, in key order.
  nlohmann::json collected() const { return pairs_.to_json(); }
  // The described list of values for a block result: empty, or one copy of
  // collected(). Copies; for callers that need the list itself.
  std::vector<nlohmann::json> values(const JsonBlockResult& result) const;

  // The kept pairs, moved out as they stand: no finalisation, no log lines.
  // For a caller done with the processor that must not finalise it.
  JsonPairStore take_pairs() && { return std::move(pairs_); }

  // Drops an unfinished token; returns one copy of the kept pairs, or an empty
  // list when none were kept. Consumes the processor.
  std::vector<nlohmann::json> finalize() &&;

  std::uint64_t max_buffer_size() const { return max_buffer_size_; }
  std::uint64_t min_object_length() const { return min_object_length_; }
  std::uint64_t block_count() const { return block_count_; }
  // The limit on the kept paths' total length for the input read so far.
  std::uint64_t path_budget() const {
    return std::max(kMinPathBudget, kPathBudgetPerInputByte * input_bytes_);
  }

 private:
  // A completed value: a view of the scanned text, or text of its own where
  // escapes were decoded or the value began in an earlier block.
  struct Recorded {
    // The path, in recorded_paths_ (one buffer for the block's pairs).
    std::size_t path_at;
    std::size_t path_size;
    std::string owned;
    std::string_view scanned;
    bool in_scanned;
    std::string_view text() const { return in_scanned ? scanned : std::string_view(owned); }
  };

  // Scans `text` (the decoded block, with what text_ held before it), leaving
  // an unfinished escape in text_.
  void scan(std::string_view text, bool debug);
  std::string current_path() const;
  void append_current_path(std::string& out) const;
  // Recorded pairs handed over to be kept, their paths in one buffer.
  struct RecordedBatch {
    std::vector<Recorded> pairs;
    std::string paths;
  };
  std::string_view path_of(const Recorded& pair) const {
    return std::string_view(recorded_paths_).substr(pair.path_at, pair.path_size);
  }
  // `rest` is the text of the block after the value (debug lines only).
  void record(std::string_view scanned, std::string owned, bool in_scanned, bool debug, const char* what,
              std::string_view rest);
  // `holder`: set when the scanned text is the caller's block and it keeps it alive.
  void keep(const Recorded& pair, std::string_view path, bool debug, const std::shared_ptr<const void>* holder);
  // Keeps recorded pairs, in order; `paths` holds their paths.
  void keep_all(std::span<const Recorded> pairs, std::string_view paths, bool debug,
                const std::shared_ptr<const void>* holder);
  // Logs and returns the error of paths over path_budget().
  std::unexpected<JsonIoError> path_budget_error();
  // Counts the path of an entry `put` added against the budget.
  void count_path(std::size_t size_before, std::string_view path);
  void store(std::string_view path, const JsonPairStore::Value& value);
  void store_text(std::string_view path, std::string_view text, const std::shared_ptr<const void>* holder);
  // With set-aside reporting on: reports the text this block kept at `path`
  // when `incoming` is about to replace it with something else.
  void note_replaced(std::string_view path, const JsonPairStore::Value& incoming);
  // Marks entry `i` as stored by this block.
  void stamp(std::size_t i);
  // The entries stored by this block, in key order, each once.
  std::vector<std::size_t> touched_in_key_order();

  std::string text_;
  std::vector<JsonFrame> frames_;
  // The paths of the values of {"name", "value"} pairs named like a
  // credential, read while debug lines were on.
  std::unordered_set<std::string> masked_pair_paths_;
  std::vector<std::string> path_;
  std::optional<std::string> current_string_;
  bool escape_pending_ = false;
  bool string_is_key_ = false;
  std::optional<std::string> pending_key_;
  std::vector<Recorded> recorded_;
  std::string recorded_paths_;
  bool completed_ = false;  // this block completed a pair, kept or not
  std::uint64_t block_path_bytes_ = 0;  // paths of this block's recorded pairs
  bool over_path_budget_ = false;
  // The paths kept before the block, which the scan judges its own against
  // (as they are kept after it).
  std::uint64_t kept_before_block_ = 0;
  // While a block is kept beside its scan: hands the recorded pairs over.
  std::function<void()> hand_over_recorded_;
  // Bytes of the unfinished token that lie before text_: a string begun in an
  // earlier block, up to where text_ (an escape awaiting its digits) starts.
  std::uint64_t carried_token_bytes_ = 0;
  // The start of a character the last block's end cut, raw: it is decoded
  // with the next block.
  std::string cut_character_;
  JsonPairs set_aside_;
  std::vector<std::uint64_t> stored_by_block_;  // per entry: the block (1-based) that last stored it

  // The members the scan writes, those both read and none changes during a
  // block, and those keep() writes, which it may do beside the scan, each
  // from a cache line of its own: lines the two shared would pass between
  // their cores at every pair. (Over-aligned: not for a coroutine's frame,
  // which the compiler does not align.)
  alignas(kCacheLine) std::uint64_t block_count_ = 0;
  std::uint64_t max_buffer_size_;
  std::uint64_t min_object_length_;
  std::uint64_t input_bytes_ = 0;
  bool keep_beside_scan_ = false;
  bool report_set_aside_ = false;

  alignas(kCacheLine) JsonPairStore pairs_;
  std::vector<std::size_t> touched_;
  std::uint64_t kept_path_bytes_ = 0;  // paths of the stored entries
  // The kept paths passed the budget.
  bool keep_over_budget_ = false;
};

// The value itself when at least `min_length` bytes long, then, while `depth`
// is above 0, the pairs of the JSON document it holds, if it is one. With
// `dropped`, the values of that document the pairs leave out are added there
// (those its members lose to a later member of the same name, and all of a
// document the JSON reader refuses only for a lone surrogate escape),
// flattened as the kept ones are.
JsonPairs flatten_string_value(std::string_view path, std::string_view value, std::uint64_t min_length, int depth,
                               JsonPairs* dropped = nullptr);
JsonPairs flatten_json_value(const nlohmann::json& value, std::string_view path, std::uint64_t min_length,
                             int depth, JsonPairs* dropped = nullptr);

// The text the scanner keeps for a string of a JSON text whose content (the
// bytes between its quotes, valid UTF-8) is `content`, wherever the blocks
// it came in were cut: escapes are decoded as the scanner decodes them (an
// escaped surrogate reads as the letter u).
std::string scanned_string_text(std::string_view content);

// Whether a kept pair with this text is stored as text (not as null, a
// boolean or a number).
bool kept_as_text(std::string_view text);

// Whether the scanner reads a kept string's text as the JSON document it may
// hold: at the top level of the body, or inside such a document.
bool opens_as_document(std::string_view text, bool top_level);

// Values of 78 bytes or more as their first and last 40 characters around "...".
std::string shorten_for_log(std::string_view value);

// Whether the value at a dotted path is a credential in the debug lines that
// show values: some segment of the path (split at ".") is a credential name
// (base_utils::is_credential_name). Such values show as "****"; the pairs
// themselves keep them.
bool is_credential_path(std::string_view path);

// For the value of a {"value": ..., "name": ...} pair (a header as HAR files
// write it, the name after the value): whether the object's "name" member,
// in `rest` (the text after the value), is a credential name. An object
// that goes on past `rest`, or further than a few kilobytes, counts as one.
bool later_name_is_credential(std::string_view rest);

// Deepest container nesting of a JSON text, brackets inside strings excluded.
std::size_t container_nesting(std::string_view text);

// Hands `each` the text of every string of at least `min_length` bytes that
// the JSON text `text` holds, at any depth and inside the JSON texts its
// strings hold, as far as they read as JSON; stops when `each` returns
// false, and then returns false. For JSON the scanner keeps as text without
// opening it (nested too deep, or held too many strings deep): the values
// it holds are judged all the same.
bool strings_inside(std::string_view text, std::uint64_t min_length,
                    const std::function<bool(std::string_view)>& each);

}  // namespace dodidod::streaming_core::pipeline
