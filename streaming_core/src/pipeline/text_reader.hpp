#pragma once
// The blocks of a text body as the run reads them. The body's processed text
// is its normal form as the body given whole would have it, whatever its
// blocks: each block's processed form is a part of that text, and the blocks'
// processed forms joined are the whole's. A block's form is decided once the
// next block that holds bytes (or the end of input) is in, as only then is it
// known whether the block ends the text and what follows it: a text stream
// gives out all that the block and the character after it settle, so a block
// of text in normal form is, most often, its own processed form.
//
// Once the encoding repair is off for the text (past its limit) and the
// stream holds nothing back, the text goes to units instead: the stretch from
// there to the last free cut (base_utils/text_stream.hpp) of a later block is
// that block's form, which depends on nothing else, so helpers can make it
// (TextUnit::between). Where a block holds no free cut, a stream reads on. The
// forms do not depend on who makes them.
//
// A character a block's end cuts goes with the next block (TextCuts). A block
// whose bytes are not UTF-8 (the body then cannot be text as a whole) keeps
// its bytes, after the rest of the text before it, and the text after it is
// read as a text of its own (with the encoding repair off where the body's
// text before it was past the repair's limit). Whether a block is UTF-8 is
// looked at by the run where a stream reads it, else by whoever makes its
// units: between two free cuts, a block that is not UTF-8 changes nothing of
// the units around it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base_utils/text_stream.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"
#include "text_cuts.hpp"

namespace dodidod::streaming_core::pipeline {

// A block of a text body, and whether its bytes are UTF-8, told once by the
// first thread that needs to know.
class TextBlock {
 public:
  TextBlock(SharedBytes bytes, std::optional<bool> utf8);
  const SharedBytes& bytes() const { return bytes_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_->data()), bytes_->size()}; }
  bool utf8() const;

 private:
  SharedBytes bytes_;
  mutable std::atomic<signed char> utf8_;  // -1 until known
};
using SharedTextBlock = std::shared_ptr<const TextBlock>;

// A block's processed form, made, or the text between free cuts it is made of.
struct TextUnit {
  struct Slice {
    SharedTextBlock block;
    std::size_t from = 0;
    std::size_t to = 0;
  };
  SharedBytes made;            // the processed form, when it is made already
  UpToTwo<Slice> between;      // else: the text from a free cut to the next (or to the end)
  std::uint64_t size = 0;      // the block's bytes as received
  bool logs = true;            // make() logs the normalisation

  // The processed form (made here when it is not yet); safe on any thread.
  SharedBytes make() const;
};

class TextReader {
 public:
  // The processed form of a block that is a text on its own, whole.
  using WholeForm = std::function<SharedBytes(const SharedBytes& block)>;
  // `logs`: the reader logs its blocks' normalisation as the run's text
  // blocks do.
  explicit TextReader(WholeForm whole_form, bool logs = true) : whole_form_(std::move(whole_form)), logs_(logs) {}

  using Ready = std::vector<TextUnit>;

  // The blocks decided once `received` is in, in order (valid until the
  // next call).
  Ready& take(SharedBytes received);
  // At the end of input: the blocks still to decide.
  Ready& finish();

 private:
  // `next`: the block that follows, when known.
  TextUnit read(const SharedTextBlock& block, bool last, const TextBlock* next);
  // A unit of the text from the last cut (held in since_cut_) and `slice`.
  TextUnit between(TextUnit unit, const TextUnit::Slice& slice);
  // Back from units to a stream: the text since the last cut into a stream.
  void resume_stream(Bytes& out);
  // A stream for a text from its start.
  base_utils::TextNormalizerStream new_text() const;
  // The text before a block that is not UTF-8, ended.
  Bytes end_text();
  // The blocks waiting, decided: `next` follows them.
  void decide(Ready& ready, const TextBlock* next);
  void take_block(Ready& ready, TextCuts::Block block);
  // The stream gives out what the block `next` settles; where nothing waits
  // any more and the repair is off, units take over from it.
  void settle(Bytes& out, const TextBlock* next);

  WholeForm whole_form_;
  bool logs_;
  TextCuts cuts_;
  std::vector<SharedTextBlock> waiting_;  // the last block in that holds bytes, and the empty ones after it
  Ready ready_;
  // The text read so far. A stream reads it, unless the encoding repair is
  // off and nothing waits: then the text since the last cut is held for a
  // unit of its own.
  std::optional<base_utils::TextNormalizerStream> stream_;
  bool at_cut_ = false;                     // the text so far is given out, and nothing of it waits
  bool repair_off_ = false;                 // the body's text has passed the repair's limit
  std::optional<TextUnit::Slice> since_cut_;  // the text since the last cut, when it is held so
  base_utils::FreeCuts free_cuts_;
};

}  // namespace dodidod::streaming_core::pipeline
