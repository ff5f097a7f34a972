#include "text_reader.hpp"

#include <utility>

#include "base_utils/byte_scan.hpp"
#include "base_utils/env.hpp"
#include "base_utils/large_buffer.hpp"
#include "base_utils/log.hpp"
#include "base_utils/text_normalizer.hpp"
#include "base_utils/utf8.hpp"

// Its records are the pipeline core's.
DODIDOD_LOG_MODULE("streaming_core::pipeline_core")

namespace dodidod::streaming_core::pipeline {
namespace {

constexpr std::string_view kTarget = "dodidod::stream_process_core";

// Where a block has no free cut.
constexpr std::size_t kNoCut = std::string_view::npos;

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

TextBlock::TextBlock(SharedBytes bytes, std::optional<bool> utf8)
    : bytes_(std::move(bytes)), utf8_(utf8 ? static_cast<signed char>(*utf8) : -1) {}

bool TextBlock::utf8() const {
  signed char known = utf8_.load(std::memory_order_acquire);
  if (known < 0) {
    // Two threads may both look: they find the same.
    known = base_utils::is_valid_utf8(text()) ? 1 : 0;
    utf8_.store(known, std::memory_order_release);
  }
  return known == 1;
}

SharedBytes TextUnit::make() const {
  if (made) return made;
  std::size_t size_between = 0;
  for (const Slice& slice : between) size_between += slice.to - slice.from;
  // Room for the text as it is, which the normal form mostly is: a buffer of
  // a block's size, as the blocks let go leave them behind to take again.
  Bytes out = base_utils::large_vector_with_capacity<std::uint8_t>(size_between);
  const Slice& first = between.items[0];
  const bool whole_block = between.count == 1 && first.from == 0 && first.to == first.block->text().size();
  const auto text_of = [](const Slice& slice) {
    return slice.block->text().substr(slice.from, slice.to - slice.from);
  };
  // Plain ASCII text from a free cut, beginning with other than whitespace:
  // nothing before the cut bears on it, and it only loses the whitespace that
  // ends its lines (and the text, where the text ends with it). (Part of a
  // block that is not UTF-8 is no text, though it be ASCII.)
  const std::string_view head = text_of(first);
  bool plain = !head.empty() && !base_utils::is_unicode_whitespace(static_cast<unsigned char>(head.front()));
  for (const Slice& slice : between)
    plain = plain && base_utils::is_plain_ascii_text(text_of(slice)) &&
            ((slice.from == 0 && slice.to == slice.block->text().size()) || slice.block->utf8());
  if (plain) {
    for (const Slice& slice : between) {
      const std::string_view text = text_of(slice);
      out.insert(out.end(), text.begin(), text.end());
    }
    base_utils::trim_plain_ascii(out);
    if (whole_block && out.size() == size_between) return first.block->bytes();
    log_normalized(logs, size, size_between, out.size());
    return std::make_shared<const Bytes>(std::move(out));
  }
  // From a free cut on, as far as bytes that are not UTF-8, which stay as
  // they are and end the text; after them a text of its own begins.
  std::optional<base_utils::TextNormalizerStream> stream = base_utils::TextNormalizerStream::after_free_cut();
  std::uint64_t unescaped = 0;
  for (const Slice& slice : between) {
    const std::string_view text = text_of(slice);
    if (!slice.block->utf8()) {
      if (logs && slice.from == 0) DLOG_DEBUG(kTarget, "Binary data detected, skipping normalization");
      if (stream) {
        stream->finish(out);
        unescaped += stream->decoded_bytes();
        stream.reset();
      }
      out.insert(out.end(), text.begin(), text.end());
      continue;
    }
    if (!stream) stream = base_utils::TextNormalizerStream::without_repair();
    stream->push(text, out);
  }
  if (stream) {
    stream->finish(out);
    unescaped += stream->decoded_bytes();
  }
  // A block from cut to cut that is its own normal form.
  if (whole_block) return processed(std::move(out), first.block->bytes(), unescaped, logs);
  log_normalized(logs, size, unescaped, out.size());
  return std::make_shared<const Bytes>(std::move(out));
}

void TextReader::decide(Ready& ready, const TextBlock* next) {
  for (const SharedTextBlock& block : waiting_) ready.push_back(read(block, next == nullptr, next));
  waiting_.clear();
}

void TextReader::take_block(Ready& ready, TextCuts::Block block) {
  auto in = std::make_shared<const TextBlock>(std::move(block.bytes), block.utf8);
  // An empty block tells nothing of what follows the one before it.
  if (!in->bytes()->empty() || waiting_.empty()) decide(ready, in.get());
  waiting_.push_back(std::move(in));
}

TextReader::Ready& TextReader::take(SharedBytes received) {
  ready_.clear();
  for (TextCuts::Block& block : cuts_.take(std::move(received))) take_block(ready_, std::move(block));
  return ready_;
}

TextReader::Ready& TextReader::finish() {
  ready_.clear();
  if (auto rest = cuts_.finish()) take_block(ready_, std::move(*rest));
  decide(ready_, nullptr);
  return ready_;
}

base_utils::TextNormalizerStream TextReader::new_text() const {
  return repair_off_ ? base_utils::TextNormalizerStream::without_repair() : base_utils::TextNormalizerStream();
}

Bytes TextReader::end_text() {
  Bytes out;
  if (since_cut_) {
    TextUnit rest;
    rest.between.push(*std::exchange(since_cut_, std::nullopt));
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

TextUnit TextReader::between(TextUnit unit, const TextUnit::Slice& slice) {
  if (since_cut_) unit.between.push(*std::exchange(since_cut_, std::nullopt));
  unit.between.push(slice);
  return unit;
}

void TextReader::resume_stream(Bytes& out) {
  at_cut_ = false;
  if (!since_cut_) {
    stream_ = base_utils::TextNormalizerStream::after_free_cut();
    return;
  }
  const TextUnit::Slice slice = *std::exchange(since_cut_, std::nullopt);
  const std::string_view text = slice.block->text().substr(slice.from, slice.to - slice.from);
  if (slice.block->utf8()) {
    stream_ = base_utils::TextNormalizerStream::after_free_cut();
    stream_->push(text, out);
  } else {
    // Bytes that are not UTF-8 end the text; the next one begins after them.
    out.insert(out.end(), text.begin(), text.end());
    stream_.reset();
    free_cuts_.restart();
  }
}

TextUnit TextReader::read(const SharedTextBlock& block, bool last, const TextBlock* next) {
  TextUnit unit;
  unit.size = block->bytes()->size();
  unit.logs = logs_;
  const std::string_view text = block->text();
  const std::size_t n = text.size();
  Bytes out;

  // Units from cut to cut, the repair being off: nothing but where the cuts
  // are is looked at here.
  if (since_cut_ || at_cut_) {
    if (last) {
      at_cut_ = false;
      return between(std::move(unit), {block, 0, n});
    }
    if (n == 0) {
      unit.made = block->bytes();
      return unit;
    }
    const std::string_view follows = next != nullptr ? next->text() : std::string_view();
    if (const auto cut = free_cuts_.last_in(text, follows)) {
      unit = between(std::move(unit), {block, 0, *cut});
      at_cut_ = *cut == n;
      if (*cut < n) since_cut_ = TextUnit::Slice{block, *cut, n};
      return unit;
    }
    // No cut in the block: a stream reads on from the last cut, so no more
    // than a block is ever held back.
    out.reserve(n);
    resume_stream(out);
  }

  if (!block->utf8()) {
    if (logs_) DLOG_DEBUG(kTarget, "Binary data detected, skipping normalization");
    Bytes ended = end_text();
    out.insert(out.end(), ended.begin(), ended.end());
    if (out.empty()) {
      unit.made = block->bytes();
    } else {
      out.insert(out.end(), text.begin(), text.end());
      unit.made = std::make_shared<const Bytes>(std::move(out));
    }
    return unit;
  }
  if (n == 0 && !last && !stream_) {
    unit.made = out.empty() ? block->bytes() : std::make_shared<const Bytes>(std::move(out));
    return unit;
  }
  // A text of one block reads as the body given whole.
  if (!stream_ && last && out.empty() && !repair_off_) {
    unit.made = whole_form_(block->bytes());
    return unit;
  }
  if (!stream_) stream_.emplace(new_text());
  const std::uint64_t decoded = stream_->decoded_bytes();
  // Once the repair is off, the stream gives way to units at the block's last
  // free cut; else it reads the block and gives out what the next one settles.
  const std::string_view follows = next != nullptr && next->utf8() ? next->text() : std::string_view();
  const std::size_t cut =
      last || n == 0 ? kNoCut : free_cuts_.last_in(text, follows, base_utils::all_ascii(text)).value_or(kNoCut);
  const bool inner = cut != kNoCut && cut < n && stream_->repair_off();
  out.reserve(out.size() + n);
  stream_->push(inner ? text.substr(0, cut) : text, out);
  if (last) stream_->finish(out);
  const std::uint64_t unescaped = stream_->decoded_bytes() - decoded;
  if (last) {
    stream_.reset();
  } else if (inner && stream_->settle_before(text.substr(cut), out)) {
    stream_.reset();
    since_cut_ = TextUnit::Slice{block, cut, n};
  } else if (inner) {
    stream_->push(text.substr(cut), out);  // (a free cut settles all; this is never taken)
    settle(out, next);
  } else {
    settle(out, next);
  }
  unit.made = processed(std::move(out), block->bytes(), unescaped, logs_);
  return unit;
}

void TextReader::settle(Bytes& out, const TextBlock* next) {
  // What follows is no text where the next block is not UTF-8: nothing settles.
  const std::string_view follows = next != nullptr && next->utf8() ? next->text() : std::string_view();
  if (stream_->repair_off()) repair_off_ = true;
  // Where nothing waits any more and the repair is off, units take over.
  if (stream_->settle_before(follows, out) && stream_->repair_off()) {
    stream_.reset();
    at_cut_ = true;
  }
}

}  // namespace dodidod::streaming_core::pipeline
