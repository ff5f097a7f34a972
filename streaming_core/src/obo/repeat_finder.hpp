#pragma once
// Whether an object of a JSON text read for its values only gives a name
// twice, or has too many names to be worth the look (the tree's reading
// flags them better: it lists them and sorts them once). Kept apart from
// the reader, which calls it only where asked to.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace dodidod::streaming_core::obo::detail {

// Each open object keeps its names: a few are compared by their bytes,
// more are put in a table of their own, which stays in the caches. A name is a view of the text (it
// must outlive the finder), or a copy where it was decoded from escapes.
class RepeatFinder {
 public:
  void open_object();
  void close_object();
  // A member of the object opened last; false when its name came before,
  // or when the object has more than kMany names.
  bool name(std::string_view written);
  bool name(std::string decoded);

  // Whether a name given (escapes decoded) held a ".".
  bool dotted() const { return dotted_; }

  static constexpr std::size_t kMany = 1024;

 private:
  static constexpr std::size_t kFew = 16;

  struct Object {
    std::size_t first;  // its names in names_, while it has few
    int table;          // in tables_, once it has more
  };
  // Open addressing: a slot holds the top half of a name's hash and 1 + the
  // name's place in `names`.
  struct Table {
    std::vector<std::uint64_t> slots;
    std::vector<std::string_view> names;
  };

  int take_table();
  static bool put(Table& t, std::string_view name);
  static void grow(Table& t);

  std::vector<Object> objects_;
  std::vector<std::string_view> names_;
  std::vector<Table> tables_;
  std::vector<int> free_;
  std::deque<std::string> decoded_;
  bool dotted_ = false;
};

}  // namespace dodidod::streaming_core::obo::detail
