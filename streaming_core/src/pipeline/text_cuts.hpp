#pragma once
// The blocks of a text body as they are read: a character that a block's end
// cuts waits for the next block and goes with it, so that no block is read as
// binary data only because of where its source cut it. A block whose bytes
// are not UTF-8 for another reason keeps them all, its end included; and at
// the end of input, a block still waiting is read as it stands.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "streaming_core/pipeline/pipeline_core.hpp"

namespace dodidod::streaming_core::pipeline {

// At most two things made ready at once, in order.
template <class T>
struct UpToTwo {
  std::array<T, 2> items;
  std::size_t count = 0;
  void push(T item) { items[count++] = std::move(item); }
  T* begin() { return items.data(); }
  T* end() { return items.data() + count; }
  const T* begin() const { return items.data(); }
  const T* end() const { return items.data() + count; }
};

class TextCuts {
 public:
  // A block ready to be read, and whether it is UTF-8 where that is known
  // already (its bytes were looked at to tell where it ends).
  struct Block {
    SharedBytes bytes;
    std::optional<bool> utf8;
  };
  // The blocks ready to be read, in order.
  using Ready = UpToTwo<Block>;

  // The blocks ready once `received` is in: none (it waits), the one that
  // waited, this one, or both. A block is `received` itself unless a
  // character cut at either of its ends moved.
  Ready take(SharedBytes received);
  // At the end of input: the block still waiting, as it stands (no UTF-8:
  // it ends inside a character); none when no block waits.
  std::optional<Block> finish();

 private:
  SharedBytes waiting_;  // ends inside a character; with the start of one cut before it
  std::string cut_;      // the start of a character a block's end cut, for the next block
};

}  // namespace dodidod::streaming_core::pipeline
