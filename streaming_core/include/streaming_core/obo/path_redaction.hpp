#pragma once
// Rewrites a JSON document with chosen values replaced by redaction texts,
// the values addressed by paths from the root. Paths lead through arrays,
// objects and JSON documents held in string values. Under the by_keys
// strategy the items are first widened to the whole key groups they touch.
//
// Path matching: at an array a segment is an index (digits, optionally after
// one "+"); at an object a segment names the member of exactly its text, and
// a run of segments joined with "." names a member whose name holds dots; a
// name given twice names both values. An item replaces every value its path
// names; only when it names none is the plain walk used, which adds a
// missing last member or reports why the path cannot be followed.
//
// rewrite_judged_values() is the same rewrite driven by value instead of by
// path: every value is put before a judge, which says what to write in its
// place.
//
// Every call works on its own arguments only and may run in any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "streaming_core/config/redaction_strategy.hpp"
#include "streaming_core/obo/json_spans.hpp"
#include "streaming_core/obo/obo_operations.hpp"

namespace dodidod::streaming_core::obo {

// Documents above this size are refused unparsed: where its values lie
// costs up to twelve times the text.
inline constexpr std::size_t kMaxRedactionDocumentBytes = 67'108'864;
// Deeper nesting, in a document or in a JSON text held in one of its
// strings, is a parse error.
inline constexpr std::size_t kMaxRedactionNesting = 512;

// The document with every item's replacement put in as a JSON string, or an
// error text. Only the redacted values change: every other byte stays as
// written, so numbers keep their digits and strings their escapes. A string
// holding JSON that an item leads into is written anew, compactly escaped.
// A value that holds values already redacted (a string holding JSON whose
// members were redacted) is redacted whole unless its replacement is a
// marker. Whenever something changes, the earlier members of a name that
// repeats in an object (readers keep the last) are removed. A caller item
// whose path leads nowhere fails the call; items added by the by_keys
// expansion are skipped with a warning instead. With nothing to change the
// text comes back as it is; with the strategy not by_keys and no items it
// is not even parsed. Lone surrogate escapes are read, as Python's json
// reads them. Error texts name values by kind and size only, never by their
// text.
std::expected<std::string, std::string> apply_path_redactions(std::string_view json_text,
                                                              std::vector<RedactionItem> items,
                                                              const config::RedactionStrategy& strategy);

// One value of a document as rewrite_judged_values() meets it.
struct MetValue {
  const JsonSpans& tree;  // its document: the caller's text, or a JSON text held in a string
  JsonSpans::Index node;
  std::size_t level;  // 0 in the caller's text, n inside n strings holding JSON
  std::size_t offset = 0;  // where the tree's text begins in the caller's text (read in blocks)
};

// What becomes of a value met.
struct Verdict {
  // Written in its place as a JSON string; must stay valid until the call returns.
  const std::string* replacement = nullptr;
  // A string: the JSON text it holds is read (when it is one) and its values
  // are met too, unless the string itself is replaced by a marker.
  bool open = false;
};

using ValueJudge = std::function<Verdict(const MetValue&)>;
// The verdict the judge would give a value, where it is known at once,
// without asking anyone and without a trace; nothing where the judge must
// be asked.
using KnownVerdict = std::function<std::optional<Verdict>(const MetValue&)>;

// The bytes of the document with the verdict on each of its scalar and
// string values written in, as apply_path_redactions() writes an item's
// replacement:
// values are met in the order written, a string's inner values before the
// string itself; those written in fewer than `shortest` bytes (quotes
// included) are not met, and stay. Under by_keys the values written stand
// for the caller's items of the expansion, whose added items are written at
// the values they were made for. A text that does not parse fails the call.
// Nothing (rather than a copy of the text) when nothing was written: a
// scan of a large body that redacts nothing need not copy or compare it.
// With `likely_unchanged` (the caller expects nothing to be written), the
// values are first met from a reading that keeps only them; the text is
// read whole, and its values met again, only where a verdict writes or
// opens something or a marker may stand in it; in that first reading, a
// value whose verdict is `known` (when given) is settled without the judge.
// The judge must give a value the same verdict when it meets it again.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> rewrite_judged_values(
    std::string_view json_text, const ValueJudge& judge, const config::RedactionStrategy& strategy,
    std::size_t shortest = 0, bool likely_unchanged = false, const KnownVerdict& known = {});

// As above, likely unchanged, for a text given in blocks one after another
// (a body as it came): the values are first met where the blocks lie, and
// those whose verdict is `known` are settled as they are read; the judge
// meets the others only once the whole text is read. `whole` gives the
// text joined, asked for only when it must be read whole.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> rewrite_judged_values(
    std::span<const std::string_view> blocks, const std::function<std::string_view()>& whole,
    const ValueJudge& judge, const KnownVerdict& known, const config::RedactionStrategy& strategy,
    std::size_t shortest = 0);

// Prefix (the segments before a key) -> the keys under it that hold or
// receive a redaction.
using RedactedKeysByPrefix = std::map<std::vector<std::string>, std::set<std::string>>;

// The caller's items followed by one item per value that the key groups
// triggered by present markers or by the items cover. Prefixes that cannot
// be reached are skipped with a warning; only a text that does not parse
// fails.
std::expected<std::vector<RedactionItem>, std::string> expand_by_keys(std::string_view json_text,
                                                                      std::vector<RedactionItem> items,
                                                                      const std::vector<config::KeyGroup>& groups);

// The array index a segment reads as, if it is an index segment.
std::optional<std::uint64_t> index_segment(std::string_view segment);

}  // namespace dodidod::streaming_core::obo
