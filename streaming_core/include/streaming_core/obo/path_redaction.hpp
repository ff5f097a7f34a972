#pragma once
// Rewrites a JSON document with chosen values replaced by redaction texts,
// the values addressed by paths from the root. Paths lead through arrays,
// objects and JSON documents held in string values. Under the by_keys
// strategy the items are first widened to the whole key groups they touch.
//
// Path matching: at an array a segment is an index (digits, optionally after
// one "+"); at an object a segment names the member of exactly its text, and
// a run of segments joined with "." names a member whose name holds dots. An
// item replaces every value its path names; only when it names none is the
// plain walk used, which adds a missing last member or reports why the path
// cannot be followed.
//
// Every call works on its own arguments only and may run in any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "streaming_core/config/redaction_strategy.hpp"
#include "streaming_core/obo/obo_operations.hpp"

namespace dodidod::streaming_core::obo {

// Documents above this size are refused unparsed: the value tree costs about
// eight times the text.
inline constexpr std::size_t kMaxRedactionDocumentBytes = 67'108'864;
// Deeper nesting, in a document or in a JSON text held in one of its
// strings, is a parse error.
inline constexpr std::size_t kMaxRedactionNesting = 512;

// The redacted document written compactly, or an error text. A caller item
// that cannot be applied (or whose path holds another value than its
// `original`) fails the call; items added by the by_keys expansion are
// skipped with a warning instead. With the strategy not by_keys and no
// items the text comes back unchanged, unparsed.
std::expected<std::string, std::string> apply_path_redactions(std::string_view json_text,
                                                              std::vector<RedactionItem> items,
                                                              const config::RedactionStrategy& strategy);

// One item's path applied to `value` in place: every value the path names
// becomes `replacement` as a JSON string. Strings on the path that hold JSON
// are parsed, changed and written back compactly. On failure nothing changes.
std::expected<void, std::string> apply_redaction_at_path(nlohmann::json& value, std::span<const std::string> path,
                                                         std::string_view replacement);

// Prefix (the segments before a key) -> the keys under it that hold or
// receive a redaction.
using RedactedKeysByPrefix = std::map<std::vector<std::string>, std::set<std::string>>;

// The caller's items followed by one item per value that the key groups
// triggered by present markers or by the items cover. Prefixes that cannot
// be reached are skipped with a warning.
std::expected<std::vector<RedactionItem>, std::string> expand_by_keys(const nlohmann::json& document,
                                                                      std::vector<RedactionItem> items,
                                                                      const std::vector<config::KeyGroup>& groups);

// Adds to `found` the group keys whose string values (anywhere under
// `value`, whose own path is `path`) already hold a redaction marker.
void find_existing_redaction_markers(const nlohmann::json& value, const std::vector<config::KeyGroup>& groups,
                                     std::vector<std::string>& path, RedactedKeysByPrefix& found);

// The array index a segment reads as, if it is an index segment.
std::optional<std::uint64_t> index_segment(std::string_view segment);

// Parses one JSON value (white space may follow) within the size and
// nesting bounds; the error text is the reader's message.
std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text);

}  // namespace dodidod::streaming_core::obo
