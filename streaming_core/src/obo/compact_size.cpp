// The length of a value written anew, compactly. Kept apart from the
// reader: the compiler inlines the reader's inner loops by the size of
// their unit.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "streaming_core/obo/json_spans.hpp"

namespace dodidod::streaming_core::obo {
namespace {

using Index = JsonSpans::Index;
using Kind = JsonSpans::Kind;

// The size of a member's name written without escapes, quotes included.
// Names are short: a plain loop.
std::size_t plain_name_size(const JsonSpans& t, Index member) {
  const char* begin = t.text().data() + t.key_begin(member);
  const char* p = begin;
  while (*p != '"') ++p;
  return static_cast<std::size_t>(p - begin) + 2;
}

// With `kSkips`, the members `gone` names are not written, with all they
// hold, and `on_object` meets each object before its members.
template <bool kSkips, typename Gone, typename OnObject>
std::size_t written_size(const JsonSpans& t, Index n, const Gone& gone, const OnObject& on_object) {
  std::size_t size = 0;
  // A member that follows only members not written is its object's first.
  Index first_written = n;
  for (Index i = n; i < t.node(n).next; ++i) {
    const JsonSpans::Node& node = t.node(i);
    if (i != n) {
      // Every element or member but a container's first follows a comma.
      const JsonSpans::Node& before = t.node(i - 1);
      bool first = (before.kind() == Kind::Array || before.kind() == Kind::Object) && node.begin < before.end;
      if constexpr (kSkips) {
        first = first || i == first_written;
        if (node.member() && gone(i)) {
          // Its object holds a later member of its name, which comes next
          // or after others that go too.
          if (first) first_written = node.next;
          i = node.next - 1;
          continue;
        }
      }
      if (!first) ++size;
      if (node.member()) size += (node.key_escaped() ? json_string_size(t.key(i)) : plain_name_size(t, i)) + 1;
    }
    switch (node.kind()) {
      case Kind::String: size += node.escaped() ? json_string_size(t.string_value(i)) : node.end - node.begin; break;
      case Kind::Object:
        if constexpr (kSkips) on_object(i);
        [[fallthrough]];
      case Kind::Array: size += 2; break;
      default: size += node.end - node.begin;
    }
  }
  return size;
}

}  // namespace

std::size_t JsonSpans::compact_size(Index n) const {
  const auto none = [](Index) { return false; };
  // As a writer writes the value anew: of a name given twice, readers keep
  // the last member, and the earlier ones are not written at all.
  if (names_flagged_ && shadowed_count_ == 0) return written_size<false>(*this, n, none, none);
  if (names_flagged_) return written_size<true>(*this, n, [&](Index c) { return shadowed(c); }, none);
  // Names not flagged: each object's are compared as it is met.
  std::vector<Index> gone;  // sorted
  std::vector<std::pair<std::string, Index>> names;
  const auto find_gone = [&](Index object) {
    names.clear();
    for (Index c = object + 1; c < nodes_[object].next; c = nodes_[c].next)
      names.emplace_back(nodes_[c].key_escaped() ? key(c) : std::string(raw_key(c)), c);
    if (names.size() < 2) return;
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
      if (names[i].first == names[i + 1].first) gone.push_back(names[i].second);
    std::sort(gone.begin(), gone.end());
  };
  return written_size<true>(
      *this, n, [&](Index c) { return std::binary_search(gone.begin(), gone.end(), c); }, find_gone);
}

}  // namespace dodidod::streaming_core::obo
