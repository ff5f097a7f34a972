// The by_keys expansion of a judged rewrite, read without the tree: which
// members the triggered groups take, found in one reading of the text up to
// the last value that triggers one, and the values they hold found in a
// second reading of the objects that hold them only, each written as the
// marker for its compact length. A body of deep nests has a node for each
// container in the tree, and reading the tree costs more than the run.

#include "redaction_steps.hpp"

namespace dodidod::streaming_core::obo::detail {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The texts read here were accepted by the reader already: every string is
// closed, every bracket matched, and a value ends where the grammar says.

// Where the string whose opening quote is at `at` ends (after its closing
// quote); `escaped`: whether it holds a backslash. Names and short values
// are read a byte at a time; past their length, the library finds the
// quote, and the bytes before it are searched for a backslash.
std::size_t string_end(std::string_view text, std::size_t at, bool& escaped) {
  constexpr std::size_t kShort = 16;
  escaped = false;
  std::size_t p = at + 1;
  for (const std::size_t stop = std::min(text.size(), p + kShort); p < stop; ++p) {
    if (text[p] == '"') return p + 1;
    if (text[p] == '\\') break;
  }
  if (p < text.size() && text[p] != '\\') {
    const char* from = text.data() + p;
    const auto* quote = static_cast<const char*>(std::memchr(from, '"', text.size() - p));
    const auto* slash = static_cast<const char*>(std::memchr(from, '\\', static_cast<std::size_t>(quote - from)));
    if (slash == nullptr) return static_cast<std::size_t>(quote - text.data()) + 1;
    p = static_cast<std::size_t>(slash - text.data());
  }
  escaped = true;
  for (;; ++p) {
    if (text[p] == '"') return p + 1;
    if (text[p] == '\\') ++p;
  }
}

// Where a number, true, false or null beginning at `at` ends.
std::size_t scalar_end(std::string_view text, std::size_t at) {
  std::size_t p = at;
  while (p < text.size() && text[p] != ',' && text[p] != ']' && text[p] != '}' && !is_space(text[p])) ++p;
  return p;
}

std::size_t skip_space(std::string_view text, std::size_t p) {
  while (p < text.size() && is_space(text[p])) ++p;
  return p;
}

// A member's name, escapes decoded, from its quotes [begin, end).
std::string_view name_at(std::string_view text, std::size_t begin, std::size_t end, bool escaped, std::string& scratch) {
  const std::string_view written = text.substr(begin + 1, end - begin - 2);
  if (!escaped) return written;
  scratch = json_string_content(written);
  return scratch;
}

// The size of the string at [begin, end) written compactly.
std::size_t compact_string_size(std::string_view text, std::size_t begin, std::size_t end, bool escaped) {
  if (!escaped) return end - begin;
  return json_string_size(json_string_content(text.substr(begin + 1, end - begin - 2)));
}

// Where the value at `at` ends, and its length written compactly
// (JsonSpans::compact_size()): every byte outside strings but white space,
// strings (values and names) as append_json_string() writes them. No text
// read here gives a name twice in an object, so every member counts.
std::pair<std::size_t, std::size_t> measure(std::string_view text, std::size_t at) {
  std::size_t size = 0;
  std::size_t depth = 0;
  std::size_t p = at;
  for (;;) {
    const char c = text[p];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': ++p; continue;
      case '[': case '{': ++depth; ++size; ++p; continue;
      case ',': case ':': ++size; ++p; continue;
      case ']': case '}':
        ++size;
        ++p;
        if (--depth == 0) return {p, size};
        continue;
      case '"': {
        bool escaped = false;
        const std::size_t end = string_end(text, p, escaped);
        size += compact_string_size(text, p, end, escaped);
        p = end;
        break;
      }
      default: {
        const std::size_t end = scalar_end(text, p);
        size += end - p;
        p = end;
      }
    }
    if (depth == 0) return {p, size};
  }
}

// The tokens of an accepted text one after another: brackets, names and
// values, separators passed. A string is a name where a colon follows it:
// no stack of the containers open is kept.
class Tokens {
 public:
  enum class Kind : std::uint8_t { Open, Close, Name, Value };
  struct Token {
    Kind kind;
    char first;  // its first byte
    bool escaped;  // a string holding a backslash
    std::size_t begin;
    std::size_t end;
  };

  // `values`: the text's values read already (parse_values()), whose
  // strings need no second search for their ends.
  Tokens(std::string_view text, const JsonSpans& values) : text_(text), values_(values) {}

  // The next token; false at the end of the text.
  bool next(Token& t) {
    for (;;) {
      p_ = skip_space(text_, p_);
      if (p_ >= text_.size()) return false;
      const char c = text_[p_];
      t = {Kind::Value, c, false, p_, p_ + 1};
      switch (c) {
        case '{': case '[': t.kind = Kind::Open; break;
        case '}': case ']': t.kind = Kind::Close; break;
        case ',': case ':': ++p_; continue;
        case '"': {
          while (value_ < values_.node_count() && values_.node(value_).begin < p_) ++value_;
          if (value_ < values_.node_count() && values_.node(value_).begin == p_) {
            t.end = values_.node(value_).end;
            t.escaped = values_.node(value_).escaped();
            break;
          }
          t.end = string_end(text_, p_, t.escaped);
          const std::size_t after = skip_space(text_, t.end);
          if (after < text_.size() && text_[after] == ':') t.kind = Kind::Name;
          break;
        }
        default: t.end = scalar_end(text_, p_);
      }
      p_ = t.end;
      return true;
    }
  }

  // Goes on from `at`: after a value the caller read itself, or at an
  // object's opening bracket further on.
  void passed(std::size_t at) { p_ = at; }

 private:
  std::string_view text_;
  const JsonSpans& values_;
  Index value_ = 0;  // the first of `values_` not passed
  std::size_t p_ = 0;
};

// An object open, with the name of the member it is reading. The key of a
// value is the last segment of its path that is not an index: the name of
// the member it lies in of the innermost object open whose name reads as
// none (a name of digits alone is an index segment in a path).
struct Open {
  std::size_t holder = 0;
  std::size_t key_begin = 0;  // the name's quotes, when `keyed`
  std::size_t key_end = 0;
  bool keyed = false;
  bool key_escaped = false;
};

// The key of a value met with `open` (innermost last), with the object that
// names it, when it is a key of a group (`keys`). Out of the reading's loop:
// few values trigger.
[[gnu::noinline]] void add_trigger(std::string_view text, std::span<const Open> open,
                                   const std::set<std::string_view>& keys,
                                   std::vector<std::pair<std::size_t, std::string>>& triggers) {
  std::string scratch;
  for (auto o = open.rbegin(); o != open.rend() && o->keyed; ++o) {
    const std::string_view key = name_at(text, o->key_begin, o->key_end, o->key_escaped, scratch);
    if (index_segment(key)) continue;
    if (keys.contains(key)) triggers.emplace_back(o->holder, std::string(key));
    return;
  }
}

// A holder and the names of its members that the groups it triggers take.
struct Taking {
  std::size_t holder;
  std::vector<std::string_view> names;  // sorted
};

// The objects whose members the triggers take: the values the judge
// replaced (`written`, in the order of the text) and the strings holding a
// marker, each under a key of a group (`keys`). Read up to the last of
// them.
std::vector<Taking> find_takings(std::string_view text, const JsonSpans& values, std::span<const Splice> written,
                                 const std::vector<KeyGroup>& groups, const std::set<std::string_view>& keys) {
  // Without escapes that spell its letters (which the caller ruled out), a
  // string holds a marker exactly where its text does.
  std::vector<std::size_t> marks;
  for (std::size_t at = text.find(kMarkerText); at != std::string_view::npos; at = text.find(kMarkerText, at + 1))
    marks.push_back(at);
  std::vector<std::pair<std::size_t, std::string>> triggers;  // holder, key
  std::vector<Open> open;
  std::size_t w = 0, m = 0;
  Tokens tokens(text, values);
  Tokens::Token t;
  while ((w < written.size() || m < marks.size()) && tokens.next(t)) {
    switch (t.kind) {
      case Tokens::Kind::Open:
        if (t.first == '{') open.push_back({t.begin});
        continue;
      case Tokens::Kind::Close:
        if (t.first == '}') open.pop_back();
        continue;
      case Tokens::Kind::Name: open.back() = {open.back().holder, t.begin, t.end, true, t.escaped}; continue;
      case Tokens::Kind::Value: break;
    }
    bool trigger = false;
    if (w < written.size() && written[w].begin == t.begin) {
      trigger = true;
      ++w;
    }
    while (m < marks.size() && marks[m] < t.begin) ++m;
    if (t.first == '"' && m < marks.size() && marks[m] + kMarkerText.size() < t.end) trigger = true;
    while (m < marks.size() && marks[m] < t.end) ++m;
    if (trigger && !open.empty() && open.back().keyed) add_trigger(text, open, keys, triggers);
  }
  std::sort(triggers.begin(), triggers.end());
  triggers.erase(std::unique(triggers.begin(), triggers.end()), triggers.end());
  std::vector<Taking> takings;
  for (std::size_t i = 0, next = 0; i < triggers.size(); i = next) {
    Taking taking{triggers[i].first, {}};
    for (next = i; next < triggers.size() && triggers[next].first == taking.holder;) ++next;
    for (const auto& group : groups) {
      // Without "." in a name or a group key, a key's dotted path ends with
      // a group key only where the key itself does.
      const bool triggered = std::any_of(triggers.begin() + static_cast<std::ptrdiff_t>(i),
                                         triggers.begin() + static_cast<std::ptrdiff_t>(next), [&](const auto& t) {
                                           return std::any_of(group.keys.begin(), group.keys.end(),
                                                              [&](const std::string& g) { return t.second.ends_with(g); });
                                         });
      if (triggered) taking.names.insert(taking.names.end(), group.keys.begin(), group.keys.end());
    }
    std::sort(taking.names.begin(), taking.names.end());
    taking.names.erase(std::unique(taking.names.begin(), taking.names.end()), taking.names.end());
    takings.push_back(std::move(taking));
  }
  return takings;
}

// The marker for `size` bytes, made once.
std::string_view marker_for(std::size_t size, std::unordered_map<std::size_t, std::string>& made) {
  auto [at, fresh] = made.try_emplace(size);
  if (fresh) at->second = redaction_marker_text(size);
  return at->second;
}

// Writes what a member taken holds, the value at `at`: an array's elements
// and an object's members' values each as its own marker, anything else as
// one. Where the value ends.
std::size_t take(std::string_view text, std::size_t at, std::vector<Splice>& out,
                 std::unordered_map<std::size_t, std::string>& made) {
  const char c = text[at];
  if (c != '[' && c != '{') {
    const auto [end, size] = measure(text, at);
    out.push_back({static_cast<Index>(at), static_cast<Index>(end), marker_for(size, made)});
    return end;
  }
  std::size_t p = skip_space(text, at + 1);
  if (text[p] == ']' || text[p] == '}') return p + 1;
  for (;;) {
    if (c == '{') {
      bool escaped = false;
      p = skip_space(text, string_end(text, p, escaped));
      p = skip_space(text, p + 1);  // the colon
    }
    const auto [end, size] = measure(text, p);
    out.push_back({static_cast<Index>(p), static_cast<Index>(end), marker_for(size, made)});
    p = skip_space(text, end);
    if (text[p] != ',') return p + 1;
    p = skip_space(text, p + 1);
  }
}

// The values the members of `takings` hold, written, in the order of the
// text. A holder inside a value taken goes with it.
std::vector<Splice> take_all(std::string_view text, const JsonSpans& values, std::span<const Taking> takings,
                             std::unordered_map<std::size_t, std::string>& made) {
  std::vector<Splice> out;
  // The names each open object takes, or none.
  std::vector<const std::vector<std::string_view>*> open;
  std::size_t taking = 0;  // how many of `open` take names
  std::string scratch;
  std::size_t h = 0;
  Tokens tokens(text, values);
  if (!takings.empty()) tokens.passed(takings.front().holder);
  Tokens::Token t;
  while (tokens.next(t)) {
    switch (t.kind) {
      case Tokens::Kind::Open: {
        if (t.first != '{') break;
        while (h < takings.size() && takings[h].holder < t.begin) ++h;
        const bool takes = h < takings.size() && takings[h].holder == t.begin;
        open.push_back(takes ? &takings[h].names : nullptr);
        taking += takes;
        break;
      }
      case Tokens::Kind::Close:
        if (t.first != '}') break;
        taking -= open.back() != nullptr;
        open.pop_back();
        break;
      case Tokens::Kind::Name: {
        if (open.back() == nullptr) break;
        const std::vector<std::string_view>& names = *open.back();
        if (!std::binary_search(names.begin(), names.end(), name_at(text, t.begin, t.end, t.escaped, scratch))) break;
        tokens.passed(take(text, skip_space(text, skip_space(text, t.end) + 1), out, made));
        break;
      }
      case Tokens::Kind::Value: break;
    }
    // Where no holder is open, the reading goes on at the next one: a
    // holder begins an object, and a token is read without what lies
    // around it.
    if (taking != 0) continue;
    while (h < takings.size() && takings[h].holder < t.end) ++h;
    if (h == takings.size()) break;
    tokens.passed(takings[h].holder);
  }
  return out;
}

}  // namespace

bool keys_pay_without_tree(std::string_view json_text) {
  // Brackets inside strings count too, and only three stretches of a large
  // text are looked at: a guess at the tree's size, and the rewrite is the
  // same either way.
  constexpr std::size_t kStretch = 16 * 1024;
  std::size_t brackets = 0, looked = 0;
  const auto count = [&](std::size_t from) {
    const std::string_view stretch = json_text.substr(from, kStretch);
    for (const char c : stretch) brackets += static_cast<std::size_t>(c == '[') + static_cast<std::size_t>(c == '{');
    looked += stretch.size();
  };
  if (json_text.size() <= 3 * kStretch) {
    for (std::size_t from = 0; from < json_text.size(); from += kStretch) count(from);
  } else {
    count(0);
    count(json_text.size() / 2 - kStretch / 2);
    count(json_text.size() - kStretch);
  }
  return brackets * kBytesPerContainer >= looked;
}

bool keys_without_tree(const JsonSpans& values, bool dotted, const std::vector<KeyGroup>& groups) {
  for (const auto& g : groups)
    for (const auto& k : g.keys)
      if (k.find('.') != std::string::npos) return false;
  return !dotted && !values.word_escapes();
}

std::vector<Splice> expand_without_tree(std::string_view json_text, const JsonSpans& values,
                                        std::vector<Splice> written,
                                        const std::vector<KeyGroup>& groups,
                                        std::unordered_map<std::size_t, std::string>& made) {
  std::set<std::string_view> keys;
  for (const auto& g : groups)
    for (const auto& k : g.keys) keys.insert(k);
  const std::vector<Taking> takings = find_takings(json_text, values, written, groups, keys);
  if (takings.empty()) return written;
  std::vector<Splice> taken = take_all(json_text, values, takings, made);
  // A value the judge replaced inside (or at) one taken goes with it.
  std::vector<Splice> out;
  out.reserve(written.size() + taken.size());
  std::size_t t = 0;
  for (const Splice& s : written) {
    for (; t < taken.size() && taken[t].end <= s.begin; ++t) out.push_back(taken[t]);
    if (t < taken.size() && taken[t].begin <= s.begin) continue;
    out.push_back(s);
  }
  out.insert(out.end(), taken.begin() + static_cast<std::ptrdiff_t>(t), taken.end());
  return out;
}

}  // namespace dodidod::streaming_core::obo::detail
