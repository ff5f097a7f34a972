#include "streaming_core/pipeline/json_redaction.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/mman.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base_utils/log.hpp"
#include "base_utils/made_once.hpp"
#include "streaming_core/obo/obo_operations.hpp"
#include "streaming_core/obo/path_redaction.hpp"

DODIDOD_LOG_MODULE("streaming_core::pipeline_core")

namespace dodidod::streaming_core::pipeline {
namespace {

using obo::JsonSpans;
using Kind = JsonSpans::Kind;

constexpr std::string_view kTarget = "dodidod::stream_process_core";
// Strings holding JSON are read this many levels deep, as the scanner opens
// them: the body, then three levels of strings.
constexpr std::size_t kOpenedLevels = 3;
// The scanner opens a string exactly when the rewrite can read what it holds.
static_assert(JsonProcessor::kMaxContainerNesting == obo::kMaxRedactionNesting);

std::string_view as_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

SharedContent content_of(const std::string& text) {
  return SharedContent({std::make_shared<const Bytes>(text.begin(), text.end())});
}

using When = JsonRedaction::Unjudged::When;
constexpr std::uint32_t kAlways = JsonRedaction::Unjudged::kAlways;

// The judging side of the rewrite: for each value met, the text the scanner
// kept for it, and the verdict on that text.
class Reading {
 public:
  // `verdict`: the verdict on a text, or none when `listing` is given and
  // the text has none yet, which is then listed with what decides whether
  // judging in place would meet it there.
  Reading(std::uint64_t min_length, std::function<const std::optional<std::string>*(std::string_view)> verdict,
          JsonRedaction::Unjudged* listing)
      : min_length_(min_length), verdict_(std::move(verdict)), listing_(listing) {}

  // The verdict on a string of the body that is read as written and kept
  // as plain words, where one is recorded; nothing for any other value.
  // Asks no one and changes nothing. `recorded` gives the verdict recorded
  // on a text, or nothing; taken as it is, not wrapped anew for each value.
  template <typename Recorded>
  std::optional<obo::Verdict> known(const obo::MetValue& met, const Recorded& recorded) {
    const JsonSpans::Node& x = met.tree.node(met.node);
    if (met.level != 0 || x.kind() != Kind::String || x.escaped()) return std::nullopt;
    const std::size_t size = x.end - x.begin - 2;
    if (size < min_length_) return obo::Verdict{};
    const std::string_view kept = met.tree.text().substr(x.begin + 1, size);
    if (!plain_text(kept)) return std::nullopt;
    if (kept.size() == min_length_) return obo::Verdict{};
    const std::optional<std::string>* v = recorded(kept);
    if (v == nullptr) return std::nullopt;
    return obo::Verdict{*v ? &**v : nullptr, false};
  }

  obo::Verdict operator()(const obo::MetValue& met) {
    if (listing_ == nullptr) return meet(met);
    when_ = met.level == 0 ? When{} : inside(met.level);
    listed_ = kAlways;
    const obo::Verdict verdict = meet(met);
    if (verdict.open) {
      // The values it holds come next, met with it unless its verdict hides
      // them: when it has none yet, which replacements do depends on
      // whether its member goes, found once one of them is met.
      if (holders_.size() < met.level + 1) holders_.resize(met.level + 1);
      holders_[met.level] =
          listed_ == kAlways ? Holder{when_, nullptr, 0} : Holder{{listed_, false}, &met.tree, met.node};
    }
    return verdict;
  }

 private:
  // A string opened at some level, for the values met inside it.
  struct Holder {
    When when;
    // Where it stands, until whether its member goes is found (when the
    // first value inside it is met).
    const JsonSpans* tree;
    JsonSpans::Index node;
  };
  // Where the members that go are found in a tree, up to a node.
  struct Going {
    std::optional<JsonSpans> flagged;  // a copy, for a tree whose names were not flagged
    JsonSpans::Index next = 0;
    JsonSpans::Index until = 0;
  };

  obo::Verdict meet(const obo::MetValue& met) {
    const JsonSpans::Node& x = met.tree.node(met.node);
    if (met.level == 0)
      return x.kind() == Kind::String ? body_string(met.tree, x) : body_scalar(met.tree, met.node);
    if (x.kind() == Kind::String) return nested_string(met.tree.string_value(met.node), met.level);
    return nested_scalar(met.tree, met.node);
  }

  // The verdict on `kept`, met under `when`; none when listed instead.
  const std::optional<std::string>* ask(std::string_view kept, When when) {
    const std::optional<std::string>* v = verdict_(kept);
    if (v == nullptr) listed_ = listing_->add(kept, when);
    return v;
  }

  obo::Verdict judged(std::string_view kept) {
    const std::optional<std::string>* v = ask(kept, when_);
    return {v != nullptr && *v ? &**v : nullptr, false};
  }

  // What decides whether the values inside the string opened at `level - 1`
  // are met. A replacement hides them when it is a marker alone, or
  // whatever it is when the string stands in a member that goes (as an
  // earlier one of a name that repeats, or inside one).
  When inside(std::size_t level) {
    if (holders_.size() < level) return {};
    Holder& h = holders_[level - 1];
    if (h.tree != nullptr) {
      h.when.by_any = goes(*h.tree, h.node);
      h.tree = nullptr;
    }
    return h.when;
  }

  // Whether node `n` lies in a member that goes. Asked of a tree's nodes in
  // the order written, as the walk meets them, so each tree is swept once.
  bool goes(const JsonSpans& tree, JsonSpans::Index n) {
    Going& g = going_[&tree];
    if (!tree.names_flagged() && !g.flagged) {
      g.flagged.emplace(tree);
      g.flagged->flag_names();
    }
    const JsonSpans& t = g.flagged ? *g.flagged : tree;
    for (; g.next <= n; ++g.next)
      if (t.shadowed(g.next) && g.next >= g.until) g.until = t.node(g.next).next;
    return n < g.until;
  }

  // A string of the body: read as the scanner read it, which its blocks'
  // cuts do not change.
  obo::Verdict body_string(const JsonSpans& tree, const JsonSpans::Node& x) {
    // The scanner's text is never longer than the string as written.
    const std::size_t size = x.end - x.begin - 2;
    if (size < min_length_) return {};
    const std::string_view content = tree.text().substr(x.begin + 1, size);
    std::string_view kept = content;
    if (x.escaped()) kept = scratch_ = scanned_string_text(content);
    if (kept.size() < min_length_) return {};
    if (plain_text(kept)) return kept.size() > min_length_ ? judged(kept) : obo::Verdict{};
    // A value the scanner keeps as a number is neither judged nor opened.
    if (!kept_as_text(kept)) return {};
    obo::Verdict verdict = kept.size() > min_length_ ? judged(kept) : obo::Verdict{};
    verdict.open = opens_as_document(kept, true);
    return verdict.open ? verdict : denied_inside(kept, verdict);
  }

  // A number of the body that the scanner keeps as text (beyond the range of
  // a double) is judged as such.
  obo::Verdict body_scalar(const JsonSpans& tree, JsonSpans::Index n) {
    const std::string_view raw = tree.raw(n);
    if (tree.node(n).kind() != Kind::Number || raw.size() <= min_length_ || !kept_as_text(raw)) return {};
    return judged(raw);
  }

  obo::Verdict nested_string(const std::string& text, std::size_t level) {
    obo::Verdict verdict = text.size() > min_length_ ? judged(text) : obo::Verdict{};
    if (plain_text(text)) return verdict;
    verdict.open = level < kOpenedLevels && opens_as_document(text, false);
    return verdict.open ? verdict : denied_inside(text, verdict);
  }

  // A JSON text held in a string that is not opened (nested too deep, or
  // held too many strings deep) takes no verdict inside it: when a string
  // it holds is denied, the whole string is redacted.
  obo::Verdict denied_inside(std::string_view text, obo::Verdict verdict) {
    bool denied = false;
    // The first is met with the string; each next one only when the one
    // before is not denied.
    When when = when_;
    strings_inside(text, min_length_ + 1, [&](std::string_view inner) {
      const std::optional<std::string>* v = ask(inner, when);
      if (v == nullptr) when = {listed_, true};
      denied = v != nullptr && v->has_value();
      return !denied;
    });
    if (denied) verdict.replacement = &made_.emplace_back(obo::redaction_marker_text(text.size()));
    return verdict;
  }

  // Inside a JSON text held in a string, scalars are kept as the JSON writer
  // prints them.
  obo::Verdict nested_scalar(const JsonSpans& tree, JsonSpans::Index n) {
    // No printed number or literal is as long as this.
    constexpr std::size_t kLongestPrinted = 32;
    if (min_length_ >= kLongestPrinted) return {};
    const nlohmann::json value = nlohmann::json::parse(tree.raw(n), nullptr, false);
    if (value.is_discarded()) return {};
    const std::string printed = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (printed.size() <= min_length_) return {};
    return judged(printed);
  }

  std::uint64_t min_length_;
  std::function<const std::optional<std::string>*(std::string_view)> verdict_;
  JsonRedaction::Unjudged* listing_;
  When when_;  // of the value met
  std::uint32_t listed_ = kAlways;  // the entry of the last text listed
  std::vector<Holder> holders_;  // the string opened at each level
  std::unordered_map<const JsonSpans*, Going> going_;
  std::string scratch_;
  std::deque<std::string> made_;  // replacements made here, alive until the rewrite ends
};

}  // namespace

bool plain_text(std::string_view text) {
  if (text.empty()) return true;
  switch (text.front()) {
    case ' ': case '\t': case '\n': case '\r': case '+': case '-': case '.': case '{': case '[': case '"':
    case 't': case 'f': case 'n':
      return false;
    default:
      return text.front() < '0' || text.front() > '9';
  }
}

namespace {

constexpr std::uint64_t kTagMask = ~std::uint64_t{0xFFFFFFFF};

std::uint64_t text_hash(std::string_view text) { return XXH3_64bits(text.data(), text.size()); }

// Whether a replacement is a marker and nothing else, as the marker writes
// one: the rewrite never opens a string so replaced.
bool bare_marker(std::string_view text) {
  static constinit base_utils::MadeOnce<const std::string> zero;
  const std::string& kZero = zero.get([] { return new std::string(obo::redaction_marker_text(0)); });
  const std::string_view kHead = std::string_view(kZero).substr(0, kZero.find('0'));
  if (!text.starts_with(kHead)) return false;
  const char* digits = text.data() + kHead.size();
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(digits, text.data() + text.size(), count);
  return error == std::errc() && end != digits && text == obo::redaction_marker_text(count);
}

std::size_t home(std::uint64_t slot, std::size_t mask) { return (slot >> 32) & mask; }

}  // namespace

void JsonRedaction::Unmap::operator()(char* data) const noexcept { ::munmap(data, size); }

std::string_view JsonRedaction::text_of(const SharedContent& body) {
  const auto blocks = body.blocks();
  if (blocks.size() <= 1) return as_text(*body);
  // Joined here rather than in the content, which would hold the joined copy
  // as long as the run's record holds the body (nothing else reads it
  // whole); its pages are mapped in one call, not met one fault at a time.
  if (joined_from_ != blocks.front().get()) {
    joined_.reset();
    const std::size_t size = body.size();
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    joined_ = std::unique_ptr<char, Unmap>(static_cast<char*>(data), Unmap{size});
    char* at = joined_.get();
    for (const SharedBytes& block : blocks) {
      if (!block->empty()) std::memcpy(at, block->data(), block->size());
      at += block->size();
    }
    joined_from_ = blocks.front().get();
  }
  return {joined_.get(), joined_.get_deleter().size};
}

std::optional<std::uint32_t> JsonRedaction::find(std::string_view kept) const {
  const std::uint32_t entry = entry_of(kept);
  return entry != 0 ? std::optional(place_at(entry)) : std::nullopt;
}

std::uint32_t JsonRedaction::entry_of(std::string_view kept) const {
  if (slots_.empty()) return 0;
  const std::uint64_t tag = text_hash(kept) & kTagMask;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = home(tag, mask);; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return 0;
    if ((slot & kTagMask) == tag && holds(static_cast<std::uint32_t>(slot), kept)) return static_cast<std::uint32_t>(slot);
  }
}

bool JsonRedaction::holds(std::uint32_t entry, std::string_view kept) const {
  const char* at = texts_.data() + entry - 1;
  std::uint32_t size = 0;
  std::memcpy(&size, at, 4);
  return size == kept.size() && std::memcmp(at + 8, kept.data(), size) == 0;
}

std::uint32_t JsonRedaction::place_at(std::uint32_t entry) const {
  std::uint32_t place = 0;
  std::memcpy(&place, texts_.data() + entry - 1 + 4, 4);
  return place;
}

const std::optional<std::string>* JsonRedaction::known_again(std::string_view kept, Recent& recent) const {
  std::uint32_t& last = recent.entries[kept.size() % recent.entries.size()];
  if (last == 0 || !holds(last, kept)) {
    const std::uint32_t entry = entry_of(kept);
    if (entry == 0) return nullptr;
    last = entry;
  }
  return &replacements_[place_at(last)];
}

void JsonRedaction::record(std::string_view kept, std::optional<std::string> replacement) {
  if (replacement) ++redacted_;
  if (const auto place = find(kept)) {
    std::optional<std::string>& held = replacements_[*place];
    if (held) --redacted_;
    held = std::move(replacement);
    return;
  }
  if (texts_.size() + 8 + kept.size() >= 0xFFFFFFFF) throw std::length_error("too many judged texts");
  if ((replacements_.size() + 1) * 2 > slots_.size()) {
    // Twice the room; a slot keeps the top of its hash, all its place needs.
    base_utils::TableVector<std::uint64_t> old(std::max<std::size_t>(64, slots_.size() * 2), 0);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t slot : old) {
      if (slot == 0) continue;
      std::size_t at = home(slot, mask);
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }
  const auto place = static_cast<std::uint32_t>(replacements_.size());
  replacements_.push_back(std::move(replacement));
  const std::uint64_t written_at = texts_.size() + 1;
  const auto size = static_cast<std::uint32_t>(kept.size());
  texts_.append(reinterpret_cast<const char*>(&size), 4);
  texts_.append(reinterpret_cast<const char*>(&place), 4);
  texts_.append(kept);
  const std::uint64_t tag = text_hash(kept) & kTagMask;
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = home(tag, mask);
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = tag | written_at;
}

const std::optional<std::string>* JsonRedaction::known(std::string_view kept) const {
  const auto place = find(kept);
  return place ? &replacements_[*place] : nullptr;
}

std::uint32_t JsonRedaction::Unjudged::add(std::string_view kept, When when) {
  // Met without condition, a text is judged there: where it is met again
  // it has its verdict. Met on a condition, it may be hidden there and met
  // later, and the values a string holds are met on its own condition.
  auto text = texts_.find(kept);
  if (text == texts_.end()) text = texts_.emplace(std::string(kept), kAlways).first;
  if (text->second != kAlways) return text->second;
  if (entries_.size() >= kAlways) throw std::length_error("too many unjudged texts");
  const auto entry = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back({&text->first, when});
  if (when.entry == kAlways) text->second = entry;
  return entry;
}

const std::string* JsonRedaction::Unjudged::next(const JsonRedaction& verdicts) {
  while (met_.size() < entries_.size()) {
    const Entry& e = entries_[met_.size()];
    bool met = e.when.entry == kAlways;
    if (!met && met_[e.when.entry]) {
      const std::optional<std::string>* v = verdicts.known(*entries_[e.when.entry].kept);
      met = v == nullptr || !*v || !(e.when.by_any || bare_marker(**v));
    }
    met_.push_back(met);
    if (met && !verdicts.judged(*e.kept)) return e.kept;
  }
  return nullptr;
}

const std::optional<std::string>& JsonRedaction::verdict(std::string_view kept, const Judge& judge, Recent& recent) {
  if (const std::optional<std::string>* v = known_again(kept, recent)) return *v;
  std::optional<std::string> replacement = judge ? judge({}, kept) : std::nullopt;
  record(kept, std::move(replacement));
  return replacements_[*find(kept)];
}

std::vector<std::pair<std::string_view, std::string_view>> JsonRedaction::unjudged_set_aside(
    const JsonPairs& set_aside, const SeenHashes& seen) const {
  std::vector<std::pair<std::string_view, std::string_view>> unjudged;
  std::unordered_set<std::string_view> listed;
  for (const auto& [path, kept] : set_aside) {
    if (kept.size() <= min_length_ || judged(kept) || seen.contains(seen_hash(kept))) continue;
    if (!listed.insert(kept).second) continue;
    unjudged.emplace_back(path, kept);
  }
  return unjudged;
}

SharedContent JsonRedaction::rewrite(const SharedContent& body, const config::RedactionStrategy& strategy,
                                     const Judge& judge) {
  return *rewrite_pass(body, strategy, judge, nullptr, redacted_ == 0, true);
}

SharedContent JsonRedaction::rewrite_again(const SharedContent& body, const config::RedactionStrategy& strategy,
                                           const Judge& judge, bool scan_only) {
  return *rewrite_pass(body, strategy, judge, nullptr, scan_only, false);
}

std::optional<SharedContent> JsonRedaction::rewrite_judged(const SharedContent& body,
                                                           const config::RedactionStrategy& strategy,
                                                           Unjudged& unjudged, bool& scan_only) {
  unjudged = Unjudged();
  scan_only = redacted_ == 0;
  return rewrite_pass(body, strategy, {}, &unjudged, scan_only, true);
}

std::optional<SharedContent> JsonRedaction::rewrite_pass(const SharedContent& body,
                                                         const config::RedactionStrategy& strategy, const Judge& judge,
                                                         Unjudged* unjudged, bool scan_only, bool log_start) {
  if (!scan_only && log_start) DLOG_DEBUG(kTarget, "Applying {} path-based redactions to JSON", redacted_);
  Recent recent;
  Reading reading(
      min_length_,
      [&](std::string_view kept) {
        return unjudged == nullptr ? &verdict(kept, judge, recent) : known_again(kept, recent);
      },
      unjudged);
  // A text the scanner reads from a string is never longer than the string
  // as written: shorter ones are not kept.
  const std::size_t shortest = static_cast<std::size_t>(min_length_);
  // A run that redacted nothing most likely leaves the body as it is.
  // Only a second pass over the same body finds it joined.
  if (log_start) {
    joined_.reset();
    joined_from_ = nullptr;
  }
  // Such a body's values are read where its blocks lie: it is joined only
  // when it must be read whole.
  std::string_view text;
  const auto whole = [&] { return text = text_of(body); };
  std::vector<std::string_view> blocks;
  if (scan_only && body.blocks().size() > 1)
    for (const SharedBytes& block : body.blocks()) blocks.push_back(as_text(*block));
  const auto recorded = [&](std::string_view kept) { return known_again(kept, recent); };
  const auto known = [&](const obo::MetValue& met) { return reading.known(met, recorded); };
  auto rewritten = blocks.empty()
                       ? obo::rewrite_judged_values(whole(), std::ref(reading), strategy, shortest, scan_only, known)
                       : obo::rewrite_judged_values(blocks, whole, std::ref(reading), known, strategy, shortest);
  if (unjudged != nullptr && !unjudged->empty()) return std::nullopt;
  // This pass gives the content: the next pass is over another body.
  const std::unique_ptr<char, Unmap> joined = std::move(joined_);
  joined_from_ = nullptr;
  if (rewritten) {
    const std::size_t size = *rewritten ? (*rewritten)->size() : body.size();
    if (scan_only && redacted_ == 0) {
      DLOG_DEBUG(kTarget, "by_keys scanning complete: {} bytes", size);
    } else {
      DLOG_DEBUG(kTarget, "JSON reconstruction complete: {} bytes", size);
    }
    if (!*rewritten || as_text(**rewritten) == text) return body;
    return SharedContent({std::make_shared<const Bytes>(std::move(**rewritten))});
  }
  if (redacted_ == 0) {
    DLOG_WARN(kTarget, "by_keys scanning failed: {}. Using original JSON.", rewritten.error());
    return body;
  }
  DLOG_WARN(kTarget, "Path-based redaction failed: {}. Redacting entire content.", rewritten.error());
  return content_of(nlohmann::json(obo::redaction_marker_text(body.size())).dump());
}

}  // namespace dodidod::streaming_core::pipeline
