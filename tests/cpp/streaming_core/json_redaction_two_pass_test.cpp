// A rewrite that asks its verdicts ahead (rewrite_judged, the verdicts
// recorded, rewrite_again) against one that judges each text as it meets it
// (rewrite), over generated bodies, cuts, strategies, minimums and verdicts.
//
// Each case draws a body from a pool of texts (plain words around the
// minimum, escapes, multi-byte and invalid UTF-8, numbers and literals kept
// as text, markers, JSON held in strings several strings deep), nested
// past the reader's limits now and then, sometimes broken; cuts it into
// blocks, often inside an escape or a character; and records some verdicts
// before either rewrite runs. The judge's verdict is a function of the text
// alone, so both sides get the same answer for the same text. The rewrite
// in place, on a fresh JsonRedaction with the same records, is the
// reference: the texts judged ahead, as the run judges them (each recorded
// before the next is asked for), are those it asked, in its order, once
// each, even where a verdict hides values from it; and the second pass
// writes its bytes without asking anything.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base_utils/log_capture.hpp"
#include "pipeline_test_support.hpp"
#include "streaming_core/obo/obo_operations.hpp"
#include "streaming_core/obo/path_redaction.hpp"
#include "streaming_core/pipeline/json_redaction.hpp"

namespace {

using namespace pipeline_test;
namespace log = dodidod::base_utils::log;
using dodidod::streaming_core::obo::redaction_marker_text;

constexpr std::string_view kTarget = "dodidod::stream_process_core";

// FNV-1a: the judge's own hash, apart from any the rewrite uses.
std::uint64_t fnv(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return h;
}

// Whether a text may be read as JSON (its first byte after blanks opens a
// document, a string, a number or a literal): only such a text can hold
// values that its own verdict hides.
bool may_hold_json(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  constexpr std::string_view kOpeners = "{[\"-0123456789tfn";
  return first != std::string_view::npos && kOpeners.find(text[first]) != std::string_view::npos;
}

// A verdict per text: denied for `denied_percent` of texts, replaced by a
// marker (as a value judged whole is), by a plain text (as a value whose
// nmers were redacted), or by either. With `spare_json`, a text that may be
// read as JSON is never denied.
struct Verdicts {
  enum class Style { Marker, Text, Mixed } style = Style::Marker;
  std::uint64_t salt = 0;
  unsigned denied_percent = 30;
  bool spare_json = false;

  std::optional<std::string> operator()(std::string_view kept) const {
    const std::uint64_t h = fnv(kept) ^ salt;
    if ((h >> 7) % 100 >= denied_percent || (spare_json && may_hold_json(kept))) return std::nullopt;
    const bool marker = style == Style::Marker || (style == Style::Mixed && (h >> 40) % 2 == 0);
    if (marker) return redaction_marker_text(kept.size());
    return "J \"" + std::to_string(kept.size()) + "\" \\ " + std::string(kept.substr(0, 2));
  }
};

struct Case {
  std::string body;
  std::vector<std::size_t> cuts;  // ascending offsets, each inside the body
  config::RedactionStrategy strategy;
  std::uint64_t min_length = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> recorded;
  Verdicts verdicts;
};

std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '\\') {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", u);
      out += buf;
    }
  }
  return out;
}

std::string describe(const Case& c) {
  std::string out = "body: \"" + shown(c.body) + "\"\ncuts:";
  for (const std::size_t cut : c.cuts) out += " " + std::to_string(cut);
  out += "\nstrategy: " + c.strategy.debug() + "\nmin_length: " + std::to_string(c.min_length) + "\nrecorded:";
  for (const auto& [kept, verdict] : c.recorded)
    out += " [\"" + shown(kept) + "\" -> " + (verdict ? "\"" + shown(*verdict) + "\"" : "none") + "]";
  out += "\nverdicts: style " + std::to_string(static_cast<int>(c.verdicts.style)) + ", salt " +
         std::to_string(c.verdicts.salt) + ", denied " + std::to_string(c.verdicts.denied_percent) + "%";
  return out;
}

SharedContent blocks_of(const Case& c) {
  std::vector<SharedBytes> blocks;
  std::size_t from = 0;
  for (const std::size_t cut : c.cuts) {
    blocks.push_back(std::make_shared<const Bytes>(c.body.begin() + static_cast<std::ptrdiff_t>(from),
                                                   c.body.begin() + static_cast<std::ptrdiff_t>(cut)));
    from = cut;
  }
  blocks.push_back(std::make_shared<const Bytes>(c.body.begin() + static_cast<std::ptrdiff_t>(from), c.body.end()));
  return SharedContent(std::move(blocks));
}

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  bool one_in(std::size_t n) { return n != SIZE_MAX && below(n) == 0; }

  // With `shallow`, JSON is held at most two strings deep and nested within
  // the limit, so the rewrite opens every JSON text held in a string that
  // holds more than one string, and the judge spares texts that may be read
  // as JSON: no verdict the judge gives then hides a value from the rewrite.
  Case next(bool shallow) {
    Case c;
    shallow_ = shallow;
    static constexpr std::uint64_t kMinimums[] = {0, 1, 3, 5, 8, 12, 16, 31, 32, 40, 64};
    c.min_length = kMinimums[below(std::size(kMinimums))];
    texts_ = pool(c.min_length);
    c.body = body();
    c.cuts = cuts(c.body);
    c.strategy = strategy();
    c.verdicts.style = static_cast<Verdicts::Style>(below(3));
    c.verdicts.salt = rng_();
    static constexpr unsigned kDenied[] = {0, 5, 20, 40, 70, 100};
    c.verdicts.denied_percent = kDenied[below(std::size(kDenied))];
    c.verdicts.spare_json = shallow;
    // Verdicts given before the rewrite: texts of the pool, the inner
    // texts of JSON held in strings among them, and texts never written.
    for (std::size_t i = below(6); i > 0; --i) {
      std::string kept = one_in(5) ? words(1 + below(70)) : texts_[below(texts_.size())];
      std::optional<std::string> verdict;
      if (!one_in(3)) verdict = one_in(2) ? redaction_marker_text(kept.size()) : "R" + std::to_string(i);
      c.recorded.emplace_back(std::move(kept), std::move(verdict));
    }
    return c;
  }

 private:
  std::string words(std::size_t size) {
    static const char* const kWords[] = {"ledger", "harbor", "violet", "quartz", "meadow", "card", "4111", "signal"};
    std::string out;
    while (out.size() < size) {
      if (!out.empty()) out += ' ';
      out += kWords[below(std::size(kWords))];
    }
    out.resize(size);
    return out;
  }

  // The texts a body's strings hold, as read (escapes are the writer's
  // choice).
  std::vector<std::string> pool(std::uint64_t min_length) {
    std::vector<std::string> out;
    const std::size_t m = static_cast<std::size_t>(min_length);
    for (const std::size_t size : {m == 0 ? 0 : m - 1, m, m + 1, m + 1 + below(40), below(90)})
      out.push_back(words(size));
    static const char* const kOdd[] = {
        "caf\xC3\xA9 au lait and more",
        "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 mixed wide text",
        "line one\nline \"two\"\ttab \\ slash /",
        "bad \xFF byte \xC3 then text",
        "\xED\xA0\x80 encoded surrogate text",
        "123456789012345678901234567890123456789",
        "1e400",
        "-0.25",
        "  42",
        "true",
        "null",
        " {\"a\": 1}",
        "{\"card\": \"4111 1111 1111 1111\"}",
        "[\"quartz meadow harbor\", 12]",
    };
    for (std::size_t i = 3 + below(5); i > 0; --i) out.emplace_back(kOdd[below(std::size(kOdd))]);
    out.push_back(redaction_marker_text(below(300)));
    // JSON held in strings, wrapped in up to four more.
    const std::vector<std::string> flat = out;
    for (std::size_t i = below(4); i > 0; --i) {
      std::string held = value(2, shallow_ ? &flat : &out);
      for (std::size_t deeper = below(shallow_ ? 2 : 5); deeper > 0; --deeper) {
        std::string holder = one_in(2) ? "{\"note\": " : "[";
        holder += quoted(held);
        holder += holder[0] == '{' ? "}" : "]";
        held = std::move(holder);
      }
      out.push_back(held);
    }
    // JSON held in a string, nested one short of the reader's limit, at it,
    // or past it.
    if (!shallow_ && one_in(8))
      out.push_back(nest(obo::kMaxRedactionNesting - 1 + below(4), quoted(out[below(out.size())])));
    return out;
  }

  static constexpr const char* kNames[] = {"a", "b", "id", "uid", "card", "number", "card.number", "ssn",
                                           "note", "x", "y", "z", "x.y"};

  // The deepest nesting of containers in a JSON text.
  static std::size_t nesting(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (in_string) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') in_string = false;
      } else if (text[i] == '"') {
        in_string = true;
      } else if (text[i] == '[' || text[i] == '{') {
        deepest = std::max(deepest, ++depth);
      } else if ((text[i] == ']' || text[i] == '}') && depth > 0) {
        --depth;
      }
    }
    return deepest;
  }

  // `inner` inside `levels` containers.
  std::string nest(std::size_t levels, std::string inner) {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
      if (one_in(2)) {
        open += "[";
        close += "]";
      } else {
        open += "{\"" + std::string(kNames[below(std::size(kNames))]) + "\":";
        close += "}";
      }
    }
    std::reverse(close.begin(), close.end());
    return open + inner + close;
  }

  // A text written as a JSON string, escapes chosen at random.
  std::string quoted(std::string_view text) {
    std::string out = "\"";
    static constexpr std::size_t kEscapeOneIn[] = {3, 16, 64, SIZE_MAX};
    const std::size_t escape_one_in = kEscapeOneIn[below(std::size(kEscapeOneIn))];
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto u = static_cast<unsigned char>(text[i]);
      char buf[16];
      if (text[i] == '"' || text[i] == '\\') {
        out += '\\';
        out += text[i];
      } else if (u < 0x20) {
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
        out += u == '\n' && one_in(2) ? std::string("\\n") : std::string(buf);
      } else if (u < 0x80 && one_in(escape_one_in)) {
        std::snprintf(buf, sizeof buf, "\\u%04X", u);
        out += text[i] == '/' && one_in(2) ? std::string("\\/") : std::string(buf);
      } else if (u >= 0xC2 && u < 0xE0 && i + 1 < text.size() && one_in(escape_one_in) &&
                 (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
        std::snprintf(buf, sizeof buf, "\\u%04x", ((u & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
        out += buf;
        ++i;
      } else {
        out += text[i];
      }
    }
    // Escaped surrogates, paired and lone, which the scanner reads its own way.
    if (one_in(10)) out += one_in(2) ? "\\ud83d\\ude00" : "\\ud800 x";
    return out + "\"";
  }

  std::string gap() {
    switch (below(6)) {
      case 0: return " ";
      case 1: return "\n  ";
      default: return "";
    }
  }

  std::string scalar(const std::vector<std::string>* texts) {
    static const char* const kScalars[] = {"0",     "-12",  "3.25",  "1e400", "-1E+999", "1.5e-400", "true",
                                           "false", "null", "12345678901234567890123456789012345678901234567890",
                                           "-0.000000000000000000000000000000000000000000000000001e-330"};
    if (one_in(3)) return kScalars[below(std::size(kScalars))];
    if (one_in(20)) return "1" + std::string(310 + below(40), '0');  // past a double's range
    return quoted((*texts)[below(texts->size())]);
  }

  std::string name() {
    std::string n = kNames[below(std::size(kNames))];
    if (one_in(12)) n = "zz" + n;
    return quoted(n);
  }

  // A value up to `depth` containers deep (one at least, with `container`).
  std::string value(std::size_t depth, const std::vector<std::string>* texts, bool container = false) {
    const std::size_t pick = container ? 40 + below(60) : below(100);
    if (depth == 0 || pick < 40) return scalar(texts);
    std::string out;
    if (pick < 70) {
      out = "{" + gap();
      for (std::size_t i = below(container ? 9 : 6); i > 0; --i) {
        out += name() + ":" + gap() + value(depth - 1, texts);
        if (i > 1) out += "," + gap();
      }
      return out + gap() + "}";
    }
    out = "[";
    for (std::size_t i = below(container ? 9 : 5); i > 0; --i) {
      out += value(depth - 1, texts);
      if (i > 1) out += "," + gap();
    }
    return out + "]";
  }

  std::string body() {
    std::string out = value(1 + below(5), &texts_, !one_in(20));
    // Nested one short of the limit, at it, or one past it.
    if (one_in(16)) {
      const std::size_t levels = obo::kMaxRedactionNesting + 1 - nesting(out);
      out = nest(levels - below(3), out);
    }
    if (one_in(8)) out = gap() + out + gap();
    switch (below(30)) {
      case 0: out.resize(below(out.size() + 1)); break;  // truncated
      case 1: out += one_in(2) ? " x" : ", \"tail\""; break;
      case 2: out += "}"; break;
      default: break;
    }
    return out;
  }

  std::vector<std::size_t> cuts(const std::string& body) {
    if (body.size() < 2) return {};
    std::set<std::size_t> at;
    switch (below(4)) {
      case 0: break;
      case 1: {
        // Every few bytes.
        const std::size_t step = 1 + below(7);
        for (std::size_t i = step; i < body.size(); i += step) at.insert(i);
        break;
      }
      default: {
        std::vector<std::size_t> tricky;  // inside an escape or a character
        for (std::size_t i = 1; i < body.size(); ++i) {
          const auto u = static_cast<unsigned char>(body[i]);
          if (body[i - 1] == '\\' || (u & 0xC0) == 0x80 || (body[i - 1] == 'u' && i >= 2 && body[i - 2] == '\\'))
            tricky.push_back(i);
        }
        for (std::size_t i = 1 + below(8); i > 0; --i)
          at.insert(!tricky.empty() && one_in(2) ? tricky[below(tricky.size())] : 1 + below(body.size() - 1));
      }
    }
    return {at.begin(), at.end()};
  }

  config::RedactionStrategy strategy() {
    switch (below(4)) {
      case 0: return config::RedactionStrategy::by_values();
      case 1: return config::RedactionStrategy::by_nmers();
      default: break;
    }
    static const char* const kKeys[] = {"a", "b", "id", "card", "number", "card.number", "ssn", "note",
                                        "x.y", "y", "zz", "nope", "x.y.z", "d.ssn"};
    std::vector<config::KeyGroup> groups(below(4));
    for (auto& g : groups)
      for (std::size_t i = 1 + below(3); i > 0; --i) g.keys.emplace_back(kKeys[below(std::size(kKeys))]);
    return config::RedactionStrategy::by_keys(std::move(groups));
  }

  std::mt19937_64 rng_;
  bool shallow_ = false;
  std::vector<std::string> texts_;
};

std::string as_string(const SharedContent& content) { return text_of(*content); }

// The texts a rewrite in place asks, with the case's records and `judge`.
std::vector<std::string> asked_in_place(const Case& c, const SharedContent& body,
                                        const std::function<std::optional<std::string>(std::string_view)>& judge,
                                        JsonRedaction& in_place, std::string& written) {
  std::vector<std::string> asked;
  for (const auto& [kept, verdict] : c.recorded) in_place.record(kept, verdict);
  written = as_string(in_place.rewrite(body, c.strategy, [&](std::string_view, std::string_view kept) {
    asked.emplace_back(kept);
    return judge(kept);
  }));
  return asked;
}

// What one case showed besides a difference: whether a verdict the judge
// gave hid values from the rewrite in place (it asked other texts than it
// asks when the judge keeps everything).
struct Seen {
  bool hidden = false;
};

// The checks of one case; the first difference found, or nothing. With
// `sink`, both runs log the same lines of their own.
std::optional<std::string> compare(const Case& c, log::CaptureSink* sink, Seen& seen) {
  const SharedContent body = blocks_of(c);
  const Verdicts& verdicts = c.verdicts;

  JsonRedaction in_place(c.min_length);
  std::string written;
  if (sink) sink->clear();
  const std::vector<std::string> asked = asked_in_place(c, body, verdicts, in_place, written);
  const std::vector<std::string> logged = sink ? sink->messages(kTarget) : std::vector<std::string>();
  if (sink) sink->clear();
  if (!sink) {
    JsonRedaction keeping(c.min_length);
    std::string kept_all;
    const auto keep = [](std::string_view) { return std::optional<std::string>(); };
    seen.hidden = asked_in_place(c, body, keep, keeping, kept_all) != asked;
  }

  JsonRedaction ahead(c.min_length);
  for (const auto& [kept, verdict] : c.recorded) ahead.record(kept, verdict);
  JsonRedaction::Unjudged unjudged;
  bool scan_only = false;
  const std::optional<SharedContent> first = ahead.rewrite_judged(body, c.strategy, unjudged, scan_only);
  const auto list = [](const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += " \"" + shown(t) + "\"";
    return out;
  };
  // Judged as the run judges them: each recorded before the next is asked
  // for, as the verdicts so far decide what is met.
  std::vector<std::string> judged_ahead;
  while (const std::string* kept = unjudged.next(ahead)) {
    judged_ahead.push_back(*kept);
    ahead.record(*kept, verdicts(*kept));
  }
  if (judged_ahead != asked) return "judged ahead:" + list(judged_ahead) + "\nasked in place:" + list(asked);
  if (unjudged.empty()) {
    if (!first) return std::string("nothing listed, yet no content from the first pass");
    if (as_string(*first) != written)
      return "first pass wrote \"" + shown(as_string(*first)) + "\"\nin place wrote \"" + shown(written) + "\"";
  } else {
    if (first) return std::string("texts listed, yet the first pass gave content");
    std::vector<std::string> asked_again;
    const JsonRedaction::Judge judge_again = [&](std::string_view, std::string_view kept) {
      asked_again.emplace_back(kept);
      return verdicts(kept);
    };
    const std::string again = as_string(ahead.rewrite_again(body, c.strategy, judge_again, scan_only));
    if (!asked_again.empty()) return "the second pass asked:" + list(asked_again);
    if (again != written)
      return "second pass wrote \"" + shown(again) + "\"\nin place wrote \"" + shown(written) + "\"";
  }
  if (sink && sink->messages(kTarget) != logged)
    return "logged ahead:" + list(sink->messages(kTarget)) + "\nlogged in place:" + list(logged);
  if (ahead.redacted() != in_place.redacted())
    return "redacted " + std::to_string(ahead.redacted()) + " ahead, " + std::to_string(in_place.redacted()) +
           " in place";
  return std::nullopt;
}

// Fixed seeds: every run draws the same cases. How many cases had values
// hidden by a verdict the judge gave.
std::size_t check_cases(bool shallow, std::uint64_t seeds, log::CaptureSink* sink = nullptr) {
  constexpr std::size_t kCasesPerSeed = 500;
  std::size_t failures = 0;
  std::size_t hidden = 0;
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    Draw draw(seed * 0x9E3779B97F4A7C15ULL + shallow);
    for (std::size_t i = 0; i < kCasesPerSeed && failures < 3; ++i) {
      const Case c = draw.next(shallow);
      Seen seen;
      if (const auto difference = compare(c, sink, seen)) {
        ++failures;
        ADD_FAILURE() << "seed " << seed << ", case " << i << ":\n" << *difference << "\n" << describe(c);
      }
      hidden += seen.hidden;
    }
  }
  return hidden;
}

// Any body, any verdicts. A verdict can hide values from the rewrite in
// place: the inner values of a string it replaces by a marker, or by
// anything in a member that goes, and the strings after a denied one in
// JSON a string holds unopened; and a text hidden where first met may be
// met later. The first pass, knowing no verdict, lists them all: judged as
// the run judges them, only those asked in place are, in its order, and
// both write the same bytes.
TEST(JsonRedactionTwoPass, JudgingAheadAsksAndWritesWhatJudgingInPlaceDoesWhereVerdictsHideValues) {
  // The cases draw such verdicts often enough to tell.
  EXPECT_GE(check_cases(false, 8), 100u);
}

// Where no verdict the judge gives hides a value, likewise.
TEST(JsonRedactionTwoPass, JudgingAheadAsksWhatJudgingInPlaceAsks) { EXPECT_EQ(check_cases(true, 8), 0u); }

// With debug lines on, by_keys writes what it widens one value at a time,
// and the runs log their start and end: both ways alike.
TEST(JsonRedactionTwoPass, WithDebugLinesOnBothWaysWriteAndLogAlike) {
  log::CaptureSink& sink = log::capture();
  check_cases(false, 2, &sink);
  check_cases(true, 2, &sink);
}

}  // namespace
