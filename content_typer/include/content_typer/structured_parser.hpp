#pragma once
// Structured text (JSON, YAML, TOML, XML) read into one JSON value model and
// flattened into dotted paths with value texts. Every reader bounds nesting and
// every walk is iterative, so hostile documents fail at a bounded cost.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "content_typer/error.hpp"

namespace dodidod::content_typer {

// Arrays and objects deeper than this are refused by every reader.
inline constexpr std::size_t kMaxStructuredDepth = 128;
// Nodes that YAML aliases may add to one document.
inline constexpr std::uint64_t kMaxYamlAliasNodes = 100'000;

using FlatEntry = std::pair<std::string, std::string>;

// Path to value text, in first-insertion order; a repeated path keeps its place
// and takes the newer value.
class StructuredEntries {
 public:
  void insert(std::string path, std::string value);
  // Takes the entries of a list in order, as insert() would one by one.
  void adopt(std::vector<FlatEntry> entries);
  const std::vector<FlatEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::string* find(std::string_view path) const;

 private:
  void grow(std::size_t capacity);

  std::vector<FlatEntry> entries_;
  // Open addressing over entry positions (position + 1; 0 is empty).
  std::vector<std::uint32_t> slots_;
};

// Bytes of paths and values one payload may produce; past it the walk stops.
class FlattenBudget {
 public:
  explicit FlattenBudget(std::size_t text_length)
      : limit_(text_length * 8 + (std::size_t{1} << 20)) {}
  // False once the running total passes the limit.
  bool spend(std::size_t bytes) {
    used_ += bytes;
    return used_ <= limit_;
  }
  void refund(std::size_t bytes) { used_ -= bytes; }
  bool exhausted() const { return used_ > limit_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

// Shortest text that reads back to the same double; whole numbers keep ".0".
std::string double_text(double value);

// Depth-first entries of `value` under `path`; strings that hold JSON are read
// again down to `depth` levels. Nothing when the budget runs out.
std::optional<std::vector<FlatEntry>> flatten_structured_value(const nlohmann::json& value,
                                                               std::string path,
                                                               std::size_t flatten_min_length,
                                                               std::size_t depth,
                                                               FlattenBudget& budget);

StructuredEntries collect_entries(std::vector<FlatEntry> entries);

// Splits values at <doc> and </doc> into numbered entries; nothing when the
// budget runs out.
std::optional<StructuredEntries> split_doc_markers(StructuredEntries entries, FlattenBudget& budget);

enum class StructuredFormat : std::uint8_t { Json = 0, JsonLd, Xml, Yaml, Toml, Vrl, None };

struct SniffedFormat {
  StructuredFormat format = StructuredFormat::None;
  std::string_view mime;  // empty for None
};

SniffedFormat sniff_structured_format(std::string_view text);

// The readers alone, into the value model.
std::expected<nlohmann::json, ContentTyperError> read_json_value(std::string_view text);
std::expected<nlohmann::json, ContentTyperError> read_yaml_value(std::string_view text);
// Draws the bytes its anchors and aliases copy from the budget; refused, with
// the budget spent, once they pass it.
std::expected<nlohmann::json, ContentTyperError> read_yaml_value(std::string_view text, FlattenBudget& budget);
std::expected<nlohmann::json, ContentTyperError> read_toml_value(std::string_view text);
std::expected<nlohmann::json, ContentTyperError> read_xml_value(std::string_view text);

using EntriesResult = std::expected<StructuredEntries, ContentTyperError>;

EntriesResult parse_json_entries(std::string_view text, std::size_t flatten_min_length,
                                 std::size_t nested_json_depth);
EntriesResult parse_yaml_entries(std::string_view text, std::size_t flatten_min_length,
                                 std::size_t nested_json_depth);
EntriesResult parse_toml_entries(std::string_view text, std::size_t flatten_min_length,
                                 std::size_t nested_json_depth);
EntriesResult parse_xml_entries(std::string_view text, std::size_t flatten_min_length,
                                std::size_t nested_json_depth);

// As above, drawing on a budget shared by every parse of one payload.
EntriesResult parse_structured_entries(StructuredFormat format, std::string_view text,
                                       std::size_t flatten_min_length,
                                       std::size_t nested_json_depth, FlattenBudget& budget);

ContentTyperError unknown_structured_format();

}  // namespace dodidod::content_typer
