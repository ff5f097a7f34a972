/*
 * Tells, for each object open in a walk over a JSON text, whether a member's name came before in
 * that object. Calls to open_object and close_object must nest as the text's braces do, and name()
 * applies to the innermost open object. An object's first kFew names sit on one stack shared by
 * all open objects and are compared byte by byte. At the next new name they move into a hash table
 * taken from a free list, and close_object gives that table back for reuse.
 */
#include "repeat_finder.hpp"

#include <utility>

#include <xxhash.h>

namespace dodidod::streaming_core::obo::detail {
namespace {

// Keeps the top half of a hash. The bottom half of a slot holds 1 + the name's place, so a filled
// slot is never 0, the value that marks an empty one.
constexpr std::uint64_t kTagMask = ~std::uint64_t{0xFFFFFFFF};

}  // namespace

void RepeatFinder::open_object() { objects_.push_back({names_.size(), -1}); }

void RepeatFinder::close_object() {
  const Object& o = objects_.back();
  if (o.table >= 0) free_.push_back(o.table);
  names_.resize(o.first);
  objects_.pop_back();
}

// A deque keeps its elements in place as it grows, so the view into the copy stays valid for the
// finder's life.
bool RepeatFinder::name(std::string decoded) { return name(std::string_view(decoded_.emplace_back(std::move(decoded)))); }

bool RepeatFinder::name(std::string_view name) {
  dotted_ = dotted_ || name.find('.') != std::string_view::npos;
  Object& o = objects_.back();
  if (o.table < 0) {
    for (std::size_t i = o.first; i < names_.size(); ++i)
      if (names_[i] == name) return false;
    if (names_.size() - o.first < kFew) {
      names_.push_back(name);
      return true;
    }
    // With kFew = 16, the 17th distinct name moves the first 16 into a table. They are known to be
    // distinct already, so put()'s answer is dropped.
    o.table = take_table();
    for (std::size_t i = o.first; i < names_.size(); ++i) (void)put(tables_[static_cast<std::size_t>(o.table)], names_[i]);
    names_.resize(o.first);
  }
  Table& table = tables_[static_cast<std::size_t>(o.table)];
  return table.names.size() < kMany && put(table, name);
}

int RepeatFinder::take_table() {
  if (free_.empty()) {
    tables_.emplace_back();
    free_.push_back(static_cast<int>(tables_.size() - 1));
  }
  const int at = free_.back();
  free_.pop_back();
  Table& t = tables_[static_cast<std::size_t>(at)];
  t.slots.assign(4 * kFew, 0);
  t.names.clear();
  return at;
}

bool RepeatFinder::put(Table& t, std::string_view name) {
  // Grows before more than half the slots are filled: 64 slots take 32 names and the 33rd doubles
  // them, so the probe below always meets an empty slot.
  if (2 * (t.names.size() + 1) > t.slots.size()) grow(t);
  const std::uint64_t tag = XXH3_64bits(name.data(), name.size()) & kTagMask;
  const std::size_t mask = t.slots.size() - 1;
  for (std::size_t at = (tag >> 32) & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = t.slots[at];
    if (slot == 0) {
      t.names.push_back(name);
      t.slots[at] = tag | t.names.size();
      return true;
    }
    if ((slot & kTagMask) == tag && t.names[(slot & 0xFFFFFFFF) - 1] == name) return false;
  }
}

// Each slot keeps its hash's top half, so slots are placed again from it with no name hashed anew.
void RepeatFinder::grow(Table& t) {
  std::vector<std::uint64_t> slots(2 * t.slots.size(), 0);
  const std::size_t mask = slots.size() - 1;
  for (const std::uint64_t slot : t.slots) {
    if (slot == 0) continue;
    std::size_t at = (slot >> 32) & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = slot;
  }
  t.slots = std::move(slots);
}

}  // namespace dodidod::streaming_core::obo::detail
