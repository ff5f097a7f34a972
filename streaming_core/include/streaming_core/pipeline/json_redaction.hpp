#pragma once
// What a run over a JSON body judged, and the body written back from it.
//
// Which values: every text the JSON scanner kept and extracted, and every
// text it set aside for another of the same path (a repeated name, a dotted
// name against nested members, names read alike), which the extraction
// never sees; and the strings inside a JSON text held in a string that the
// scanner keeps without opening (nested deeper than the rewrite reads, or
// held too many strings deep), which no verdict can reach: when one of them
// is denied, the string holding them is redacted whole. Each distinct text
// gets one verdict, its replacement or none.
//
// The rewrite reads the body as written and puts each verdict wherever its
// text stands, read as the scanner read it there (escapes, characters cut
// between blocks): a replacement goes to the values it was judged from, and
// every value holding the same text goes with them. A value met that would
// have been judged but has no verdict (the scanner read it otherwise) is
// judged then. A body that cannot be read while something in it is
// redacted comes back as one marker.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>
#include <string_view>

#include "base_utils/large_buffer.hpp"

#include "streaming_core/config/redaction_strategy.hpp"
#include "streaming_core/pipeline/json_extract.hpp"
#include "streaming_core/pipeline/json_processor.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"

namespace dodidod::streaming_core::pipeline {

// Whether a text is plain words: no scalar the scanner keeps as one (a sign,
// a digit, a point, or a literal; inf and nan stay text), no JSON text, and
// no strings inside, which its first byte alone tells. Most values are such,
// and the rewrite's judge skips those readings for them.
bool plain_text(std::string_view text);

class JsonRedaction {
 public:
  // The texts a first pass met without a verdict, in the order met. Which
  // values a rewrite meets depends on verdicts: a string's own replacement
  // can hide the JSON text it holds, and a denied string inside JSON held
  // unopened hides the strings after it. So each text is listed with the
  // earlier one whose verdict decides whether it is met there, and next()
  // gives exactly the texts a rewrite judging in place would ask, in its
  // order, once the verdicts before are recorded.
  class Unjudged {
   public:
    static constexpr std::uint32_t kAlways = UINT32_MAX;
    // What decides whether a text is met where it stands: nothing, or the
    // verdict on the text of an earlier entry, met itself, hiding it by any
    // replacement or only by a marker alone.
    struct When {
      std::uint32_t entry = kAlways;
      bool by_any = false;
    };

    Unjudged() = default;
    // Its entries point into its own texts: moved, never copied.
    Unjudged(Unjudged&&) = default;
    Unjudged& operator=(Unjudged&&) = default;
    Unjudged(const Unjudged&) = delete;
    Unjudged& operator=(const Unjudged&) = delete;

    // Lists `kept` as met under `when`; the entry that stands for it there
    // (an earlier one when the text is met without condition already).
    std::uint32_t add(std::string_view kept, When when);
    bool empty() const { return entries_.empty(); }
    // The next text to judge, and to record before asking again; nothing
    // when none is left. Texts met only where a verdict recorded since
    // hides them, and texts judged since, are passed over.
    const std::string* next(const JsonRedaction& verdicts);

   private:
    struct Entry {
      const std::string* kept;  // in texts_
      When when;
    };
    struct TextHash {
      using is_transparent = void;
      std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::vector<Entry> entries_;
    // Each text listed, once however often met, with its entry met without
    // condition (kAlways while it has none).
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> texts_;
    std::vector<bool> met_;  // of the entries walked by next()
  };

  // A verdict for a text (as the scanner kept it) that has none yet: its
  // replacement, or nothing when it stays. `path`, when known, is for log
  // lines only.
  using Judge = std::function<std::optional<std::string>(std::string_view path, std::string_view kept)>;

  // `min_length`: the scanner's min_object_length; kept texts longer than it
  // are judged.
  explicit JsonRedaction(std::uint64_t min_length) : min_length_(min_length) {}

  // The verdict on a text the scanner kept.
  void record(std::string_view kept, std::optional<std::string> replacement);
  bool judged(std::string_view kept) const { return find(kept).has_value(); }
  // The verdict recorded on a text, or nothing when there is none.
  const std::optional<std::string>* known(std::string_view kept) const;
  // The texts whose verdict is a replacement.
  std::size_t redacted() const { return redacted_; }

  // The texts a block set aside that the extraction did not judge (long
  // enough, not seen by it, not judged before), each once, with its path,
  // in order: each is to be judged and recorded (the run logs each as it judges it).
  std::vector<std::pair<std::string_view, std::string_view>> unjudged_set_aside(const JsonPairs& set_aside,
                                                                                const SeenHashes& seen) const;

  // The redacted content of the body (the blocks as received): every
  // verdict written where its text stands, widened to key groups under
  // by_keys, each value without a verdict that would have been judged
  // given to `judge` first. When the body cannot be read, it comes back as
  // it is if nothing was redacted, else as one marker for the whole body.
  SharedContent rewrite(const SharedContent& body, const config::RedactionStrategy& strategy, const Judge& judge);
  // The same without judging: the content when every value met has a
  // verdict; else nothing, with `unjudged` holding the texts met without
  // one, whose next() are to be judged and recorded before rewrite_again()
  // is asked, with `scan_only` as this pass had it. Logs its end only when
  // it gives the content.
  std::optional<SharedContent> rewrite_judged(const SharedContent& body, const config::RedactionStrategy& strategy,
                                              Unjudged& unjudged, bool& scan_only);
  SharedContent rewrite_again(const SharedContent& body, const config::RedactionStrategy& strategy,
                              const Judge& judge, bool scan_only);

 private:
  // Where the texts found last lie in `texts_` (1 + the place of their
  // entry; 0 for none), one for each of a few classes of length: a body's
  // values often repeat one met shortly before (the same member of record
  // after record), found again by its bytes, without a hash or a probe.
  // Kept for one pass; entries never move, so it never misleads.
  struct Recent {
    std::array<std::uint32_t, 8> entries{};
  };
  // known(), trying the texts found last first.
  const std::optional<std::string>* known_again(std::string_view kept, Recent& recent) const;
  // The verdict on `kept`, asking `judge` when there is none yet.
  const std::optional<std::string>& verdict(std::string_view kept, const Judge& judge, Recent& recent);
  // One pass of the rewrite; `unjudged`, when given, collects the texts
  // without a verdict instead of asking `judge`, and a pass that found any
  // gives nothing.
  std::optional<SharedContent> rewrite_pass(const SharedContent& body, const config::RedactionStrategy& strategy,
                                            const Judge& judge, Unjudged* unjudged, bool scan_only, bool log_start);
  // The body as one text, joined once for the passes over it until one
  // gives the content.
  std::string_view text_of(const SharedContent& body);
  // The place of the verdict on `kept` in `replacements_`, or none.
  std::optional<std::uint32_t> find(std::string_view kept) const;
  // 1 + where the entry of `kept` lies in `texts_`, or 0 for none.
  std::uint32_t entry_of(std::string_view kept) const;
  // Whether the entry at `entry` (as entry_of() gives it) is of `kept`.
  bool holds(std::uint32_t entry, std::string_view kept) const;
  // The place of the verdict of the entry at `entry`.
  std::uint32_t place_at(std::uint32_t entry) const;

  std::uint64_t min_length_;
  // The texts judged, each as its length, its verdict's place and its
  // bytes, one after another; an index of them by text (open addressing, a
  // slot holding the top half of the text's hash and 1 + where the text is
  // written), so a look-up reads one slot and one place in `texts_`, not
  // texts scattered over the heap (a body's values are many).
  std::string texts_;
  std::deque<std::optional<std::string>> replacements_;
  base_utils::TableVector<std::uint64_t> slots_;
  std::size_t redacted_ = 0;
  struct Unmap {
    std::size_t size;
    void operator()(char* data) const noexcept;
  };
  std::unique_ptr<char, Unmap> joined_;
  const Bytes* joined_from_ = nullptr;  // the first block of the body joined
};

}  // namespace dodidod::streaming_core::pipeline
