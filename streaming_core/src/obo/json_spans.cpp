#include "streaming_core/obo/json_spans.hpp"

#include <algorithm>
#include <deque>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
// Inlined: member names are hashed one by one, most of them a few bytes.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base_utils/utf8.hpp"
#include "repeat_finder.hpp"

namespace dodidod::streaming_core::obo {
namespace {

using Index = JsonSpans::Index;
using Kind = JsonSpans::Kind;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at`, or -1.
long hex4(std::string_view t, std::size_t at) {
  if (at + 4 > t.size()) return -1;
  long v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hex_digit(t[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// `content` is the inside of a string the reader accepted.
std::string decode(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (std::size_t p = 0; p < content.size();) {
    const std::size_t slash = content.find('\\', p);
    if (slash == std::string_view::npos) {
      out.append(content.substr(p));
      break;
    }
    out.append(content.substr(p, slash - p));
    const char e = content[slash + 1];
    p = slash + 2;
    if (const std::optional<char> plain = json_escaped_char(e)) {
      out += *plain;
      continue;
    }
    // The reader took no other escape than \uXXXX.
    auto cp = static_cast<char32_t>(hex4(content, p));
    p += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && content.substr(p, 2) == "\\u") {
      const long low = hex4(content, p + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        p += 6;
      }
    }
    // A lone surrogate keeps its code point, so names that differ in one
    // stay apart.
    base_utils::utf8_append(out, cp);
  }
  return out;
}

char escape_letter(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return c < 0x20 ? 'u' : 0;
  }
}

}  // namespace

// Repeated member names, found from the members in the order written: as
// a text is read, or in one pass over its nodes afterwards.
class NameFlagger {
 public:
  explicit NameFlagger(JsonSpans& doc) : doc_(doc) {}

  void open_object() { lone_.push_back({}); }
  void close_object() {
    if (lone_.back().kept) close_names();
    lone_.pop_back();
  }

 private:
  // Each open object knows the last member of each of its names: a few in a
  // list, more in a table that grows with its names (not its members). An
  // object of very many names, whose table would no longer stay in the
  // caches, lists its members instead and sorts them by name once it
  // closes. The work stays linear in the text. A member whose name comes
  // again is flagged shadowed.

  static constexpr std::size_t kFewNames = 16;
  static constexpr std::size_t kTableNames = 1 << 18;

  struct Named {
    Index member;
    std::uint32_t size;
    const char* data;
    std::string_view name() const { return {data, size}; }
  };
  struct Names {
    // Only what is in use is written: objects are opened by the million.
    Names() {}  // NOLINT: `first` stays unwritten until used
    std::size_t few = 0;
    Named first[kFewNames];
    int table = -1;   // in tables_, once past kFewNames names
    int listed = -1;  // in lists_, once past kTableNames names
    // With a table: the name of the member put in last, and its place there.
    std::string_view previous;
    std::size_t previous_id = 0;
  };

  // A slot: the top half of the name's hash and 1 + the name's place. Each
  // name is kept as a copy, so a repeat is told by a read that stays in the
  // caches, not one of a member far back in the text.
  struct NameTable {
    base_utils::TableVector<std::uint64_t> slots;
    std::vector<Index> last;         // per name: its last member so far
    std::vector<std::size_t> ends;   // per name: where its copy ends in `text`
    std::string text;                // the names, one after another
    std::string_view name(std::size_t id) const {
      const std::size_t begin = id == 0 ? 0 : ends[id - 1];
      return std::string_view(text).substr(begin, ends[id] - begin);
    }
  };

  static constexpr std::uint64_t kTagMask = ~std::uint64_t{0xFFFFFFFF};

  static std::uint64_t name_hash(std::string_view name) { return XXH3_64bits(name.data(), name.size()); }

  bool same_name(Index a, Index b) const {
    if (!doc_.nodes_[a].key_escaped() && !doc_.nodes_[b].key_escaped()) return doc_.raw_key(a) == doc_.raw_key(b);
    return doc_.key(a) == doc_.key(b);
  }

  // Notes a name that holds a dot, once for each name new to its object:
  // `escaped`, decoded; otherwise as written in the text.
  void note_dots(std::string_view name, bool escaped) {
    if (!doc_.dotted_names_) doc_.dotted_names_ = escaped ? name.find('.') != std::string_view::npos : dotted(name);
  }

  // Names are short: compared in place, not by a call to the library per
  // member.
  static bool equal_names(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  // Whether a name as written in the text holds a dot. Names are short: a
  // plain loop, not a call per name.
  static bool dotted(std::string_view name) {
    if (name.size() > 16) return name.find('.') != std::string_view::npos;
    bool dot = false;
    for (const char c : name) dot |= c == '.';
    return dot;
  }

  static void set_bit(std::vector<std::uint64_t>& bits, Index n) {
    if (bits.size() <= n / 64) bits.resize(std::max<std::size_t>(n / 64 + 1, bits.size() * 2), 0);
    bits[n / 64] |= std::uint64_t{1} << (n % 64);
  }

  // A member is shadowed once at most: by the next member of its name,
  // `by`, or (once sorted) by the last.
  void shadow(Index member, Index by) {
    set_bit(doc_.shadowed_, member);
    set_bit(doc_.shadowing_, by);
    ++doc_.shadowed_count_;
  }

 public:
  // Of the object opened last and not yet closed. `written`: the member's
  // name as written; `escaped`: it holds an escape.
  void name_member(Index member, std::string_view written, bool escaped) {
    const std::string_view name = escaped ? std::string_view(decoded_names_.emplace_back(doc_.key(member))) : written;
    Lone& lone = lone_.back();
    if (!lone.kept) {
      // An object's first name shadows nothing: it is held apart, and the
      // names are kept only once a second comes (deep nests of objects of
      // one member open millions).
      if (!lone.first.data) {
        note_dots(name, escaped);
        lone.first = {member, static_cast<std::uint32_t>(name.size()), name.data()};
        return;
      }
      Names& names = names_.emplace_back();
      names.first[0] = lone.first;
      names.few = 1;
      lone.kept = true;
    }
    name_kept(member, name, escaped);
  }

 private:
  // name_member() once the object keeps its names.
  void name_kept(Index member, std::string_view name, bool escaped) {
    Names& names = names_.back();
    if (names.listed >= 0) {
      note_dots(name, escaped);
      lists_[static_cast<std::size_t>(names.listed)].push_back((name_hash(name) & kTagMask) | member);
      return;
    }
    if (names.table < 0) {
      // A few short names are told apart by their bytes: most objects
      // never need a hash of any.
      for (std::size_t i = 0; i < names.few; ++i) {
        Named& named = names.first[i];
        if (equal_names(named.name(), name)) {
          shadow(named.member, member);
          named.member = member;
          return;
        }
      }
      if (names.few < kFewNames) {
        note_dots(name, escaped);
        names.first[names.few++] = {member, static_cast<std::uint32_t>(name.size()), name.data()};
        return;
      }
      names.table = take_table();
      // Their dots are noted already.
      std::size_t id = 0;
      for (std::size_t i = 0; i < names.few; ++i)
        (void)table_put(names.table, name_hash(names.first[i].name()), names.first[i].member, names.first[i].name(), id,
                        false);
    }
    NameTable* table = &tables_[static_cast<std::size_t>(names.table)];
    // A name given again at once (a list of pairs, a record written twice)
    // shadows the member just before, found without a hash or a probe.
    // Names of one size often differ in their last byte (k1, k2, ...).
    if (!names.previous.empty() && names.previous.size() == name.size() && names.previous.back() == name.back() &&
        equal_names(names.previous, name)) {
      shadow(table->last[names.previous_id], member);
      table->last[names.previous_id] = member;
      return;
    }
    if (!table_put(names.table, name_hash(name), member, name, names.previous_id, escaped)) {
      names.previous = name;
      return;
    }
    // Too many names for a table: from here on the members are listed.
    names.listed = take_list();
    table = &tables_[static_cast<std::size_t>(names.table)];
    auto& list = lists_[static_cast<std::size_t>(names.listed)];
    for (const std::uint64_t slot : table->slots)
      if (slot != 0) list.push_back((slot & kTagMask) | table->last[(slot & 0xFFFFFFFF) - 1]);
    free_tables_.push_back(names.table);
    names.table = -1;
  }

 private:
  // A closing object's listed members, by name: of each name all but the
  // last member are shadowed. Sorted by the top half of the hash, keeping
  // the order listed (each name's earlier members first); a run of one hash
  // is nearly always one name.
  void settle_list(std::vector<std::uint64_t>& list) {
    sort_by_tag(list, scratch_);
    std::vector<Index> last_of;  // the last member of each name in a run
    for (std::size_t end = list.size(); end > 0;) {
      std::size_t begin = end - 1;
      while (begin > 0 && (list[begin - 1] & kTagMask) == (list[end - 1] & kTagMask)) --begin;
      last_of.clear();
      for (std::size_t i = end; i-- > begin;) {
        const auto member = static_cast<Index>(list[i]);
        const auto seen = std::find_if(last_of.begin(), last_of.end(), [&](Index m) { return same_name(m, member); });
        if (seen != last_of.end()) {
          shadow(member, *seen);
        } else {
          last_of.push_back(member);
        }
      }
      end = begin;
    }
  }

  // Ascending by the top half, stable: three passes of eleven bits.
  static void sort_by_tag(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch) {
    constexpr unsigned kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    scratch.resize(keys.size());
    std::vector<std::size_t> counts(kBuckets + 1);
    for (unsigned shift = 32; shift < 64; shift += kBits) {
      std::fill(counts.begin(), counts.end(), 0);
      for (const std::uint64_t k : keys) ++counts[((k >> shift) & (kBuckets - 1)) + 1];
      for (std::size_t b = 1; b <= kBuckets; ++b) counts[b] += counts[b - 1];
      for (const std::uint64_t k : keys) scratch[counts[(k >> shift) & (kBuckets - 1)]++] = k;
      keys.swap(scratch);
    }
  }

  // A free place of `pool`, made when there is none; objects open and close
  // by the million, their tables and lists are used again.
  template <typename T>
  static int take(std::vector<T>& pool, std::vector<int>& free) {
    if (free.empty()) {
      pool.emplace_back();
      free.push_back(static_cast<int>(pool.size() - 1));
    }
    const int index = free.back();
    free.pop_back();
    return index;
  }

  int take_list() {
    const int index = take(lists_, free_lists_);
    lists_[static_cast<std::size_t>(index)].clear();
    return index;
  }

  // A name's first slot comes from the top half of its hash, which the slot
  // keeps, so a wider table places what it held without reading a name.
  static std::size_t home(std::uint64_t slot, std::size_t mask) { return (slot >> 32) & mask; }

  // Puts a member in; true when the table holds as many names as it may.
  // `id`: the name's place. A name new to the table has its dots noted
  // (`escaped`: as note_dots() takes it).
  bool table_put(int index, std::uint64_t hash, Index member, std::string_view name, std::size_t& id, bool escaped) {
    NameTable& table = tables_[static_cast<std::size_t>(index)];
    const std::uint64_t tag = hash & kTagMask;
    const std::size_t mask = table.slots.size() - 1;
    std::size_t at = home(tag, mask);
    for (;; at = (at + 1) & mask) {
      const std::uint64_t slot = table.slots[at];
      if (slot == 0) break;
      id = (slot & 0xFFFFFFFF) - 1;
      if ((slot & kTagMask) == tag && equal_names(table.name(id), name)) {
        shadow(table.last[id], member);
        table.last[id] = member;
        return false;
      }
    }
    note_dots(name, escaped);
    id = table.last.size();
    table.last.push_back(member);
    table.text.append(name);
    table.ends.push_back(table.text.size());
    table.slots[at] = tag | table.last.size();
    if (table.last.size() >= kTableNames) return true;
    if (table.last.size() * 2 <= table.slots.size()) return false;
    // Half full: twice the room.
    base_utils::TableVector<std::uint64_t> old(table.slots.size() * 2, 0);
    old.swap(table.slots);
    const std::size_t wider = table.slots.size() - 1;
    for (const std::uint64_t slot : old) {
      if (slot == 0) continue;
      std::size_t to = home(slot, wider);
      while (table.slots[to] != 0) to = (to + 1) & wider;
      table.slots[to] = slot;
    }
    return false;
  }

  int take_table() {
    const int index = take(tables_, free_tables_);
    NameTable& table = tables_[static_cast<std::size_t>(index)];
    table.slots.assign(4 * kFewNames, 0);
    table.last.clear();
    table.ends.clear();
    table.text.clear();
    return index;
  }

  void close_names() {
    const Names& names = names_.back();
    if (names.table >= 0) free_tables_.push_back(names.table);
    if (names.listed >= 0) {
      settle_list(lists_[static_cast<std::size_t>(names.listed)]);
      free_lists_.push_back(names.listed);
    }
    names_.pop_back();
  }

  // An open object until its second member: its first, if any.
  struct Lone {
    Named first{0, 0, nullptr};
    bool kept = false;  // its names are in names_
  };

  JsonSpans& doc_;
  std::vector<Lone> lone_;    // of the objects not yet closed
  std::vector<Names> names_;  // of those of them that kept their names
  std::vector<NameTable> tables_;
  std::vector<int> free_tables_;
  std::vector<std::vector<std::uint64_t>> lists_;  // (top of hash, member), as listed
  std::vector<int> free_lists_;
  std::vector<std::uint64_t> scratch_;
  std::deque<std::string> decoded_names_;  // names written with escapes, decoded
};

// Whether a code point is an ASCII letter or digit, "!" or "-": what words
// and marks are written with, which writers leave unescaped.
constexpr bool word_character(long cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || cp == '!' || cp == '-';
}

class JsonSpansReader {
  static constexpr std::size_t kShortString = 8;
  static void set_kind(JsonSpans::Node& node, Kind kind) {
    node.meta_ = (node.meta_ & ~JsonSpans::Node::kKindBits) | static_cast<std::uint32_t>(kind);
  }

 public:
  // `values_from`: keep only the scalar and string values written in at
  // least so many bytes (no containers, no names), or every node when none.
  JsonSpansReader(std::string_view text, std::size_t max_nesting, bool lone_surrogates, bool flag_names,
                  std::optional<std::size_t> values_from = std::nullopt)
      : doc_(text),
        t_(text),
        n_(text.size()),
        max_nesting_(max_nesting),
        lone_surrogates_(lone_surrogates),
        flag_names_(flag_names && !values_from),
        values_only_(values_from.has_value()),
        shortest_(values_from.value_or(0)),
        names_(doc_) {
    doc_.names_flagged_ = flag_names_;
  }

  // A reading of values only looks for names given twice in an object with
  // `finder`, and stops at the first.
  void find_repeats(detail::RepeatFinder& finder) { repeats_ = &finder; }
  bool repeated() const { return repeated_; }

  std::expected<JsonSpans, std::string> run() {
    enum class Want { Value, MemberOrClose, Member, ElementOrClose, CommaOrClose };
    // Room for a value every 4 bytes: pages not written are never taken, and
    // only texts of tiny values need to move.
    doc_.nodes_.reserve(values_only_ ? n_ / std::max<std::size_t>(shortest_, 4) + 1 : n_ / 4 + 1);
    std::vector<Index> open;  // containers not yet closed (values only: 1 for an object, 0 for an array)
    Want want = Want::Value;
    bool have_key = false;
    Index key_begin = 0, key_end = 0;
    bool key_escaped = false;
    // A byte order mark may open the text, as it may for other readers.
    if (t_.starts_with("\xEF\xBB\xBF")) pos_ = 3;

    // Inlined: it runs for every container.
    auto close = [&]() __attribute__((always_inline)) {
      const Index index = open.back();
      open.pop_back();
      if (values_only_) {
        if (repeats_ && index != 0) [[unlikely]] closed_object();
        ++pos_;
        return;
      }
      JsonSpans::Node& node = doc_.nodes_[index];
      node.end = static_cast<Index>(pos_ + 1);
      node.next = static_cast<Index>(doc_.nodes_.size());
      if (flag_names_ && node.kind() == Kind::Object) names_.close_object();
      ++pos_;
    };

    for (;;) {
      if (repeated_) [[unlikely]]
        break;
      skip_ws();
      switch (want) {
        case Want::MemberOrClose:
        case Want::Member: {
          if (want == Want::MemberOrClose && at('}')) {
            close();
            break;
          }
          if (!at('"')) return fail(want == Want::Member ? "a member name" : "a member name or '}'");
          const std::size_t start = pos_;
          const Scanned s = scan_string();
          if (s == Scanned::Faulty) return std::unexpected(std::move(fault_));
          key_begin = static_cast<Index>(start + 1);
          key_end = static_cast<Index>(pos_ - 1);
          key_escaped = s == Scanned::Escaped;
          skip_ws();
          if (!at(':')) return fail("':'");
          ++pos_;
          named(key_begin, key_end, key_escaped);
          have_key = true;
          want = Want::Value;
          continue;
        }
        case Want::ElementOrClose:
          if (at(']')) {
            close();
            break;
          }
          [[fallthrough]];
        case Want::Value: {
          if (pos_ >= n_) return fail(want == Want::ElementOrClose ? "a value or ']'" : "a value");
          const Index index = static_cast<Index>(doc_.nodes_.size());
          JsonSpans::Node node;
          node.begin = static_cast<Index>(pos_);
          if (have_key) {
            if (pos_ - key_begin > JsonSpans::kMaxNameDistance)
              return refuse("member name at byte {} too far from its value", key_begin - 1);
            node.meta_ = JsonSpans::Node::kMember | (key_escaped ? JsonSpans::Node::kKeyEscaped : 0) |
                         static_cast<std::uint32_t>(pos_ - key_begin) << JsonSpans::Node::kDistanceShift;
            have_key = false;
          }
          const char c = t_[pos_];
          if (c == '{' || c == '[') {
            if (open.size() >= max_nesting_)
              return refuse("nesting deeper than {} levels", max_nesting_);
            set_kind(node, c == '{' ? Kind::Object : Kind::Array);
            if (values_only_) {
              open.push_back(c == '{' ? 1 : 0);
              if (c == '{' && repeats_) [[unlikely]] opened_object();
              ++pos_;
              if (c == '[') enter_arrays(open);
              want = c == '{' ? Want::MemberOrClose : Want::ElementOrClose;
              if (c == '{' && enter_objects(open, key_begin, key_end)) {
                have_key = true;
                key_escaped = false;
                want = Want::Value;
              }
              continue;
            }
            doc_.nodes_.push_back(node);
            if (flag_names_) {
              if (node.member()) names_.name_member(index, t_.substr(key_begin, key_end - key_begin), key_escaped);
              if (node.kind() == Kind::Object) names_.open_object();
            }
            open.push_back(index);
            ++pos_;
            want = c == '{' ? Want::MemberOrClose : Want::ElementOrClose;
            continue;
          }
          if (c == '"') {
            const Scanned s = scan_string();
            if (s == Scanned::Faulty) return std::unexpected(std::move(fault_));
            set_kind(node, Kind::String);
            if (s == Scanned::Escaped) {
              node.meta_ |= JsonSpans::Node::kEscaped;
              doc_.escaped_strings_ = true;
            }
          } else {
            bool bad_number = false;
            const std::optional<Kind> kind = scan_scalar(c, bad_number);
            if (bad_number) return refuse("invalid Number at byte {}", node.begin);
            if (!kind) return fail(want == Want::ElementOrClose ? "a value or ']'" : "a value");
            set_kind(node, *kind);
          }
          node.end = static_cast<Index>(pos_);
          node.next = index + 1;
          if (values_only_ && node.end - node.begin < shortest_) break;
          doc_.nodes_.push_back(node);
          if (flag_names_ && node.member())
            names_.name_member(index, t_.substr(key_begin, key_end - key_begin), key_escaped);
          break;
        }
        case Want::CommaOrClose: {
          if (values_only_) {
            const std::size_t before = open.size();
            close_run(open);
            if (open.size() != before) break;
          }
          if (values_only_ && skim(open, n_, key_begin, key_end)) {
            have_key = true;
            key_escaped = false;
            want = Want::Value;
            continue;
          }
          const bool object = values_only_ ? open.back() != 0 : doc_.nodes_[open.back()].kind() == Kind::Object;
          if (at(',')) {
            ++pos_;
            want = object ? Want::Member : Want::Value;
            continue;
          }
          if (at(object ? '}' : ']')) {
            close();
            break;
          }
          return fail(object ? "',' or '}'" : "',' or ']'");
        }
      }
      // A value just ended.
      if (open.empty()) break;
      want = Want::CommaOrClose;
    }
    skip_ws();
    if (pos_ != n_ && !repeated_) return fail("the end of the text after the value");
    doc_.exclaims_ = bang_;
    doc_.word_escapes_ = word_escape_;
    return std::move(doc_);
  }

  // Values only, from a text given in blocks one after another, each read
  // where it lies. Where a token may cross a block's end the reader reads a
  // copy of the bytes around it instead, from a point between two steps.
  // A step that fails before the text's end (it may have met the end of
  // what it read) takes the reader back to where it entered the stretch,
  // which it reads again from a longer copy. Nothing when the text fails
  // to parse.
  std::optional<JsonSpans::ValuesInBlocks> run_in_blocks(
      std::span<const std::string_view> blocks,
      const std::function<bool(const JsonSpans&, std::size_t, bool)>& on_run) {
    on_run_ = &on_run;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      if (blocks[b].empty()) continue;
      // Each crossing costs a copy of a few times kReach: small blocks are
      // better joined.
      if (!starts_.empty() && blocks_.back().size() < kSmallestBlock) return std::nullopt;
      starts_.push_back(total_);
      blocks_.push_back(blocks[b]);
      total_ += blocks[b].size();
    }
    if (blocks_.empty() || blocks_.front().starts_with("\xEF\xBB\xBF")) return std::nullopt;
    starts_.push_back(total_);

    BlockStep s;
    s.open.reserve(64);
    place(0, false);
    Entry entry = enter(s);
    for (;;) {
      if (pos_ >= limit_) {
        if (pos_ >= n_) {
          // The last step ended with the stretch: a number may go on past
          // it. The stretch is read again, from a longer copy.
          take_back(s, entry);
          place(entry.at, true);
        } else {
          place(base_ + pos_, false);
        }
        entry = enter(s);
        continue;
      }
      // The blocks were written long before and are read once: the lines
      // ahead are asked for before the reader needs them.
      for (const std::size_t ahead = std::min(pos_ + kAhead, n_); fetched_ < ahead; fetched_ += 64)
        __builtin_prefetch(t_.data() + fetched_);
      const Step step = values_step(s);
      if (step == Step::Next) continue;
      if (step == Step::Ended) break;
      // A step that failed before the text's end may have met the end of
      // what it read: the stretch is read again, from a longer copy.
      if (final_) return std::nullopt;
      take_back(s, entry);
      place(entry.at, true);
      entry = enter(s);
    }
    // After the value only white space, to the end of the last block (so a
    // number that ended with its stretch did not go on past it).
    skip_ws();
    if (pos_ != n_) return std::nullopt;
    if (!final_) {
      for (std::size_t at = base_ + n_; at < total_;) {
        const std::size_t b = block_at(at);
        for (const char c : blocks_[b].substr(at - starts_[b]))
          if (!is_ws(c)) return std::nullopt;
        at = starts_[b + 1];
      }
    }
    finish_run();
    return std::move(out_);
  }

 private:
  // How far before a block's end a step starts in a copy instead; at least
  // as far past it the copy goes.
  static constexpr std::size_t kReach = 4096;
  static constexpr std::size_t kSmallestBlock = 16 * kReach;
  static constexpr std::size_t kAhead = 1024;

  enum class Expect : std::uint8_t { Value, MemberOrClose, Member, ElementOrClose, CommaOrClose };
  enum class Step : std::uint8_t { Next, Ended, Failed };
  // Where the reader of blocks stands between two steps; names and places
  // as offsets in the whole text.
  struct BlockStep {
    Expect want = Expect::Value;
    bool have_key = false;
    bool key_escaped = false;
    std::size_t key_begin = 0;
    std::vector<Index> open;  // 1 for an object, 0 for an array
  };
  // Where a stretch was entered, which a step that fails takes the reader
  // back to: taken once a stretch, not for each step.
  struct Entry {
    BlockStep state;
    std::size_t at = 0;
    bool escaped_strings = false;
  };

  Entry enter(const BlockStep& s) const { return {s, base_ + pos_, out_.escaped_strings}; }

  void take_back(BlockStep& s, const Entry& entry) {
    s = entry.state;
    run_.nodes_.clear();
    out_.escaped_strings = entry.escaped_strings;
    run_escaped_ = false;
  }

  std::size_t block_at(std::size_t at) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end() - 1, at) - starts_.begin()) - 1;
  }

  void finish_run() {
    const bool may_exclaim = bang_ || run_escaped_;
    out_.exclaims |= bang_;
    out_.word_escapes |= word_escape_;
    bang_ = run_escaped_ = false;
    if (run_.nodes_.empty()) return;
    if (*on_run_ && !(*on_run_)(run_, base_, may_exclaim)) {
      // Its room serves the next run.
      run_.nodes_.clear();
      return;
    }
    out_.offsets.push_back(base_);
    out_.runs.push_back(std::move(run_));
    run_ = JsonSpans(std::string_view());
  }

  // Reads on from `at`: in its block where no token can cross the block's
  // end before the reader looks again, else in a copy reaching past it. A
  // step taken back (`longer`) reads a copy that goes further than the
  // stretch it failed in.
  void place(std::size_t at, bool longer) {
    finish_run();
    const std::size_t end_before = base_ + n_;
    const std::size_t b = block_at(at);
    const std::size_t block_end = starts_[b + 1];
    std::size_t end = block_end;
    if (b + 1 < blocks_.size() && (longer || block_end - at <= kReach))
      end = std::min(total_, std::max(block_end + kReach, longer ? end_before + (end_before - at) : 0));
    if (end == block_end) {
      t_ = blocks_[b].substr(0, end - starts_[b]);
      base_ = starts_[b];
      copied_ = false;
    } else {
      std::string& copy = out_.copies.emplace_back();
      copy.reserve(end - at);
      for (std::size_t from = at; from < end;) {
        const std::size_t c = block_at(from);
        const std::size_t upto = std::min(end, starts_[c + 1]);
        copy.append(blocks_[c].substr(from - starts_[c], upto - from));
        from = upto;
      }
      t_ = copy;
      base_ = at;
      copied_ = true;
      leave_at_ = block_end;
    }
    n_ = t_.size();
    pos_ = at - base_;
    final_ = base_ + n_ == total_;
    // Past this a step may cross the stretch's end, or has left a copy.
    limit_ = final_ ? SIZE_MAX : copied_ ? leave_at_ - base_ : n_ - kReach;
    fetched_ = pos_ & ~std::size_t{63};
    run_.text_ = t_;
    run_.names_flagged_ = false;
    run_.nodes_.reserve(n_ / std::max<std::size_t>(shortest_, 4) + 1);
  }

  // One step of the reader of blocks: what run() does for one token with
  // only values kept, without the words of an error.
  [[gnu::always_inline]] Step values_step(BlockStep& s) {
    skip_ws();
    switch (s.want) {
      case Expect::MemberOrClose:
      case Expect::Member: {
        if (s.want == Expect::MemberOrClose && at('}')) {
          s.open.pop_back();
          ++pos_;
          break;
        }
        if (!at('"')) return Step::Failed;
        const std::size_t start = pos_;
        const Scanned scanned = scan_string();
        if (scanned == Scanned::Faulty) return Step::Failed;
        s.key_begin = base_ + start + 1;
        s.key_escaped = scanned == Scanned::Escaped;
        skip_ws();
        if (!at(':')) return Step::Failed;
        ++pos_;
        s.have_key = true;
        s.want = Expect::Value;
        return Step::Next;
      }
      case Expect::ElementOrClose:
        if (at(']')) {
          s.open.pop_back();
          ++pos_;
          break;
        }
        [[fallthrough]];
      case Expect::Value: {
        if (pos_ >= n_) return Step::Failed;
        JsonSpans::Node node;
        node.begin = static_cast<Index>(pos_);
        if (s.have_key) {
          const std::size_t distance = base_ + pos_ - s.key_begin;
          if (distance > JsonSpans::kMaxNameDistance) return Step::Failed;
          node.meta_ = JsonSpans::Node::kMember | (s.key_escaped ? JsonSpans::Node::kKeyEscaped : 0) |
                       static_cast<std::uint32_t>(distance) << JsonSpans::Node::kDistanceShift;
          s.have_key = false;
        }
        const char c = t_[pos_];
        if (c == '{' || c == '[') {
          if (s.open.size() >= max_nesting_) return Step::Failed;
          s.open.push_back(c == '{' ? 1 : 0);
          ++pos_;
          if (c == '[') enter_arrays(s.open);
          s.want = c == '{' ? Expect::MemberOrClose : Expect::ElementOrClose;
          Index key_begin = 0, key_end = 0;
          if (c == '{' && enter_objects(s.open, key_begin, key_end)) {
            s.have_key = true;
            s.key_begin = base_ + key_begin;
            s.key_escaped = false;
            s.want = Expect::Value;
          }
          return Step::Next;
        }
        if (c == '"') {
          const Scanned scanned = scan_string();
          if (scanned == Scanned::Faulty) return Step::Failed;
          set_kind(node, Kind::String);
          if (scanned == Scanned::Escaped) {
            node.meta_ |= JsonSpans::Node::kEscaped;
            out_.escaped_strings = run_escaped_ = true;
          }
        } else {
          bool bad_number = false;
          const std::optional<Kind> kind = scan_scalar(c, bad_number);
          if (!kind) return Step::Failed;
          set_kind(node, *kind);
        }
        node.end = static_cast<Index>(pos_);
        node.next = static_cast<Index>(run_.nodes_.size() + 1);
        if (node.end - node.begin >= shortest_) run_.nodes_.push_back(node);
        break;
      }
      case Expect::CommaOrClose: {
        const std::size_t before = s.open.size();
        close_run(s.open);
        if (s.open.size() != before) break;
        Index key_begin = 0, key_end = 0;
        if (skim(s.open, std::min(limit_, n_), key_begin, key_end)) {
          s.have_key = true;
          s.key_begin = base_ + key_begin;
          s.key_escaped = false;
          s.want = Expect::Value;
          return Step::Next;
        }
        const bool object = s.open.back() != 0;
        if (at(',')) {
          ++pos_;
          s.want = object ? Expect::Member : Expect::Value;
          return Step::Next;
        }
        if (!at(object ? '}' : ']')) return Step::Failed;
        s.open.pop_back();
        ++pos_;
        break;
      }
    }
    // A value just ended.
    if (s.open.empty()) return Step::Ended;
    s.want = Expect::CommaOrClose;
    return Step::Next;
  }

  bool at(char c) const { return pos_ < n_ && t_[pos_] == c; }


  // A member's name, between `begin` and `end`, read in the object opened
  // last: where names are looked for repeats, the reading stops at one.
  // Out of line, as the finder's other calls: the loop that reads every
  // token stays small enough to have its own calls inlined.
  void named(std::size_t begin, std::size_t end, bool escaped) {
    if (repeats_) [[unlikely]]
      note_name(begin, end, escaped);
  }
  [[gnu::noinline]] void note_name(std::size_t begin, std::size_t end, bool escaped) {
    if (repeated_) return;
    const std::string_view written = t_.substr(begin, end - begin);
    if (!(escaped ? repeats_->name(decode(written)) : repeats_->name(written))) repeated_ = true;
  }
  [[gnu::noinline]] void opened_object() { repeats_->open_object(); }
  [[gnu::noinline]] void closed_object() { repeats_->close_object(); }

  std::size_t past_ws(std::size_t p) const {
    while (p < n_ && is_ws(t_[p])) ++p;
    return p;
  }

  // Values only, just inside an array: deep nests open array after array,
  // and nothing of them is kept, so they are taken here without the steps
  // of the loop. Stops before anything else, or before an array past the
  // nesting limit, which the loop then refuses.
  [[gnu::noinline]] void enter_arrays(std::vector<Index>& open) {
    for (;;) {
      const std::size_t p = past_ws(pos_);
      if (p >= n_ || t_[p] != '[' || open.size() >= max_nesting_) return;
      open.push_back(0);
      pos_ = p + 1;
    }
  }

  // Values only, just inside an object: deep nests open member after member
  // whose value is another object, and nothing of them is kept, so they are
  // taken here without the steps of the loop above. Stops at the first
  // member that is anything else: true past its name and colon, with its
  // name's place given, where it holds any other value (or one the loop must
  // refuse); false at its start, where its name is longer, escaped or
  // faulty, which the loop then reads.
  bool enter_objects(std::vector<Index>& open, Index& key_begin, Index& key_end) {
    for (;;) {
      std::size_t p = past_ws(pos_);
      if (repeated_) return false;
      if (p >= n_ || t_[p] != '"') return false;
      const std::size_t name = ++p;
      bool bang = false;
      const std::size_t quote = plain_name_end(name, bang);
      if (quote == 0) return false;
      p = past_ws(quote + 1);
      if (p >= n_ || t_[p] != ':') return false;
      p = past_ws(p + 1);
      bang_ |= bang;
      named(name, quote, false);
      if (p >= n_ || t_[p] != '{' || p - name > JsonSpans::kMaxNameDistance || open.size() >= max_nesting_) {
        key_begin = static_cast<Index>(name);
        key_end = static_cast<Index>(quote);
        pos_ = p;
        return true;
      }
      open.push_back(1);
      if (repeats_) [[unlikely]] opened_object();
      pos_ = p + 1;
    }
  }

  // Where a short and plain name that begins at `name` (past its quote)
  // ends at its closing quote; 0 for a longer, escaped or faulty one.
  // Notes a "!" in it in `bang`.
  std::size_t plain_name_end(std::size_t name, bool& bang) const {
    for (std::size_t p = name; p < n_ && p < name + kShortString; ++p) {
      const auto c = static_cast<unsigned char>(t_[p]);
      if (c == '"') return p;
      if (c == '\\' || c < 0x20 || c >= 0x80) return 0;
      bang |= c == '!';
    }
    return 0;
  }

  // The whole number, literal or plain string at `p` too short to be kept,
  // ended by a byte of the text that may follow a value: where it ends; 0
  // for anything else. A string is plain when it holds only ASCII without a
  // control or a backslash; a "!" in it is noted in `bang`.
  std::size_t short_scalar_end(std::size_t p, bool& bang) const {
    if (p >= n_) return 0;
    const std::size_t value = p;
    switch (t_[p]) {
      case '"': {
#if defined(__SSE2__)
        // Short strings end within the next 16 bytes: all of them at once.
        if (p + 17 <= n_) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t_.data() + p + 1));
          const auto mask = [&](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
          const unsigned quotes = mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
          if (quotes != 0) {
            const unsigned before = (quotes & (0u - quotes)) - 1;
            // Signed: bytes at or above 0x80 compare below a space, as controls do.
            const unsigned others =
                mask(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))));
            if ((others & before) != 0) return 0;
            bang |= (mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('!'))) & before) != 0;
            p += static_cast<unsigned>(__builtin_ctz(quotes)) + 2;
            break;
          }
        }
#endif
        for (++p; p < n_ && p - value < shortest_; ++p) {
          const auto c = static_cast<unsigned char>(t_[p]);
          if (c == '"') break;
          if (c == '\\' || c < 0x20 || c >= 0x80) return 0;
          bang |= c == '!';
        }
        if (p >= n_ || t_[p] != '"') return 0;
        ++p;
        break;
      }
      case 't': case 'n': case 'f': {
        const std::string_view word = t_[p] == 't' ? "true" : t_[p] == 'n' ? "null" : "false";
        if (t_.compare(p, word.size(), word) != 0) return 0;
        p += word.size();
        break;
      }
      case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        if (t_[p] == '-') ++p;
        if (p >= n_ || !is_digit(t_[p])) return 0;
        if (t_[p] == '0') {
          ++p;
        } else {
          while (p < n_ && is_digit(t_[p])) ++p;
        }
        break;
      default:
        return 0;
    }
    if (p >= n_ || p - value >= shortest_) return 0;
    const char c = t_[p];
    return c == ',' || c == '}' || c == ']' || is_ws(c) ? p : 0;
  }

  // Values only, in a container where a value just ended: what follows of
  // tiny values, as bodies of many tiny members and records are written, is
  // taken here without the steps of the loop, each starting before
  // `limit`: members whose name is short and plain and whose value is a
  // whole number, a literal or a plain string too short to be kept, such
  // elements, objects that are elements opening with such a member, and
  // their closing
  // brackets. Stops before the first that is anything else, or is not whole
  // in the text, which the loop then reads, so errors are found as before;
  // and before the bracket that closes the text's value. True when it stops
  // at the value of a member whose name it read, with the name's place
  // given, as enter_objects() does: the loop goes on from the value.
  bool skim(std::vector<Index>& open, std::size_t limit, Index& key_begin, Index& key_end) {
    for (std::size_t p = pos_;;) {
      p = pos_ = past_ws(p);
      if (p >= limit || repeated_) return false;
      const bool object = open.back() != 0;
      if (t_[p] == (object ? '}' : ']')) {
        if (open.size() == 1) return false;
        open.pop_back();
        if (repeats_ && object) [[unlikely]] closed_object();
        pos_ = p = p + 1;
        continue;
      }
      if (t_[p] != ',') return false;
      p = past_ws(p + 1);
      const bool opens = !object && p < n_ && t_[p] == '{';
      if (opens) {
        if (open.size() >= max_nesting_) return false;
        p = past_ws(p + 1);
      }
      bool bang = false;
      std::size_t name = 0, quote = 0;
      if (object || opens) {
        if (p >= n_ || t_[p] != '"') return false;
        name = p + 1;
        quote = plain_name_end(name, bang);
        if (quote == 0) return false;
        p = past_ws(quote + 1);
        if (p >= n_ || t_[p] != ':') return false;
        p = past_ws(p + 1);
      }
      const std::size_t end = short_scalar_end(p, bang);
      if (end == 0 && (quote == 0 || p >= n_)) return false;
      bang_ |= bang;
      if (opens) {
        open.push_back(1);
        if (repeats_) [[unlikely]] opened_object();
      }
      if (quote != 0) named(name, quote, false);
      if (end == 0) {
        key_begin = static_cast<Index>(name);
        key_end = static_cast<Index>(quote);
        pos_ = p;
        return true;
      }
      pos_ = p = end;
    }
  }

  // Values only, where a value just ended: the brackets that close the
  // containers open, as many as follow one another.
  void close_run(std::vector<Index>& open) {
    std::size_t p = pos_;
    while (!open.empty()) {
      p = past_ws(p);
      if (p >= n_ || t_[p] != (open.back() != 0 ? '}' : ']')) return;
      if (repeats_ && open.back() != 0) [[unlikely]] closed_object();
      open.pop_back();
      pos_ = ++p;
    }
  }

  void skip_ws() {
    while (pos_ < n_ && is_ws(t_[pos_])) ++pos_;
  }

  // The number or literal at `pos_`, whose first byte is `c`, read and
  // passed: its kind; nothing where none begins, `bad_number` set where a
  // number begins but is faulty.
  std::optional<Kind> scan_scalar(char c, bool& bad_number) {
    if (c == '-' || is_digit(c)) {
      if (scan_number()) return Kind::Number;
      bad_number = true;
      return std::nullopt;
    }
    if (literal("true")) return Kind::True;
    if (literal("false")) return Kind::False;
    if (literal("null")) return Kind::Null;
    return std::nullopt;
  }

  bool literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool scan_number() {
    if (t_[pos_] == '-') ++pos_;
    if (at('0')) {
      ++pos_;
    } else if (pos_ < n_ && is_digit(t_[pos_])) {
      while (pos_ < n_ && is_digit(t_[pos_])) ++pos_;
    } else {
      return false;
    }
    if (at('.')) {
      ++pos_;
      if (pos_ >= n_ || !is_digit(t_[pos_])) return false;
      while (pos_ < n_ && is_digit(t_[pos_])) ++pos_;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (pos_ >= n_ || !is_digit(t_[pos_])) return false;
      while (pos_ < n_ && is_digit(t_[pos_])) ++pos_;
    }
    return true;
  }

  // The string at `pos_` (its opening quote); moves past it. Faulty, it
  // leaves its words in `fault_` (a small result: strings are read by the
  // million).
  enum class Scanned : std::uint8_t { Plain, Escaped, Faulty };
  Scanned scan_string() {
    const std::size_t start = pos_;
    auto bad = [&](std::size_t p, std::string_view why) { return faulty(start, p, why); };
    std::size_t p = start + 1;
#if defined(__SSE2__)
    // Most strings are names and short words: the first 16 bytes are read
    // at once, and a string plain up to a quote among them ends there.
    if (p + 16 <= n_) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t_.data() + p));
      const unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
      // Signed: bytes at or above 0x80 compare below a space, as controls do.
      const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)))));
      const unsigned bangs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('!'))));
      const unsigned before = quotes != 0 ? (quotes & (0u - quotes)) - 1 : 0xFFFF;
      if ((others & before) == 0) {
        bang_ |= (bangs & before) != 0;
        if (quotes != 0) {
          pos_ = p + static_cast<unsigned>(__builtin_ctz(quotes)) + 1;
          return Scanned::Plain;
        }
        p += 16;
      }
    }
#endif
    bool escaped = false, high = false;
    for (;;) {
      p = plain_run(p, high);
      if (p >= n_) return faulty(start, p, {});
      const auto c = static_cast<unsigned char>(t_[p]);
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        if (p + 1 >= n_) return bad(p, "unfinished escape");
        switch (t_[p + 1]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            p += 2;
            continue;
          case 'u': break;
          default: return bad(p, "invalid escape");
        }
        const long cp = hex4(t_, p + 2);
        if (cp < 0) return bad(p, "invalid \\u escape");
        word_escape_ |= word_character(cp);
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          const long low = cp <= 0xDBFF && t_.substr(p + 6, 2) == "\\u" ? hex4(t_, p + 8) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            p += 6;
          } else if (!lone_surrogates_) {
            return bad(p, "lone surrogate escape");
          }
        }
        p += 6;
        continue;
      }
      if (c < 0x20) return bad(p, "unescaped control character");
      high |= c >= 0x80;
      ++p;
    }
    if (high) {
      if (auto e = base_utils::utf8_error(t_.substr(start + 1, p - start - 1)))
        return bad(start + 1 + e->valid_up_to, "invalid UTF-8");
    }
    pos_ = p + 1;
    return escaped ? Scanned::Escaped : Scanned::Plain;
  }

  // Errors are rare: their words are made out of the loops that read every
  // token, which stay small enough to have their own calls inlined.
  [[gnu::cold, gnu::noinline]] Scanned faulty(std::size_t start, std::size_t p, std::string_view why) {
    fault_ = why.empty()
                 ? fmt::format("unterminated {} at byte {}", describe_string(token_size(start)), start)
                 : fmt::format("invalid {} at byte {}: {} at byte {}", describe_string(token_size(start)), start, why, p);
    return Scanned::Faulty;
  }

  // The first byte from `p` that needs a look of its own inside a string (a
  // quote, a backslash, a control character), or the end; notes whether the
  // bytes passed hold one at or above 0x80, and whether a "!" stands among
  // them or just past them.
  std::size_t plain_run(std::size_t p, bool& high) {
#if defined(__SSE2__)
    const __m128i bang = _mm_set1_epi8('!');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x20);
    while (p + 16 <= n_) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t_.data() + p));
      // Signed compare: bytes at or above 0x80 read as negative, so they are
      // told apart by their top bit first.
      const unsigned top = static_cast<unsigned>(_mm_movemask_epi8(v));
      bang_ |= _mm_movemask_epi8(_mm_cmpeq_epi8(v, bang)) != 0;
      const __m128i controls = _mm_andnot_si128(v, _mm_cmplt_epi8(v, below_space));
      const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), controls)));
      if (stops != 0) {
        const unsigned first = static_cast<unsigned>(__builtin_ctz(stops));
        high |= (top & ((1u << first) - 1)) != 0;
        return p + first;
      }
      high |= top != 0;
      p += 16;
    }
#endif
    for (; p < n_; ++p) {
      const auto c = static_cast<unsigned char>(t_[p]);
      if (c == '"' || c == '\\' || c < 0x20) return p;
      high |= c >= 0x80;
      bang_ |= c == '!';
    }
    return p;
  }

  // Bytes of the string opening at `start` as written, up to its closing
  // quote or the end of the text.
  std::size_t token_size(std::size_t start) const {
    std::size_t p = start + 1;
    while (p < n_ && t_[p] != '"') p += t_[p] == '\\' ? 2 : 1;
    return std::min(p, n_) - start - 1;
  }

  // The token at `pos_`, by kind only.
  std::string found() const {
    if (pos_ >= n_) return "the end of the text";
    const char c = t_[pos_];
    switch (c) {
      case '{': case '}': case '[': case ']': case ':': case ',': return fmt::format("'{}'", c);
      case '"': return describe_string(token_size(pos_));
      default: break;
    }
    if (c == '-' || is_digit(c)) return "a Number";
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return "an invalid literal";
    return fmt::format("byte 0x{:02X}", static_cast<unsigned char>(c));
  }

  [[gnu::cold, gnu::noinline]] static std::unexpected<std::string> refuse(fmt::format_string<std::size_t> words,
                                                                          std::size_t number) {
    return std::unexpected(fmt::vformat(words, fmt::make_format_args(number)));
  }

  [[gnu::cold, gnu::noinline]] std::unexpected<std::string> fail(std::string_view expected) const {
    return std::unexpected(fmt::format("syntax error at byte {}: expected {}, found {}", pos_, expected, found()));
  }

  JsonSpans doc_;
  std::string_view t_;
  std::size_t n_;
  std::size_t max_nesting_;
  bool lone_surrogates_;
  bool flag_names_;
  bool values_only_;
  std::size_t shortest_;
  bool bang_ = false;
  bool word_escape_ = false;
  detail::RepeatFinder* repeats_ = nullptr;  // where names are looked for repeats
  bool repeated_ = false;            // an object gave a name twice  // a \u escape stood for a printable ASCII character
  std::size_t pos_ = 0;
  std::string fault_;  // the words of the last faulty string
  NameFlagger names_;
  // The reader of blocks: the blocks, where each starts in the whole text
  // (and where it ends), and the stretch read now.
  std::vector<std::string_view> blocks_;
  std::vector<std::size_t> starts_;
  std::size_t total_ = 0;
  std::size_t base_ = 0;  // where t_ begins in the whole text
  bool final_ = true;     // t_ reaches the text's end
  bool copied_ = false;   // t_ is a copy, left for a block once past leave_at_
  std::size_t leave_at_ = 0;
  std::size_t fetched_ = 0;  // where the lines asked for ahead end, in t_
  std::size_t limit_ = 0;    // in t_, where the reader looks where to read on
  bool run_escaped_ = false;  // a string value of the run holds an escape
  JsonSpans run_{std::string_view()};
  JsonSpans::ValuesInBlocks out_;
  const std::function<bool(const JsonSpans&, std::size_t, bool)>* on_run_ = nullptr;
};

std::expected<JsonSpans, std::string> JsonSpans::parse(std::string_view text, std::size_t max_bytes,
                                                       std::size_t max_nesting, bool lone_surrogates,
                                                       Names names) {
  if (text.size() > max_bytes)
    return std::unexpected(fmt::format("document of {} bytes exceeds {} bytes", text.size(), max_bytes));
  return JsonSpansReader(text, max_nesting, lone_surrogates, names == Names::Flagged).run();
}

std::expected<JsonSpans, std::string> JsonSpans::parse_values(std::string_view text, std::size_t max_bytes,
                                                              std::size_t max_nesting, bool lone_surrogates,
                                                              std::size_t shortest) {
  if (text.size() > max_bytes)
    return std::unexpected(fmt::format("document of {} bytes exceeds {} bytes", text.size(), max_bytes));
  return JsonSpansReader(text, max_nesting, lone_surrogates, false, shortest).run();
}

std::expected<std::optional<JsonSpans>, std::string> JsonSpans::parse_values_unless_repeated(
    std::string_view text, std::size_t max_bytes, std::size_t max_nesting, bool lone_surrogates, std::size_t shortest,
    bool* dotted) {
  if (text.size() > max_bytes)
    return std::unexpected(fmt::format("document of {} bytes exceeds {} bytes", text.size(), max_bytes));
  detail::RepeatFinder finder;
  JsonSpansReader reader(text, max_nesting, lone_surrogates, false, shortest);
  reader.find_repeats(finder);
  auto values = reader.run();
  if (!values) return std::unexpected(std::move(values.error()));
  if (reader.repeated()) return std::nullopt;
  if (dotted) *dotted = finder.dotted();
  return std::optional<JsonSpans>(std::move(*values));
}

std::optional<JsonSpans::ValuesInBlocks> JsonSpans::parse_values_in(
    std::span<const std::string_view> blocks, std::size_t max_bytes, std::size_t max_nesting, bool lone_surrogates,
    std::size_t shortest, const std::function<bool(const JsonSpans&, std::size_t, bool)>& on_run) {
  std::size_t size = 0;
  for (const std::string_view block : blocks) size += block.size();
  if (size > max_bytes) return std::nullopt;
  return JsonSpansReader(std::string_view(), max_nesting, lone_surrogates, false, shortest)
      .run_in_blocks(blocks, on_run);
}

void JsonSpans::flag_names() {
  if (names_flagged_) return;
  names_flagged_ = true;
  // The members met in the order written, each object closed before what
  // follows it, as the reader meets them.
  NameFlagger flagger(*this);
  std::vector<Index> open;  // the objects not yet closed
  const Index total = nodes_.empty() ? 0 : nodes_[0].next;
  for (Index n = 0; n < total; ++n) {
    while (!open.empty() && nodes_[open.back()].next <= n) {
      flagger.close_object();
      open.pop_back();
    }
    const Node& node = nodes_[n];
    if (node.member()) flagger.name_member(n, raw_key(n), node.key_escaped());
    if (node.kind() == Kind::Object) {
      flagger.open_object();
      open.push_back(n);
    }
  }
  for (; !open.empty(); open.pop_back()) flagger.close_object();
}

std::string JsonSpans::string_value(Index n) const {
  const Node& node = nodes_[n];
  const std::string_view content = text_.substr(node.begin + 1, node.end - node.begin - 2);
  return node.escaped() ? decode(content) : std::string(content);
}

JsonSpans::Index JsonSpans::key_end(Index n) const {
  const Index begin = key_begin(n);
  // A name without escapes ends at the next quote; one with escapes at the
  // next quote no backslash escapes. Names are short: a plain loop, not a
  // call per name.
  Index p = begin;
  if (!nodes_[n].key_escaped()) {
    while (text_[p] != '"') ++p;
    return p;
  }
  while (text_[p] != '"') p += text_[p] == '\\' ? 2 : 1;
  return p;
}

std::string JsonSpans::key(Index n) const {
  const Node& node = nodes_[n];
  return node.key_escaped() ? decode(raw_key(n)) : std::string(raw_key(n));
}

std::vector<Index> JsonSpans::children(Index n) const {
  std::vector<Index> out;
  if (nodes_[n].kind() != Kind::Array && nodes_[n].kind() != Kind::Object) return out;
  for (Index i = n + 1; i < nodes_[n].next; i = nodes_[i].next) out.push_back(i);
  return out;
}

std::string JsonSpans::describe(Index n) const {
  const Node& node = nodes_[n];
  switch (node.kind()) {
    case Kind::Null: return "Null";
    case Kind::False: return "Bool(false)";
    case Kind::True: return "Bool(true)";
    case Kind::Number: return fmt::format("Number [{} bytes]", node.end - node.begin);
    case Kind::String: return describe_string(node.escaped() ? string_value(n).size() : node.end - node.begin - 2);
    case Kind::Array: return fmt::format("Array [{} elements]", children(n).size());
    case Kind::Object: return fmt::format("Object {{{} members}}", children(n).size());
  }
  return {};
}

void append_json_string(std::string& out, std::string_view value) {
  std::string repaired;
  if (base_utils::utf8_error(value)) {
    repaired = base_utils::utf8_lossy(value);
    value = repaired;
  }
  out.reserve(out.size() + value.size() + 2);
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    const char letter = escape_letter(c);
    if (!letter) continue;
    out.append(value.substr(plain, i - plain));
    out += '\\';
    out += letter;
    if (letter == 'u') out += fmt::format("{:04x}", c);
    plain = i + 1;
  }
  out.append(value.substr(plain));
  out += '"';
}

std::size_t json_string_size(std::string_view value) {
  std::string repaired;
  if (base_utils::utf8_error(value)) {
    repaired = base_utils::utf8_lossy(value);
    value = repaired;
  }
  std::size_t size = value.size() + 2;
  for (const char ch : value) {
    const char letter = escape_letter(static_cast<unsigned char>(ch));
    if (letter) size += letter == 'u' ? 5 : 1;
  }
  return size;
}

std::string json_string_content(std::string_view written) { return decode(written); }

std::string describe_string(std::size_t bytes) { return fmt::format("String [{} bytes]", bytes); }

}  // namespace dodidod::streaming_core::obo
