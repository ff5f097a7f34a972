/*
 * Rebuilds blocks so that none ends inside a UTF-8 character: a block that does waits in waiting_,
 * and when the next block arrives its cut tail moves into cut_ and is put in front of that block.
 */
#include "text_cuts.hpp"

#include <utility>

#include "base_utils/env.hpp"
#include "base_utils/utf8.hpp"

namespace dodidod::streaming_core::pipeline {
namespace {

std::string_view as_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

TextCuts::Ready TextCuts::take(SharedBytes received) {
  Ready ready;
  if (waiting_) {
    // The character goes on in `received`: it moves there.
    const std::string_view text = as_text(*waiting_);
    const std::size_t tail = base_utils::utf8_incomplete_tail(text);
    cut_.assign(text.substr(text.size() - tail));
    // Example: a waiting block ending in two bytes of a three-byte character has tail 2; those go
    // to cut_, and the rest is marked UTF-8, since only blocks valid before their tail ever wait.
    ready.push({std::make_shared<const Bytes>(waiting_->begin(), waiting_->end() - static_cast<std::ptrdiff_t>(tail)),
                true});
    waiting_.reset();
  }
  SharedBytes block = std::move(received);
  if (!cut_.empty()) {
    Bytes joined(cut_.begin(), cut_.end());
    joined.insert(joined.end(), block->begin(), block->end());
    block = std::make_shared<const Bytes>(std::move(joined));
    cut_.clear();
  }
  const std::string_view text = as_text(*block);
  const std::size_t tail = base_utils::utf8_incomplete_tail(text);
  // With tail 0, UTF-8 stays unknown; a block invalid before its tail keeps its end and is marked
  // false.
  if (tail == 0) {
    ready.push({std::move(block), std::nullopt});
  } else if (base_utils::is_valid_utf8(text.substr(0, text.size() - tail))) {
    waiting_ = std::move(block);
  } else {
    ready.push({std::move(block), false});
  }
  return ready;
}

std::optional<TextCuts::Block> TextCuts::finish() {
  if (!waiting_) return std::nullopt;
  // exchange leaves waiting_ null, so a second call returns none.
  return Block{std::exchange(waiting_, nullptr), false};
}

}  // namespace dodidod::streaming_core::pipeline
