#pragma once
// The normal form of a text that comes in pieces: what decode_all_escapes()
// and then normalize_text() make of the whole text, given out as the pieces
// come in, whatever the pieces. Each step holds back only what a later piece
// could still change: an escape or a character begun at a piece's end, a run
// of characters the encoding repair may yet rewrite, a slash that may begin
// "/a_b", a character that a combining mark may yet join, and blanks that may
// end a line; the trimming of the text's start and end happens only there.
//
// Free cuts are the points where a text can be cut and each side normalised
// on its own (each with a stream of its own) to the normal form of the whole:
// helpers can then work out a long text's normal form in parts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace dodidod::base_utils {

class TextNormalizerStream {
 public:
  // A stream for a text from its start.
  TextNormalizerStream();
  // A stream for the part of a text that begins at a free cut, once the
  // text's decoded bytes before the cut are past kEncodingRepairLimit (so the
  // encoding repair is off for the text).
  static TextNormalizerStream after_free_cut();
  // A stream for a text from its start, with the encoding repair off from
  // the first byte.
  static TextNormalizerStream without_repair();
  ~TextNormalizerStream();
  TextNormalizerStream(TextNormalizerStream&&) noexcept;
  TextNormalizerStream& operator=(TextNormalizerStream&&) noexcept;

  // Appends to `out` what the text given so far settles of its normal form.
  // `piece`: the next bytes of the text, valid UTF-8 cut between characters.
  void push(std::string_view piece, std::vector<std::uint8_t>& out);
  // The text ends: appends the rest of its normal form.
  void finish(std::vector<std::uint8_t>& out);
  // The text goes on with `next` (its first character at least, as the next
  // piece will bring it): appends what that character settles of what waits.
  // True when nothing waits any more (the stream then reads on as a fresh
  // one would after a free cut, once the encoding repair is off).
  bool settle_before(std::string_view next, std::vector<std::uint8_t>& out);

  // Bytes decode_all_escapes() has given so far, all pieces together.
  std::uint64_t decoded_bytes() const;
  // Whether the encoding repair is off for the text: its decoded bytes are
  // past the limit.
  bool repair_off() const;

 private:
  struct Steps;
  explicit TextNormalizerStream(std::unique_ptr<Steps> steps);
  std::unique_ptr<Steps> steps_;
};

// Finds free cuts in a text given in pieces. A free cut is an offset before
// a character that NFC never joins to what precedes it, where neither that
// character nor the one before it is whitespace, and the 64 characters
// before it and it hold no backslash, slash or character of U+0080..U+00FF:
// no escape reaches over it in any of decode_all_escapes()'s ten passes, nor
// a run of characters read as bytes, a "/a_b", a combining sequence or a
// line's trailing blanks.
class FreeCuts {
 public:
  // The last free cut inside `piece` (an offset above 0), if any, counting
  // the characters before it from earlier pieces; then takes the piece in.
  // `piece` is valid UTF-8 cut between characters. With `next`, the start of
  // what follows the piece, its end is a place too.
  // `ascii`: the piece is known to be ASCII.
  std::optional<std::size_t> last_in(std::string_view piece, std::string_view next = {}, bool ascii = false);
  // The text starts again (after bytes that are no part of it).
  void restart() { plain_before_ = 0; }

 private:
  template <bool kAscii>
  std::optional<std::size_t> last_cut(std::string_view piece, std::string_view next);

  std::size_t plain_before_ = 0;  // the characters the pieces so far end with that a cut may follow
};

}  // namespace dodidod::base_utils
