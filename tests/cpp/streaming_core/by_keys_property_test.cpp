// by_keys rewrites of generated bodies against a reference of their own.
//
// Each case draws a JSON body (objects with names from a small pool, arrays
// of records, scalars, long texts of which some are denied, markers already
// present, this module's or another's of any length and label, some with
// letters written as escapes), nested to a drawn depth, and a drawn list of
// key groups. The
// reference works on the drawn tree alone: it finds the denied strings and
// the markers, gathers their keys by prefix, triggers the groups, finds the
// values the triggered groups cover, and writes the tree back with every
// covered value as the marker for its compact length (the outermost
// winning) and every other denied string as its own marker. The body is
// written compactly, so every byte the reference does not replace stays as
// the module must keep it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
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
using dodidod::streaming_core::obo::RedactionItem;

// The scanner's minimum: longer texts are judged.
constexpr std::size_t kMinLength = 64;

struct Value {
  enum class Kind { Null, True, Number, String, Array, Object } kind = Kind::Null;
  std::string text;                                    // a number's digits, a string's content
  std::vector<std::pair<std::string, Value>> members;  // names unique, in the order written
  std::vector<Value> elements;
  std::string written;  // a string as written between its quotes, when not its content
};

// Whether member `i` of `v` has a later one of the same name, which readers
// keep instead.
bool shadowed(const Value& v, std::size_t i) {
  for (std::size_t j = i + 1; j < v.members.size(); ++j)
    if (v.members[j].first == v.members[i].first) return true;
  return false;
}

// Plain printable ASCII only, without quotes or backslashes: a string is
// written as its content in quotes, or as it was drawn with escapes unless
// `compact` (as a writer writes it anew). With `kept_only`, members a later
// one of the same name shadows are left out.
void write(const Value& v, std::string& out, const std::map<const Value*, std::string>* replaced = nullptr,
           bool kept_only = false, bool compact = false) {
  if (replaced) {
    if (auto found = replaced->find(&v); found != replaced->end()) {
      out += '"' + found->second + '"';
      return;
    }
  }
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::True: out += "true"; break;
    case Value::Kind::Number: out += v.text; break;
    case Value::Kind::String: out += '"' + (compact || v.written.empty() ? v.text : v.written) + '"'; break;
    case Value::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.elements.size(); ++i) {
        if (i) out += ',';
        write(v.elements[i], out, replaced, kept_only, compact);
      }
      out += ']';
      break;
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (kept_only && shadowed(v, i)) continue;
        if (!first) out += ',';
        first = false;
        out += '"' + v.members[i].first + "\":";
        write(v.members[i].second, out, replaced, kept_only, compact);
      }
      out += '}';
      break;
    }
  }
}

// As a writer writes the value anew: of a name given twice, the last member.
std::size_t compact_size(const Value& v) {
  std::string out;
  write(v, out, nullptr, true, true);
  return out.size();
}

// Whether a path segment reads as an array index: digits, after at most
// one "+", within 64 bits. Such a member name is never a path's key.
bool index_like(const std::string& s) {
  const std::string digits = s.starts_with('+') ? s.substr(1) : s;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string trimmed = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  return trimmed.size() < 20 || (trimmed.size() == 20 && trimmed <= "18446744073709551615");
}

// Whether a string of the value holds a mark, read as its content.
bool holds_mark(const Value& v) {
  std::string out;
  write(v, out, nullptr, false, true);
  return out.find("!-REDACTED") != std::string::npos;
}

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  // "name" and "username", "id" and "uid": a group key that ends another
  // key is triggered by it too. Names of digits only read as indices in a
  // path, and "-1" and a number past 64 bits do not; the empty name is a
  // member's, never a group's.
  const std::vector<std::string>& names() const {
    static const std::vector<std::string> kNames = {"a",  "b",    "c",   "id", "uid", "ssn", "dob",
                                                    "name", "username", "note", "k", "z", "1", "007",
                                                    "-1", "18446744073709551616", ""};
    return kNames;
  }

  std::string text(std::size_t size, char first) {
    std::string out(1, first);
    while (out.size() < size) out += below(6) == 0 ? ' ' : static_cast<char>('a' + below(26));
    return out;
  }

  // A string holding "!-REDACTED" as another system may write it: alone,
  // with a count and a label of its own, inside other words; or a near
  // miss, which holds none. Now and then with letters written as escapes.
  Value mark() {
    static const char* const kLabels[] = {"X", "OTHER", "A.B-C", ""};
    std::string t = "!-REDACTED";
    switch (below(5)) {
      case 0: break;
      case 1: t += " " + std::to_string(below(2000)) + "B " + kLabels[below(4)] + "-!"; break;
      case 2: t = text(1 + below(8), 'p') + " " + t + (below(2) ? text(1 + below(40), ' ') : ""); break;
      case 3: t = redaction_marker_text(below(300)); break;
      default:
        // One letter changed, dropped or pushed apart.
        switch (const std::size_t at = below(t.size()); below(3)) {
          case 0: t[at] = t[at] == 'x' ? 'y' : 'x'; break;
          case 1: t.erase(at, 1); break;
          default: t.insert(at == 0 ? 1 : at, " "); break;
        }
    }
    return {Value::Kind::String, t, {}, {}, below(3) == 0 ? escaped(t) : std::string()};
  }

  // Some of the letters written as \u escapes, in either case.
  std::string escaped(const std::string& content) {
    std::string out;
    for (const char c : content) {
      if (below(3) != 0) {
        out += c;
        continue;
      }
      char code[8];
      std::snprintf(code, sizeof code, below(2) ? "\\u%04x" : "\\u%04X", static_cast<unsigned>(c));
      out += code;
    }
    return out;
  }

  Value scalar(const std::vector<std::string>& denied, const std::vector<std::string>& allowed) {
    Value v;
    switch (below(11)) {
      case 9: return mark();
      case 10:
        // Escaped letters that spell no mark.
        v = {Value::Kind::String, text(1 + below(30), 'q'), {}, {}, {}};
        v.written = escaped(v.text);
        return v;
      case 0: v.kind = Value::Kind::Null; break;
      case 1: v.kind = Value::Kind::True; break;
      case 2: v.kind = Value::Kind::Number; v.text = std::to_string(below(100000)); break;
      case 3: v.kind = Value::Kind::String; v.text = text(1 + below(20), 's'); break;
      case 4: v.kind = Value::Kind::String; v.text = redaction_marker_text(below(300)); break;
      case 5: case 6: v.kind = Value::Kind::String; v.text = denied[below(denied.size())]; break;
      default: v.kind = Value::Kind::String; v.text = allowed[below(allowed.size())]; break;
    }
    return v;
  }

  Value value(std::size_t depth, const std::vector<std::string>& denied, const std::vector<std::string>& allowed) {
    const std::size_t pick = below(10);
    if (depth == 0 || pick < 3) return scalar(denied, allowed);
    Value v;
    if (pick < 5) {
      v.kind = Value::Kind::Array;
      // Now and then a long array of records, each a holder of its own.
      const std::size_t n = below(8) == 0 ? 5 + below(20) : below(4);
      for (std::size_t i = 0; i < n; ++i) v.elements.push_back(value(depth - 1, denied, allowed));
      return v;
    }
    v.kind = Value::Kind::Object;
    std::vector<std::string> pool = names();
    std::shuffle(pool.begin(), pool.end(), rng_);
    pool.resize(below(6));
    for (auto& name : pool) v.members.emplace_back(std::move(name), value(depth - 1, denied, allowed));
    return v;
  }

  std::vector<dodidod::streaming_core::config::KeyGroup> groups() {
    std::vector<dodidod::streaming_core::config::KeyGroup> out(1 + below(3));
    for (auto& g : out)
      for (std::size_t n = 1 + below(3); n > 0; --n) g.keys.push_back(names()[below(names().size() - 1)]);
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

// The by_keys rewrite of `body` as the groups widen it, from the tree alone.
// Where a name repeats in an object, readers keep its last member: a
// denied text in an earlier one is not written (it triggers no group) but
// makes the body be written anew, without those members; a marker there
// still triggers the groups at its path. A path names every member so
// named; a holder's group key, its last member.
class Reference {
 public:
  Reference(const Value& body, const std::set<std::string>& denied,
            const std::vector<dodidod::streaming_core::config::KeyGroup>& groups)
      : denied_(denied), groups_(groups) {
    std::vector<std::pair<std::string, bool>> path;  // segment, is an index
    find(body, path, false);
    for (const auto& [prefix, keys] : keys_by_prefix_) widen(body, prefix, keys);
    // A denied string keeps its own marker unless it is covered itself; the
    // writer stops at the outermost value replaced.
    for (const auto& [value, marker] : judged_) replaced_.try_emplace(value, marker);
    if (replaced_.empty() && !denied_where_dropped_) {
      write(body, out_);
    } else {
      write(body, out_, &replaced_, true);
    }
  }

  const std::string& out() const { return out_; }
  // The paths of the denied strings, for items given by a caller.
  const std::vector<std::vector<std::string>>& denied_paths() const { return denied_paths_; }

 private:
  bool group_key(const std::string& k) const {
    for (const auto& g : groups_)
      for (const auto& key : g.keys)
        if (key == k) return true;
    return false;
  }

  // `dropped`: inside a member that a later one of its name shadows.
  void find(const Value& v, std::vector<std::pair<std::string, bool>>& path, bool dropped) {
    if (v.kind == Value::Kind::String && !path.empty()) {
      bool denied = v.text.size() > kMinLength && denied_.contains(v.text);
      if (denied && dropped) {
        denied_where_dropped_ = true;
        denied = false;
      }
      if (denied) {
        judged_[&v] = redaction_marker_text(v.text.size());
        std::vector<std::string> segments;
        for (const auto& [s, index] : path) segments.push_back(s);
        denied_paths_.push_back(std::move(segments));
      }
      if (denied || v.text.find("!-REDACTED") != std::string::npos) {
        // The key: the last segment that is no index, whether it is an
        // element's index or a member's name of digits.
        std::size_t at = path.size();
        while (at > 0 && (path[at - 1].second || index_like(path[at - 1].first))) --at;
        if (at > 0 && group_key(path[at - 1].first)) {
          std::vector<std::string> prefix;
          for (std::size_t i = 0; i + 1 < at; ++i) prefix.push_back(path[i].first);
          keys_by_prefix_[prefix].insert(path[at - 1].first);
        }
      }
    }
    for (std::size_t i = 0; i < v.elements.size(); ++i) {
      path.emplace_back(std::to_string(i), true);
      find(v.elements[i], path, dropped);
      path.pop_back();
    }
    for (std::size_t i = 0; i < v.members.size(); ++i) {
      path.emplace_back(v.members[i].first, false);
      find(v.members[i].second, path, dropped || shadowed(v, i));
      path.pop_back();
    }
  }

  void cover(const Value& v) { replaced_[&v] = redaction_marker_text(compact_size(v)); }

  void widen(const Value& body, const std::vector<std::string>& prefix, const std::set<std::string>& keys) {
    std::string dotted;
    for (std::size_t i = 0; i < prefix.size(); ++i) dotted += (i ? "." : "") + prefix[i];
    std::vector<const Value*> holders{&body};
    for (const auto& s : prefix) {
      std::vector<const Value*> next;
      for (const Value* at : holders) {
        if (at->kind == Value::Kind::Array) {
          // Only an index leads into an array.
          if (index_like(s)) {
            const std::size_t i = std::stoull(s.substr(s.starts_with('+') ? 1 : 0));
            if (i < at->elements.size()) next.push_back(&at->elements[i]);
          }
        } else {
          for (const auto& [name, member] : at->members)
            if (name == s) next.push_back(&member);
        }
      }
      holders = std::move(next);
    }
    for (const Value* holder : holders) widen_holder(*holder, dotted, keys);
  }

  void widen_holder(const Value& holder_value, const std::string& dotted, const std::set<std::string>& keys) {
    const Value* holder = &holder_value;
    if (holder->kind != Value::Kind::Object) return;
    for (const auto& group : groups_) {
      bool triggered = false;
      for (const auto& k : keys)
        for (const auto& g : group.keys) triggered = triggered || (dotted + "." + k).ends_with(g);
      if (!triggered) continue;
      for (const auto& g : group.keys) {
        const Value* last = nullptr;
        for (const auto& [name, member] : holder->members)
          if (name == g) last = &member;
        if (!last) continue;
        if (last->kind == Value::Kind::Array) {
          for (const auto& e : last->elements) cover(e);
        } else if (last->kind == Value::Kind::Object) {
          for (std::size_t i = 0; i < last->members.size(); ++i)
            if (!shadowed(*last, i)) cover(last->members[i].second);
        } else {
          cover(*last);
        }
      }
    }
  }

  const std::set<std::string>& denied_;
  const std::vector<dodidod::streaming_core::config::KeyGroup>& groups_;
  std::map<std::vector<std::string>, std::set<std::string>> keys_by_prefix_;
  std::map<const Value*, std::string> judged_;
  std::map<const Value*, std::string> replaced_;
  std::vector<std::vector<std::string>> denied_paths_;
  bool denied_where_dropped_ = false;
  std::string out_;
};

SharedContent blocks_of(const std::string& body, std::vector<std::size_t> cuts) {
  std::sort(cuts.begin(), cuts.end());
  std::vector<SharedBytes> blocks;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    if (cut <= from || cut >= body.size()) continue;
    blocks.push_back(std::make_shared<const Bytes>(bytes_of(body.substr(from, cut - from))));
    from = cut;
  }
  blocks.push_back(std::make_shared<const Bytes>(bytes_of(body.substr(from))));
  return SharedContent(std::move(blocks));
}

// With debug records on, the added values are written one at a time, with
// a record each; without, all at once: both are checked.
class ByKeysProperty : public ::testing::TestWithParam<log::Level> {
 protected:
  void SetUp() override {
    log::capture();
    before_ = log::max_level();
    log::set_max_level(GetParam());
  }
  void TearDown() override { log::set_max_level(before_); }

 private:
  log::Level before_ = log::Level::Trace;
};

INSTANTIATE_TEST_SUITE_P(Records, ByKeysProperty, ::testing::Values(log::Level::Trace, log::Level::Warn));

TEST_P(ByKeysProperty, GeneratedBodiesAgreeWithTheReference) {
  std::size_t widened = 0;
  for (std::uint64_t seed = 1; seed <= 600; ++seed) {
    Draw draw(seed);
    const std::vector<std::string> denied = {draw.text(70 + draw.below(40), 'D'), draw.text(65 + draw.below(40), 'E')};
    const std::vector<std::string> allowed = {draw.text(70 + draw.below(40), 'A'), draw.text(10, 'B')};
    const std::size_t depth = 1 + seed % 7;
    Value body = draw.value(depth, denied, allowed);
    if (body.kind != Value::Kind::Object) body = Value{Value::Kind::Object, {}, {{"k", std::move(body)}}, {}, {}};
    std::string text;
    write(body, text);
    const auto groups = draw.groups();
    const auto strategy = dodidod::streaming_core::config::RedactionStrategy::by_keys(groups);
    const Reference want(body, {denied.begin(), denied.end()}, groups);
    widened += want.out() != text;
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", strategy " << strategy.display() << ", body " << text);

    // Through the pipeline's rewrite, whole and in blocks cut anywhere: the
    // denied texts judged as the run would.
    const JsonRedaction::Judge judge = [&](std::string_view, std::string_view kept) -> std::optional<std::string> {
      if (kept == denied[0] || kept == denied[1]) return redaction_marker_text(kept.size());
      return std::nullopt;
    };
    std::vector<std::size_t> cuts;
    for (std::size_t n = draw.below(6); n > 0; --n) cuts.push_back(draw.below(text.size()));
    for (const auto& content : {blocks_of(text, {}), blocks_of(text, cuts)}) {
      JsonRedaction redaction(kMinLength);
      EXPECT_EQ(text_of(*redaction.rewrite(content, strategy, judge)), want.out());
    }

    // Through apply_path_redactions, the denied values given as a caller's
    // items in a drawn order.
    std::vector<RedactionItem> items;
    for (const auto& path : want.denied_paths()) {
      // The marker of the value's own text: the same as the run writes.
      const Value* v = &body;
      for (const auto& s : path) {
        if (v->kind == Value::Kind::Array) {
          v = &v->elements[std::stoul(s)];
        } else {
          for (const auto& [name, m] : v->members)
            if (name == s) v = &m;
        }
      }
      items.push_back({path, redaction_marker_text(v->text.size()), path.size()});
    }
    for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[draw.below(i)]);
    auto out = dodidod::streaming_core::obo::apply_path_redactions(text, items, strategy);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, want.out());
  }
  // The draws reach the expansion often enough to mean something.
  EXPECT_GT(widened, 200u);
}

// Large bodies, cut into blocks of the sizes a run gives (64 KiB and more),
// have their values read where the blocks lie: the rewrite gives the
// reference's bytes. A quarter of the bodies hold nothing denied and no
// marker (they come back as they are), a quarter denied texts and no
// marker, a quarter both, and a quarter nothing denied and one mark (or a
// near miss) under a group key, cut inside it; the allowed text's verdict
// recorded beforehand, as a run records it, or judged anew.
TEST_P(ByKeysProperty, LargeBodiesReadInBlocksAgreeWithTheReference) {
  std::size_t widened_by_one_mark = 0;
  for (std::uint64_t seed = 1; seed <= 48; ++seed) {
    Draw draw(seed * 7919);
    const std::vector<std::string> denied = {draw.text(70 + draw.below(40), 'D'), draw.text(65 + draw.below(40), 'E')};
    const std::vector<std::string> allowed = {draw.text(70 + draw.below(40), 'A'), draw.text(10, 'B')};
    const bool one_mark = seed % 4 == 3;
    const bool clean = seed % 4 == 0 || one_mark;
    const bool markers = seed % 4 == 1;
    Value body{Value::Kind::Object, {}, {}, {}, {}};
    const std::size_t target = 140'000 + draw.below(200'000);
    for (std::size_t size = 0; size < target;) {
      Value v = draw.value(1 + draw.below(4), clean ? allowed : denied, allowed);
      std::string written;
      write(v, written);
      if (!markers && holds_mark(v)) continue;
      // Beside one mark, no escape: where a body holds none, only a search
      // of its text as written finds the mark.
      if (one_mark) {
        std::string compact;
        write(v, compact, nullptr, false, true);
        if (compact != written) continue;
      }
      size += written.size() + 8;
      body.members.emplace_back("m" + std::to_string(body.members.size()), std::move(v));
    }
    const auto groups = draw.groups();
    // The mark stands under a group's key: a name of digits never is one.
    std::string mark_key = "note";
    for (auto g = groups.rbegin(); g != groups.rend(); ++g)
      for (auto k = g->keys.rbegin(); k != g->keys.rend(); ++k)
        if (!index_like(*k)) mark_key = *k;
    std::size_t mark_at = 0, mark_size = 0;  // the one mark as written, quotes included
    if (one_mark) {
      // Half of them shorter than the values a run keeps (a third of its
      // minimum length).
      Value mark = draw.mark();
      const auto size_of = [](const Value& v) { return (v.written.empty() ? v.text : v.written).size() + 2; };
      while (seed % 8 == 3 && size_of(mark) >= kMinLength / 3) mark = draw.mark();
      mark_size = size_of(mark);
      Value holder{Value::Kind::Object, {}, {{mark_key, mark}}, {}, {}};
      const auto at = static_cast<std::ptrdiff_t>(body.members.size() / 2 + draw.below(body.members.size() / 4 + 1));
      body.members.insert(body.members.begin() + at, {"mark", std::move(holder)});
    }
    std::string text;
    write(body, text);
    if (one_mark) {
      mark_at = text.find("\"mark\":{") + 8 + mark_key.size() + 3;
      ASSERT_EQ(text[mark_at], '"');
    }
    const auto strategy = dodidod::streaming_core::config::RedactionStrategy::by_keys(groups);
    const Reference want(body, {denied.begin(), denied.end()}, groups);
    if (!one_mark) {
      EXPECT_EQ(want.out() == text, clean);
    }
    widened_by_one_mark += one_mark && want.out() != text;
    std::vector<std::size_t> cuts;
    if (one_mark) {
      // A cut inside the mark, the others a block's size or more from it.
      const std::size_t inside = mark_at + 1 + draw.below(mark_size - 1);
      for (std::size_t at = inside; at >= 65'536; at -= std::min(at, 65'536 + draw.below(100'000))) cuts.push_back(at);
      for (std::size_t at = inside + 65'536 + draw.below(100'000); at < text.size(); at += 65'536 + draw.below(100'000))
        cuts.push_back(at);
    } else {
      for (std::size_t at = 65'536 + draw.below(100'000); at < text.size(); at += 65'536 + draw.below(100'000)) {
        // Often inside a mark as written, or inside an escape.
        const std::size_t near = draw.below(2) ? text.find("!-REDACTED", at) : text.find("\\u", at);
        if (draw.below(3) != 0 && near != std::string::npos && near - at < 30'000) at = near + 1 + draw.below(5);
        cuts.push_back(at);
      }
    }
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", strategy " << strategy.display() << ", "
                                      << text.size() << " bytes in " << cuts.size() + 1 << " blocks");
    const JsonRedaction::Judge judge = [&](std::string_view, std::string_view kept) -> std::optional<std::string> {
      if (kept == denied[0] || kept == denied[1]) return redaction_marker_text(kept.size());
      return std::nullopt;
    };
    for (const bool recorded : {false, true}) {
      JsonRedaction redaction(kMinLength);
      if (recorded) redaction.record(allowed[0], std::nullopt);
      EXPECT_EQ(text_of(*redaction.rewrite(blocks_of(text, cuts), strategy, judge)), want.out());
    }
  }
  // Most of the lone marks are marks, not near misses.
  EXPECT_GE(widened_by_one_mark, 6u);
}

// Strings of about the size of the writer's buffer (4 KiB), of twice it and
// short ones, denied or not, alone or in objects whose group a denied one
// triggers: the pieces written between changes end just before, at and
// past the buffer's end, and some are longer than all of it.
TEST_P(ByKeysProperty, PiecesAboutTheWritersBufferAgreeWithTheReference) {
  using dodidod::streaming_core::config::KeyGroup;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    Draw draw(seed * 104729);
    const auto size = [&] {
      switch (draw.below(3)) {
        case 0: return 4080 + draw.below(32);
        case 1: return 8180 + draw.below(24);
        default: return 1 + draw.below(200);
      }
    };
    std::vector<std::string> denied, allowed;
    for (int i = 0; i < 4; ++i) denied.push_back(draw.text(std::max<std::size_t>(size(), kMinLength + 1), 'D'));
    for (int i = 0; i < 4; ++i) allowed.push_back(draw.text(size(), 'A'));
    const auto string_of = [&](const std::vector<std::string>& texts) {
      return Value{Value::Kind::String, texts[draw.below(texts.size())], {}, {}, {}};
    };
    Value body{Value::Kind::Object, {}, {}, {}, {}};
    for (std::size_t n = 20 + draw.below(60); n > 0; --n) {
      Value v = string_of(draw.below(3) == 0 ? denied : allowed);
      if (draw.below(3) == 0) {
        Value holder{Value::Kind::Object, {}, {}, {}, {}};
        holder.members.emplace_back("a", std::move(v));
        holder.members.emplace_back("b", string_of(draw.below(2) ? allowed : denied));
        v = std::move(holder);
      }
      body.members.emplace_back("m" + std::to_string(body.members.size()), std::move(v));
    }
    std::string text;
    write(body, text);
    const std::vector<KeyGroup> groups = {{{"a", "b"}}};
    const auto strategy = dodidod::streaming_core::config::RedactionStrategy::by_keys(groups);
    const Reference want(body, {denied.begin(), denied.end()}, groups);
    std::vector<std::size_t> cuts;
    for (std::size_t n = draw.below(5); n > 0; --n) cuts.push_back(draw.below(text.size()));
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << text.size() << " bytes");
    const JsonRedaction::Judge judge = [&](std::string_view, std::string_view kept) -> std::optional<std::string> {
      if (std::find(denied.begin(), denied.end(), kept) != denied.end()) return redaction_marker_text(kept.size());
      return std::nullopt;
    };
    for (const auto& content : {blocks_of(text, {}), blocks_of(text, cuts)}) {
      JsonRedaction redaction(kMinLength);
      EXPECT_EQ(text_of(*redaction.rewrite(content, strategy, judge)), want.out());
    }
  }
}

// A body whose objects may give a name more than once: values of a few
// names drawn with repeats, denied texts anywhere, inside members that a
// later one of the same name shadows too.
Value repeating(Draw& draw, std::size_t depth, const std::vector<std::string>& denied,
                const std::vector<std::string>& allowed) {
  const std::size_t pick = draw.below(10);
  if (depth == 0 || pick < 3) return draw.scalar(denied, allowed);
  Value v;
  if (pick < 5) {
    v.kind = Value::Kind::Array;
    for (std::size_t n = draw.below(4); n > 0; --n) v.elements.push_back(repeating(draw, depth - 1, denied, allowed));
    return v;
  }
  v.kind = Value::Kind::Object;
  static const char* const kNames[] = {"a", "b", "c"};
  for (std::size_t n = draw.below(6); n > 0; --n)
    v.members.emplace_back(kNames[draw.below(3)], repeating(draw, depth - 1, denied, allowed));
  return v;
}

// Key groups of the names repeating() draws, at times with one it never
// draws.
std::vector<dodidod::streaming_core::config::KeyGroup> draw_groups(Draw& draw) {
  static const char* const kNames[] = {"a", "b", "c", "g"};
  std::vector<dodidod::streaming_core::config::KeyGroup> out(1 + draw.below(2));
  for (auto& g : out)
    for (std::size_t n = 1 + draw.below(2); n > 0; --n) g.keys.emplace_back(kNames[draw.below(4)]);
  return out;
}

// Whenever something is written, the earlier members of a repeated name go,
// whether the denied text stood in a member that stays or in one that goes;
// with nothing written the body comes back as it is. Under by_values, and
// under by_keys with groups of the names the body repeats (triggered or
// not, also by markers in members that go) or of names it never uses.
TEST_P(ByKeysProperty, RepeatedNamesGoWheneverSomethingIsWritten) {
  using dodidod::streaming_core::config::KeyGroup;
  using dodidod::streaming_core::config::RedactionStrategy;
  std::size_t rewritten = 0;
  for (std::uint64_t seed = 1; seed <= 600; ++seed) {
    Draw draw(seed);
    const std::vector<std::string> denied = {draw.text(70 + draw.below(40), 'D'), draw.text(65 + draw.below(40), 'E')};
    const std::vector<std::string> allowed = {draw.text(70 + draw.below(40), 'A'), draw.text(10, 'B')};
    Value body = repeating(draw, 1 + seed % 6, denied, allowed);
    if (body.kind != Value::Kind::Object) body = Value{Value::Kind::Object, {}, {{"k", std::move(body)}}, {}, {}};
    std::string text;
    write(body, text);
    const std::set<std::string> denied_set(denied.begin(), denied.end());
    // Groups of the names the body uses, and of names it does not.
    const std::vector<KeyGroup> groups = draw.below(2) ? draw_groups(draw) : std::vector<KeyGroup>{{{"g", "h"}}};
    const Reference reference(body, denied_set, groups);
    const std::string& want = reference.out();
    const Reference by_values(body, denied_set, {});
    rewritten += want != text;
    const JsonRedaction::Judge judge = [&](std::string_view, std::string_view kept) -> std::optional<std::string> {
      if (denied_set.contains(std::string(kept))) return redaction_marker_text(kept.size());
      return std::nullopt;
    };
    std::vector<std::size_t> cuts;
    for (std::size_t n = draw.below(6); n > 0; --n) cuts.push_back(draw.below(text.size()));
    const struct {
      RedactionStrategy strategy;
      const std::string& want;
    } runs[] = {{RedactionStrategy::by_values(), by_values.out()}, {RedactionStrategy::by_keys(groups), want}};
    for (const auto& run : runs) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", strategy " << run.strategy.display() << ", body "
                                        << text);
      for (const auto& content : {blocks_of(text, {}), blocks_of(text, cuts)}) {
        JsonRedaction redaction(kMinLength);
        EXPECT_EQ(text_of(*redaction.rewrite(content, run.strategy, judge)), run.want);
      }
    }
  }
  EXPECT_GT(rewritten, 200u);
}

}  // namespace

namespace {

// Nests of objects that mostly hold one member, its name one of two, so a
// name repeats beside a nest at any depth and the same path leads into
// many nests: denied texts and markers innermost or on the way. A third of
// the objects hold 2 to `widest` members: past 16, an object is searched
// by the hashes of its names, not as it stands.
Value nests(Draw& draw, std::size_t depth, const std::vector<std::string>& denied,
            const std::vector<std::string>& allowed, std::size_t widest) {
  if (depth == 0) return draw.scalar(denied, allowed);
  Value v{Value::Kind::Object, {}, {}, {}, {}};
  static const char* const kNames[] = {"a", "b"};
  for (std::size_t n = draw.below(3) == 0 ? 2 + draw.below(widest - 1) : 1; n > 0; --n)
    v.members.emplace_back(kNames[draw.below(2)], draw.below(6) == 0 ? draw.scalar(denied, allowed)
                                                                     : nests(draw, depth - 1, denied, allowed, widest));
  return v;
}

// With the added values written at once (records off) the nests a later
// member of the same name shadows are not searched for them when the
// document is written anew anyway (in wide objects, not listed); the bytes
// and the warnings are those of the values written one at a time, each
// found by its path, and the bytes those of the reference.
TEST(ByKeysNests, ValuesInMembersThatGoAreWrittenAsOneByOne) {
  auto& sink = log::capture();
  const log::Level before = log::max_level();
  // Narrow nests deep, wide ones (objects of up to 40 members) shallow.
  const struct {
    std::size_t widest, deepest, seeds;
  } shapes[] = {{4, 11, 500}, {40, 4, 200}};
  for (const auto& shape : shapes) {
    std::size_t rewritten = 0;
    for (std::uint64_t seed = 1; seed <= shape.seeds; ++seed) {
      Draw draw(seed);
      const std::vector<std::string> denied = {draw.text(70 + draw.below(40), 'D'),
                                               draw.text(65 + draw.below(40), 'E')};
      const std::vector<std::string> allowed = {draw.text(70 + draw.below(40), 'A'), draw.text(10, 'B')};
      Value body = nests(draw, 2 + draw.below(shape.deepest - 1), denied, allowed, shape.widest);
      std::string text;
      write(body, text);
      const std::set<std::string> denied_set(denied.begin(), denied.end());
      const auto groups = draw_groups(draw);
      const auto strategy = dodidod::streaming_core::config::RedactionStrategy::by_keys(groups);
      const Reference reference(body, denied_set, groups);
      rewritten += reference.out() != text;
      SCOPED_TRACE(::testing::Message() << "widest " << shape.widest << ", seed " << seed << ", strategy "
                                        << strategy.display() << ", body " << text);
      const JsonRedaction::Judge judge = [&](std::string_view, std::string_view kept) -> std::optional<std::string> {
        if (denied_set.contains(std::string(kept))) return redaction_marker_text(kept.size());
        return std::nullopt;
      };
      std::vector<std::string> warnings[2];
      const log::Level levels[] = {log::Level::Warn, log::Level::Trace};
      for (std::size_t i = 0; i < 2; ++i) {
        log::set_max_level(levels[i]);
        sink.clear();
        JsonRedaction redaction(kMinLength);
        EXPECT_EQ(text_of(*redaction.rewrite(blocks_of(text, {}), strategy, judge)), reference.out());
        warnings[i] = sink.messages("dodidod::path_redaction", log::Level::Warn);
      }
      EXPECT_EQ(warnings[0], warnings[1]);
    }
    EXPECT_GT(rewritten, shape.seeds * 2 / 5) << "widest " << shape.widest;
  }
  log::set_max_level(before);
}

}  // namespace

namespace {

// A member named "p.q" is named by the path [p, q] as well: where a name
// holds a dot anywhere (the first bytes or past them, a name short or
// long), the key group of a value at p.q reaches into that member too;
// where none does, it does not.
TEST(ByKeysDots, AMemberWhoseNameHoldsADotIsNamedByThePathItJoins) {
  std::mt19937_64 rng(21);
  const auto name = [&](std::size_t size) {
    std::string out;
    while (out.size() < size) out += static_cast<char>('a' + rng() % 26);
    return out;
  };
  const std::string denied(90, 'D');
  const auto strategy = dodidod::streaming_core::config::RedactionStrategy::by_keys({{{"k", "z"}}});
  const JsonRedaction::Judge judge = [&](std::string_view, std::string_view kept) -> std::optional<std::string> {
    if (kept == denied) return redaction_marker_text(kept.size());
    return std::nullopt;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string p = name(1 + rng() % 14), q = name(1 + rng() % 14);
    const bool dotted = round % 2 == 0;
    const std::string joined = p + (dotted ? "." : "_") + q;
    const std::string nest = "\"" + p + "\":{\"" + q + "\":{\"k\":\"" + denied + "\"}}";
    const std::string beside = "\"" + joined + "\":{\"z\":12345}";
    const bool first = rng() % 2 == 0;
    const std::string text = "{" + (first ? beside + "," + nest : nest + "," + beside) + "}";
    // The group takes the denied value too: the marker of its written length.
    const std::string marked_nest =
        "\"" + p + "\":{\"" + q + "\":{\"k\":\"" + redaction_marker_text(denied.size() + 2) + "\"}}";
    const std::string marked_beside =
        "\"" + joined + "\":{\"z\":\"" + (dotted ? redaction_marker_text(5) : std::string()) + "\"}";
    const std::string want_beside = dotted ? marked_beside : beside;
    const std::string want =
        "{" + (first ? want_beside + "," + marked_nest : marked_nest + "," + want_beside) + "}";
    SCOPED_TRACE(text);
    JsonRedaction redaction(kMinLength);
    EXPECT_EQ(text_of(*redaction.rewrite(blocks_of(text, {}), strategy, judge)), want);
  }
}

}  // namespace
