#include "text_reader.hpp"

#include <utility>

#include "base_utils/byte_scan.hpp"
#include "base_utils/env.hpp"
#include "base_utils/large_buffer.hpp"
#include "base_utils/log.hpp"

// Its records are the pipeline core's.
DODIDOD_LOG_MODULE("streaming_core::pipeline_core")

namespace dodidod::streaming_core::pipeline {
namespace {

constexpr std::string_view kTarget = "dodidod::stream_process_core";

std::string_view as_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

std::string_view view_of(const TextUnit::Slice& slice) {
  return as_text(*slice.block).substr(slice.from, slice.to - slice.from);
}

void log_normalized(bool logs, std::uint64_t original, std::uint64_t unescaped, std::uint64_t normalized) {
  if (logs)
    DLOG_DEBUG(kTarget, "Text normalization: original: {} bytes, unescaped: {} bytes, normalized: {} bytes",
               original, unescaped, normalized);
}

// A block's processed form: the block itself where it is the same text.
SharedBytes processed(Bytes out, const SharedBytes& block, std::uint64_t unescaped, bool logs) {
  if (out == *block) return block;
  log_normalized(logs, block->size(), unescaped, out.size());
  return std::make_shared<const Bytes>(std::move(out));
}

}  // namespace

SharedBytes TextUnit::make() const {
  if (made) return made;
  std::size_t size_between = 0;
  for (const Slice& slice : between) size_between += slice.to - slice.from;
  Bytes out = base_utils::large_vector_with_capacity<std::uint8_t>(size_between);
  base_utils::TextNormalizerStream stream = base_utils::TextNormalizerStream::after_free_cut();
  for (const Slice& slice : between) stream.push(view_of(slice), out);
  stream.finish(out);
  // A block from cut to cut that is its own normal form.
  if (between.size() == 1 && between[0].from == 0 && between[0].to == between[0].block->size())
    return processed(std::move(out), between[0].block, stream.decoded_bytes(), logs);
  log_normalized(logs, size, stream.decoded_bytes(), out.size());
  return std::make_shared<const Bytes>(std::move(out));
}

void TextReader::decide(Ready& ready, const Waiting* next) {
  const std::string_view follows = next != nullptr && next->text ? as_text(*next->block) : std::string_view();
  for (const Waiting& waiting : std::exchange(waiting_, {})) ready.push_back(read(waiting, next == nullptr, follows));
}

void TextReader::take_block(Ready& ready, SharedBytes block) {
  const std::string_view text = as_text(*block);
  const bool ascii = base_utils::all_ascii(text);
  Waiting in{std::move(block), ascii, ascii || base_utils::is_valid_utf8(text)};
  // An empty block tells nothing of what follows the one before it.
  if (!in.block->empty() || waiting_.empty()) decide(ready, &in);
  waiting_.push_back(std::move(in));
}

TextReader::Ready TextReader::take(SharedBytes received) {
  Ready ready;
  for (SharedBytes& block : cuts_.take(std::move(received))) take_block(ready, std::move(block));
  return ready;
}

TextReader::Ready TextReader::finish() {
  Ready ready;
  if (SharedBytes rest = cuts_.finish()) take_block(ready, std::move(rest));
  decide(ready, nullptr);
  return ready;
}

Bytes TextReader::end_text() {
  Bytes out;
  if (!since_cut_.empty()) {
    TextUnit rest;
    rest.between = std::exchange(since_cut_, {});
    rest.logs = false;
    const SharedBytes made = rest.make();
    out.assign(made->begin(), made->end());
  } else if (stream_) {
    stream_->finish(out);
  }
  stream_.reset();
  at_cut_ = false;
  free_cuts_.restart();
  return out;
}

TextUnit TextReader::between(TextUnit unit, TextUnit::Slice slice) {
  since_cut_.push_back(std::move(slice));
  unit.between = std::exchange(since_cut_, {});
  return unit;
}

TextUnit TextReader::read(const Waiting& waiting, bool last, std::string_view next) {
  const SharedBytes& block = waiting.block;
  TextUnit unit;
  unit.size = block->size();
  unit.logs = logs_;
  const std::string_view text = as_text(*block);
  const std::size_t n = text.size();
  if (!waiting.text) {
    if (logs_) DLOG_DEBUG(kTarget, "Binary data detected, skipping normalization");
    Bytes out = end_text();
    if (out.empty()) {
      unit.made = block;
    } else {
      out.insert(out.end(), block->begin(), block->end());
      unit.made = std::make_shared<const Bytes>(std::move(out));
    }
    return unit;
  }
  if (n == 0 && !last && !stream_ && since_cut_.empty() && !at_cut_) {
    unit.made = block;  // (nothing of a text yet: no text begins here)
    return unit;
  }

  // The last free cut of the block; kNoCut where there is none.
  constexpr std::size_t kNoCut = std::string_view::npos;
  const std::size_t cut = last || n == 0 ? kNoCut : free_cuts_.last_in(text, next, waiting.ascii).value_or(kNoCut);
  const bool has_cut = cut != kNoCut;

  // The encoding repair is off and nothing waits in a stream: the text since
  // the last cut is held until the next one, and the stretch between them is
  // the unit, made on its own.
  if (!since_cut_.empty() || at_cut_) {
    if (last) {
      at_cut_ = false;
      return between(std::move(unit), {block, 0, n});
    }
    if (has_cut) {
      unit = between(std::move(unit), {block, 0, cut});
      at_cut_ = cut == n;
      if (cut < n) since_cut_.push_back({block, cut, n});
      return unit;
    }
    if (n == 0) {
      unit.made = block;
      return unit;
    }
    // No cut in the block: a stream reads on from the last cut, so no more
    // than a block is ever held back.
    stream_ = base_utils::TextNormalizerStream::after_free_cut();
    at_cut_ = false;
    Bytes out;
    for (const TextUnit::Slice& slice : std::exchange(since_cut_, {})) stream_->push(view_of(slice), out);
    stream_->push(text, out);
    settle(out, next);
    unit.made = processed(std::move(out), block, stream_ ? stream_->decoded_bytes() : 0, logs_);
    return unit;
  }

  // A text of one block reads as the body given whole.
  if (!stream_ && last) {
    unit.made = whole_form_(block);
    return unit;
  }
  if (!stream_) stream_.emplace();
  const std::uint64_t decoded = stream_->decoded_bytes();
  // Once the repair is off, the stream gives way to units at the block's last
  // free cut; else it reads the block and gives out what the next one settles.
  const bool inner = has_cut && cut < n && stream_->repair_off();
  Bytes out;
  stream_->push(inner ? text.substr(0, cut) : text, out);
  const std::uint64_t unescaped = stream_->decoded_bytes() - decoded;
  if (last) {
    stream_->finish(out);
    stream_.reset();
  } else if (inner && stream_->settle_before(text.substr(cut), out)) {
    stream_.reset();
    since_cut_.push_back({block, cut, n});
  } else if (inner) {
    stream_->push(text.substr(cut), out);  // (a free cut settles all; this is never taken)
    settle(out, next);
  } else {
    settle(out, next);
  }
  unit.made = processed(std::move(out), block, unescaped, logs_);
  return unit;
}

void TextReader::settle(Bytes& out, std::string_view next) {
  // Where nothing waits any more and the repair is off, units take over.
  if (stream_->settle_before(next, out) && stream_->repair_off()) {
    stream_.reset();
    at_cut_ = true;
  }
}

}  // namespace dodidod::streaming_core::pipeline
