// Arbitrary text through the sniffer and the four readers: nothing crashes or
// recurses without bound, every success flattens within its budget, and the
// entries hold each path once; JSON flattened while read equals the
// flattening of its tree.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "content_typer/structured_parser.hpp"

using namespace dodidod::content_typer;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "structured_parser_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the minimum length and the nesting depth.
  const std::size_t min_length = data[0] & 7;
  const std::size_t depth = (data[0] >> 3) & 3;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const SniffedFormat sniffed = sniff_structured_format(text);
  check((sniffed.format == StructuredFormat::None) == sniffed.mime.empty(), "format and MIME type disagree");

  for (StructuredFormat format :
       {StructuredFormat::Json, StructuredFormat::Xml, StructuredFormat::Yaml, StructuredFormat::Toml}) {
    FlattenBudget budget(text.size());
    EntriesResult result = parse_structured_entries(format, text, min_length, depth, budget);
    if (!result) {
      // The fast JSON reader refuses exactly what the value model's reader
      // refuses, except text after a NUL byte, which that reader takes for the end.
      if (format == StructuredFormat::Json && !budget.exhausted() && text.find('\0') == std::string_view::npos)
        check(!read_json_value(text).has_value(), "JSON refused but its tree was read");
      continue;
    }
    std::size_t bytes = 0;
    std::unordered_set<std::string_view> paths;
    for (const auto& [path, value] : result->entries()) {
      check(paths.insert(path).second, "a path appears twice");
      bytes += path.size() + value.size();
    }
    check(bytes <= budget.limit(), "entries exceed the budget");
    if (format != StructuredFormat::Json) continue;
    // JSON flattened while read must equal the flattening of its parsed tree.
    auto tree = read_json_value(text);
    check(tree.has_value(), "JSON flattened but its tree was refused");
    FlattenBudget tree_budget(text.size());
    auto flat = flatten_structured_value(*tree, std::string(), min_length, depth, tree_budget);
    if (!flat) continue;
    auto split = split_doc_markers(collect_entries(std::move(*flat)), tree_budget);
    if (!split) continue;
    check(split->entries() == result->entries(), "streamed and tree flattening differ");
  }
  return 0;
}
