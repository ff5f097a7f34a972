/*
 * Turns JSON, XML, YAML and TOML text into flat path/value entries, and guesses which of those
 * formats a text is. JSON is flattened straight from parser events by StreamFlattener; the other
 * formats are first read into a json tree, which Flattener then walks. Both append to a vector and
 * charge path and value bytes to a shared FlattenBudget, and string values that look like JSON are
 * flattened again under the same path up to a depth limit. StructuredEntries then merges repeated
 * paths through an open-addressing index, and split_doc_markers cuts values at <doc> markers into
 * numbered extra entries.
 */
#include "content_typer/structured_parser.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "base_utils/utf8.hpp"
#include "json_events.hpp"

namespace dodidod::content_typer {

using nlohmann::json;

// ---- entries ------------------------------------------------------------------

namespace {
std::size_t path_hash(std::string_view path) { return std::hash<std::string_view>{}(path); }
}  // namespace

// Rebuilds the index with at least `capacity` slots, rounded up to a power of two no smaller than
// 16, so `hash & mask` picks a slot. A slot holds the entry index plus 1, which lets 0 mean empty,
// and collisions take the next free slot.
void StructuredEntries::grow(std::size_t capacity) {
  std::size_t size = 16;
  while (size < capacity) size *= 2;
  slots_.assign(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t slot = path_hash(entries_[i].first) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

// Removes repeated paths in one pass over the adopted vector. There are at least twice as many
// slots as entries, so probing always finds a free slot. A repeat gives its value to the earlier
// entry, which keeps the first position and the last value; for example, [a=1, b=2, a=3] becomes
// [a=3, b=2].
void StructuredEntries::adopt(std::vector<FlatEntry> entries) {
  entries_ = std::move(entries);
  const std::size_t count = entries_.size();
  std::size_t size = 16;
  while (size < count * 2) size *= 2;
  slots_.assign(size, 0);
  const std::size_t mask = size - 1;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t slot = path_hash(entries_[i].first) & mask;
    bool repeated = false;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
      FlatEntry& earlier = entries_[slots_[slot] - 1];
      if (earlier.first == entries_[i].first) {
        earlier.second = std::move(entries_[i].second);
        repeated = true;
        break;
      }
    }
    if (repeated) continue;
    // Survivors are packed toward the front, and the slot stores the survivor's new index plus 1.
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    slots_[slot] = static_cast<std::uint32_t>(++kept);
  }
  entries_.resize(kept);
}

void StructuredEntries::insert(std::string path, std::string value) {
  // Keeps the table at most half full. For example, with 8 entries and 16 slots, the 9th insert
  // regrows to 32 slots; an empty table is given its first 16 slots here.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow((entries_.size() + 1) * 2);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = path_hash(path) & mask;
  for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
    FlatEntry& entry = entries_[slots_[slot] - 1];
    // An existing path has its value replaced and keeps its position.
    if (entry.first == path) {
      entry.second = std::move(value);
      return;
    }
  }
  slots_[slot] = static_cast<std::uint32_t>(entries_.size() + 1);
  entries_.emplace_back(std::move(path), std::move(value));
}

const std::string* StructuredEntries::find(std::string_view path) const {
  // An index that was never built means there are no entries. Probing stops at the first empty
  // slot.
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = path_hash(path) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const FlatEntry& entry = entries_[slots_[slot] - 1];
    if (entry.first == path) return &entry.second;
  }
  return nullptr;
}

StructuredEntries collect_entries(std::vector<FlatEntry> entries) {
  // Collected in place: each entry moves down over the repeated paths before it.
  StructuredEntries out;
  out.adopt(std::move(entries));
  return out;
}

// ---- flattening -----------------------------------------------------------------

std::string double_text(double value) {
  // Shortest digits, laid out as fixed notation for decimal exponents from -5
  // to 15 and as "d.ddde<exp>" beyond.
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // With no precision given, to_chars writes the shortest text that reads back to the same double,
  // for example "1.25e+02". Its mantissa digits and exponent are then split apart and laid out
  // again below.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // Steps past the 'e' and any '+' sign; a '-' is left in place for from_chars to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // Traces: 125 has digits "125" and point 3, giving "125.0"; 1.25 has point 1, giving "1.25";
  // 0.00125 has point -2, giving "0.00125"; 1e20 has point 21, giving "1e20".
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

namespace {

// Matches the text StreamFlattener writes for each scalar. Strings and containers are handled
// before this is called, and any other type prints as null.
std::string scalar_text(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_float: return double_text(value.get<double>());
    default: return "null";
  }
}

// Whether a string could hold a JSON document at all, before running a parser.
bool may_be_json(std::string_view text) {
  // Only the first non-blank character is checked, as a cheap filter. "42" and "true" pass,
  // "hello" fails, and an empty or all-blank string fails.
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
           c == 'n';
  }
  return false;
}

bool flatten_json_text(std::string_view text, std::string& path, std::size_t min_length, std::size_t depth,
                       FlattenBudget& budget, std::vector<FlatEntry>& out, std::string* error);

// Flattens JSON while it is read, without building the tree: each object's
// member runs are put in key order (the later of two equal keys kept) when the
// object closes, which gives what flattening the parsed tree gives.
class StreamFlattener {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;

  // base_len_ remembers the caller's path, and top-level values are written at that prefix; the
  // caller restores path afterwards.
  StreamFlattener(std::string& path, std::size_t min_length, std::size_t depth, FlattenBudget& budget,
                  std::vector<FlatEntry>& out)
      : path_(path), base_len_(path.size()), min_length_(min_length), depth_(depth), budget_(budget), out_(out) {}

  bool null() {
    return scalar([] { return std::string("null"); });
  }
  bool boolean(bool v) {
    return scalar([v] { return std::string(v ? "true" : "false"); });
  }
  bool number_integer(number_integer_t v) {
    return scalar([v] { return std::to_string(v); });
  }
  bool number_unsigned(number_unsigned_t v) {
    return scalar([v] { return std::to_string(v); });
  }
  bool number_float(number_float_t v, const string_t&) {
    return scalar([v] { return double_text(v); });
  }
  // A string is emitted when it is long enough, whatever the length of its path. While depth
  // allows, it is then re-read as JSON under the same path; a failed inner read leaves nothing
  // behind, and only an exhausted budget stops the outer read.
  bool string(string_t& v) {
    begin_value();
    if (v.size() >= min_length_ && !emit(v)) return false;
    if (depth_ == 0 || !may_be_json(v)) return true;
    flatten_json_text(v, path_, min_length_, depth_ - 1, budget_, out_, nullptr);
    return !budget_.exhausted();
  }
  bool start_object(std::size_t) { return open(false); }
  // Records where this member's entries will start in out_, so end_object can move whole runs. The
  // path becomes the object's prefix plus '.' and the key, or just the key at an empty prefix.
  bool key(string_t& k) {
    Level& level = stack_.back();
    level.runs.push_back(Run{k, out_.size()});
    path_.resize(level.path_len);
    if (level.path_len > 0) path_ += '.';
    path_ += k;
    return true;
  }
  bool end_object() {
    order_members(stack_.back());
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(true); }
  // Arrays keep document order; only objects are reordered.
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  // Holds the first failure this flattener hit, such as the depth limit.
  std::string error;

 private:
  // One object member: its key and the index in out_ of its first entry. A member that produced no
  // entries has an empty run.
  struct Run {
    std::string key;
    std::size_t start;
  };
  // path_len is the path length when the container opened; index numbers the array elements.
  struct Level {
    bool is_array;
    std::size_t path_len;
    std::size_t index = 0;
    std::vector<Run> runs;
  };

  // For example, the third element of an array at "a" gets the path "a.2"; a top-level value gets
  // the base path back.
  void begin_value() {
    if (stack_.empty()) {
      path_.resize(base_len_);
      return;
    }
    Level& level = stack_.back();
    if (!level.is_array) return;  // the key set the path
    path_.resize(level.path_len);
    path_ += '.';
    path_ += std::to_string(level.index++);
  }

  template <typename Text>
  bool scalar(Text text) {
    begin_value();
    return path_.size() < min_length_ || emit(text());
  }

  bool emit(std::string_view value) {
    // The budget is charged for path plus value bytes before the entry is added; if it refuses,
    // the false return stops the reader.
    if (!budget_.spend(path_.size() + value.size())) return false;
    out_.emplace_back(path_, std::string(value));
    return true;
  }

  bool open(bool is_array) {
    // Once kMaxStructuredDepth containers are open, the next one is refused and the reason is
    // recorded.
    if (stack_.size() >= kMaxStructuredDepth)
      return fail("nesting deeper than " + std::to_string(kMaxStructuredDepth) + " levels");
    begin_value();
    stack_.push_back(Level{is_array, path_.size(), 0, {}});
    return true;
  }

  // Reorders one object's entries by member key, so the output equals flattening a tree with
  // sorted keys. Runs are contiguous because each member's entries are appended before the next
  // key arrives. Keys that already ascend strictly return early; for example, runs [b1][a][b2]
  // become [a][b2].
  void order_members(Level& level) {
    auto& runs = level.runs;
    bool ordered = true;
    for (std::size_t i = 1; i < runs.size() && ordered; ++i) ordered = runs[i - 1].key < runs[i].key;
    if (ordered) return;
    const std::size_t begin = runs.front().start;
    const std::size_t end = out_.size();
    std::vector<std::size_t> order(runs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // By key, equal keys in document order.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const int c = runs[a].key.compare(runs[b].key);
      return c != 0 ? c < 0 : a < b;
    });
    std::vector<FlatEntry> sorted;
    sorted.reserve(end - begin);
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Of equal keys only the last in the document stands.
      if (i + 1 < order.size() && runs[order[i + 1]].key == runs[order[i]].key) continue;
      const std::size_t run = order[i];
      // A run ends where the next member in document order starts, or at the current end for the
      // last member.
      const std::size_t run_end = run + 1 < runs.size() ? runs[run + 1].start : end;
      for (std::size_t e = runs[run].start; e < run_end; ++e) sorted.push_back(std::move(out_[e]));
    }
    // Replaces only this object's range; entries before begin stay untouched.
    out_.resize(begin);
    for (FlatEntry& entry : sorted) out_.push_back(std::move(entry));
  }

  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  std::string& path_;
  std::size_t base_len_;
  std::size_t min_length_;
  std::size_t depth_;
  FlattenBudget& budget_;
  std::vector<FlatEntry>& out_;
  std::vector<Level> stack_;
};

// Appends the entries of the JSON document `text` read at `path`. When the
// text is not JSON nothing is appended (or stays spent) and false comes back.
bool flatten_json_text(std::string_view text, std::string& path, std::size_t min_length, std::size_t depth,
                       FlattenBudget& budget, std::vector<FlatEntry>& out, std::string* error) {
  // mark and path_len allow a failed read to be undone. The path is restored in every case. The
  // rollback is skipped when the budget ran out, so the caller can report the limit.
  const std::size_t mark = out.size();
  const std::size_t path_len = path.size();
  StreamFlattener flattener(path, min_length, depth, budget, out);
  std::string reason;
  const bool ok = json_events::read(text, flattener, reason);
  path.resize(path_len);
  if (ok) return true;
  if (!budget.exhausted()) {
    for (std::size_t i = mark; i < out.size(); ++i) budget.refund(out[i].first.size() + out[i].second.size());
    out.resize(mark);
  }
  // The message comes from the flattener's own error first, then the reader's reason, then a fixed
  // text.
  if (error != nullptr) *error = !flattener.error.empty() ? flattener.error : !reason.empty() ? reason : "invalid JSON";
  return false;
}

// Stands for one open container during Flattener's walk: iterators over its children, the next
// array index, and the path length to cut back to before naming each child.
struct Frame {
  json::const_iterator it;
  json::const_iterator end;
  bool is_array;
  std::size_t index;
  std::size_t path_len;
};

// Walks an already built json tree depth first with an explicit stack, mirroring StreamFlattener's
// rules. With nlohmann's default object type, keys come out in sorted order.
class Flattener {
 public:
  Flattener(std::string path, std::size_t min_length, std::size_t depth, FlattenBudget& budget)
      : path_(std::move(path)), min_length_(min_length), depth_(depth), budget_(budget) {}

  // The root is visited at the starting path. Each step names the next child of the top frame,
  // advances that frame, then visits the child, which may push a frame of its own. The result is
  // nullopt once the budget refuses an entry.
  std::optional<std::vector<FlatEntry>> run(const json& root) {
    if (!visit(root)) return std::nullopt;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.it == top.end) {
        stack_.pop_back();
        continue;
      }
      const json& child = *top.it;
      // Cuts the path back to the container's prefix before adding this child's segment; for
      // arrays this is always '.' and the index.
      path_.resize(top.path_len);
      if (top.is_array) {
        path_ += '.';
        path_ += std::to_string(top.index);
      } else {
        if (top.path_len > 0) path_ += '.';
        path_ += top.it.key();
      }
      // The frame is advanced before visit, because visit may push onto stack_ and leave `top`
      // dangling.
      ++top.it;
      ++top.index;
      if (!visit(child)) return std::nullopt;
    }
    return std::move(out_);
  }

 private:
  bool emit(std::string value) {
    if (!budget_.spend(path_.size() + value.size())) return false;
    out_.emplace_back(path_, std::move(value));
    return true;
  }

  // Empty containers add nothing. Other scalars go through scalar_text, but only while the path is
  // shorter than min_length_.
  bool visit(const json& value) {
    if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      if (text.size() >= min_length_ && !emit(text)) return false;
      // Nested JSON is flattened into out_ under the current path; flatten_json_text rolls back an
      // inner read that fails.
      if (depth_ > 0 && may_be_json(text)) flatten_json_text(text, path_, min_length_, depth_ - 1, budget_, out_, nullptr);
      return !budget_.exhausted();
    }
    if (value.is_array() || value.is_object()) {
      if (!value.empty()) stack_.push_back(Frame{value.cbegin(), value.cend(), value.is_array(), 0, path_.size()});
      return true;
    }
    return path_.size() < min_length_ || emit(scalar_text(value));
  }

  std::string path_;
  std::size_t min_length_;
  std::size_t depth_;
  FlattenBudget& budget_;
  std::vector<Frame> stack_;
  std::vector<FlatEntry> out_;
};

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

// nullopt here means the budget refused an entry.
std::optional<std::vector<FlatEntry>> flatten_structured_value(const json& value, std::string path,
                                                               std::size_t flatten_min_length,
                                                               std::size_t depth,
                                                               FlattenBudget& budget) {
  return Flattener(std::move(path), flatten_min_length, depth, budget).run(value);
}

// Returns the entries unchanged unless some value contains <doc> or </doc>. Each marked value is
// cut at every marker, the pieces are trimmed, and empty pieces are dropped. The first piece keeps
// the path and later ones get .doc_1, .doc_2 and so on, so "x<doc>y</doc>" at p gives p=x and
// p.doc_1=y.
std::optional<StructuredEntries> split_doc_markers(StructuredEntries entries, FlattenBudget& budget) {
  constexpr std::string_view kOpen = "<doc>", kClose = "</doc>";
  auto marked = [&](std::string_view value) { return contains(value, kOpen) || contains(value, kClose); };
  if (std::none_of(entries.entries().begin(), entries.entries().end(),
                   [&](const FlatEntry& entry) { return marked(entry.second); }))
    return entries;
  StructuredEntries out;
  for (const auto& [path, value] : entries.entries()) {
    if (!marked(value)) {
      // Unmarked entries are copied without charging the budget again; only new pieces are
      // charged, and a refusal returns nullopt.
      out.insert(path, value);
      continue;
    }
    std::size_t number = 0;
    auto take = [&](std::string_view piece) {
      piece = base_utils::trim_unicode_whitespace(piece);
      if (piece.empty()) return true;
      std::string at = number == 0 ? path : path + ".doc_" + std::to_string(number);
      ++number;
      if (!budget.spend(at.size() + piece.size())) return false;
      out.insert(std::move(at), std::string(piece));
      return true;
    };
    std::string_view rest = value;
    for (;;) {
      const std::size_t open = rest.find(kOpen);
      std::string_view part = rest.substr(0, open);
      for (;;) {
        const std::size_t close = part.find(kClose);
        if (!take(part.substr(0, close))) return std::nullopt;
        if (close == std::string_view::npos) break;
        part.remove_prefix(close + kClose.size());
      }
      if (open == std::string_view::npos) break;
      rest.remove_prefix(open + kOpen.size());
    }
  }
  return out;
}

// ---- sniffing ---------------------------------------------------------------------

namespace {

// ASCII letters and digits are tested directly, with (c | 0x20) folding upper case to lower. Other
// code points qualify through ICU's Alphabetic property or a numeric category. The replacement
// character never counts.
bool alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (c == base_utils::kReplacementChar) return false;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

template <typename Pred>
bool all_chars(std::string_view text, Pred pred) {
  for (std::size_t i = 0; i < text.size();) {
    const base_utils::Utf8Char ch = base_utils::utf8_decode(text, i);
    if (!pred(ch.cp)) return false;
    i += ch.len;
  }
  return true;
}

// Calls f(line) for each trimmed line until f returns true.
template <typename F>
bool any_line(std::string_view body, F f) {
  // Lines end at '\n', and a trailing '\r' is dropped; each line is trimmed of Unicode whitespace
  // before f sees it.
  while (!body.empty()) {
    const std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f(base_utils::trim_unicode_whitespace(line))) return true;
  }
  return false;
}

// A key line needs " = " with a non-empty key of letters, digits, quotes, '-' and '_' before it,
// and no ": " anywhere. For example, 'name = "x"' passes, while 'a.b = 1' fails on the dot, and
// comment lines fail too.
bool toml_key_line(std::string_view line) {
  if (line.empty() || line[0] == '#' || line[0] == '.') return false;
  const std::size_t eq = line.find(" = ");
  if (eq == std::string_view::npos) return false;
  const std::string_view key = base_utils::trim_unicode_whitespace(line.substr(0, eq));
  return !key.empty() &&
         all_chars(key, [](char32_t c) { return alphanumeric(c) || c == '"' || c == '-' || c == '_'; }) &&
         !contains(line, ": ");
}

}  // namespace

// Skips leading Unicode whitespace and decides from the first character: '<' means XML, '{' means
// JSON (JSON-LD when "@context" appears in the first 512 bytes), and '[' means JSON unless it
// looks like a TOML table. Otherwise it tries, in order, a leading "---", any TOML key line, two
// YAML key lines, and then the script cues. Empty or unrecognised text returns a default
// SniffedFormat.
SniffedFormat sniff_structured_format(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const base_utils::Utf8Char ch = base_utils::utf8_decode(text, start);
    if (!base_utils::is_unicode_whitespace(ch.cp)) break;
    start += ch.len;
  }
  const std::string_view body = text.substr(start);
  if (body.empty()) return {};
  switch (body[0]) {
    case '<':
      // An XML declaration or DOCTYPE start gives application/xml; any other '<' start gives
      // text/xml.
      if ((body.size() > 4 && body.starts_with("<?xml")) || (body.size() > 8 && body.starts_with("<!DOCTYPE")))
        return {StructuredFormat::Xml, "application/xml"};
      return {StructuredFormat::Xml, "text/xml"};
    case '[': {
      // The text is taken as a TOML table when the part up to the first ']' is non-empty, has no
      // comma or quote, and holds only letters, digits, spaces, '-', '.' and '_'. So
      // "[server.http]" is TOML, while "[1,2]", "[]" and an unclosed bracket are JSON.
      const std::size_t close = body.find(']');
      if (close == std::string_view::npos || close == 1) return {StructuredFormat::Json, "application/json"};
      const std::string_view inner = body.substr(1, close - 1);
      if (inner.find_first_of(",\"") != std::string_view::npos) return {StructuredFormat::Json, "application/json"};
      if (all_chars(inner, [](char32_t c) { return alphanumeric(c) || c == ' ' || c == '-' || c == '.' || c == '_'; }))
        return {StructuredFormat::Toml, "application/toml"};
      return {StructuredFormat::Json, "application/json"};
    }
    case '{':
      if (contains(body.substr(0, 512), "\"@context\"")) return {StructuredFormat::JsonLd, "application/ld+json"};
      return {StructuredFormat::Json, "application/json"};
    default: break;
  }
  if (body.starts_with("---")) return {StructuredFormat::Yaml, "application/yaml"};
  if (any_line(body, toml_key_line)) return {StructuredFormat::Toml, "application/toml"};
  // Counts non-comment lines that contain ": " but not " = "; the walk stops at the second one.
  int yaml_lines = 0;
  if (any_line(body, [&](std::string_view line) {
        if (!line.empty() && line[0] != '#' && contains(line, ": ") && !contains(line, " = ")) ++yaml_lines;
        return yaml_lines >= 2;
      }))
    return {StructuredFormat::Yaml, "application/yaml"};
  // Two or more distinct cues in the first 1024 bytes mark the text as VRL; each cue counts once,
  // however often it appears.
  static constexpr std::string_view kCues[] = {". =", "if .field", "del(.", ".field =", "to_string(.", "parse_json("};
  const std::string_view head = body.substr(0, 1024);
  int cues = 0;
  for (std::string_view cue : kCues) cues += contains(head, cue) ? 1 : 0;
  if (cues >= 2) return {StructuredFormat::Vrl, "text/x-vrl"};
  return {};
}

// ---- JSON -------------------------------------------------------------------------

namespace {

// Builds the tree without recursion; the 129th level of nesting is refused.
class JsonBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(json::object()); }
  // Creates or reuses the member slot, and place fills it with the next value, so a repeated key
  // overwrites the earlier value.
  bool key(string_t& k) {
    member_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  // Keeps an earlier message, such as the depth limit, over the parser's; the false return stops
  // parsing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(ex.what());
  }

  json root;
  std::string error;

 private:
  // Stores a value where the open container expects it and returns its address for open to push.
  // An array element's address stays valid because its parent gets no new element while it is
  // open.
  json* place(json&& value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(value));
      return &stack_.back()->back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(json&& container) {
    if (stack_.size() >= kMaxStructuredDepth)
      return fail("nesting deeper than " + std::to_string(kMaxStructuredDepth) + " levels");
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  std::vector<json*> stack_;
  json* member_ = nullptr;
};

}  // namespace

std::expected<json, ContentTyperError> read_json_value(std::string_view text) {
  JsonBuilder builder;
  // The final true makes the parser reject trailing content after the value.
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  if (!ok) {
    return std::unexpected(ContentTyperError::structured_parse_failed(
        "json", builder.error.empty() ? "invalid JSON" : builder.error));
  }
  return std::move(builder.root);
}

// ---- entries of each format ------------------------------------------------------

EntriesResult parse_structured_entries(StructuredFormat format, std::string_view text,
                                       std::size_t flatten_min_length,
                                       std::size_t nested_json_depth, FlattenBudget& budget) {
  // Every budget refusal on the paths below is reported as this limit error.
  auto limit_error = [&] {
    return ContentTyperError::dos_limit_exceeded("Flattened structured data exceeds " +
                                                 std::to_string(budget.limit()) + " bytes");
  };
  std::optional<std::vector<FlatEntry>> flat;
  if (format == StructuredFormat::Json || format == StructuredFormat::JsonLd) {
    // JSON is flattened as it is read, without a tree.
    flat.emplace();
    std::string path, error;
    // A failed read counts as the limit error when the budget ran out, and as a JSON parse error
    // otherwise.
    if (!flatten_json_text(text, path, flatten_min_length, nested_json_depth, budget, *flat, &error)) {
      if (budget.exhausted()) return std::unexpected(limit_error());
      return std::unexpected(ContentTyperError::structured_parse_failed("json", error));
    }
  } else {
    // Starts as the unknown-format error, which stays for any format without a reader here, such
    // as Vrl.
    std::expected<json, ContentTyperError> value = std::unexpected(unknown_structured_format());
    switch (format) {
      case StructuredFormat::Xml: value = read_xml_value(text); break;
      case StructuredFormat::Yaml: value = read_yaml_value(text, budget); break;
      case StructuredFormat::Toml: value = read_toml_value(text); break;
      default: break;
    }
    if (!value) return std::unexpected(std::move(value.error()));
    // Nested JSON strings inside XML, YAML and TOML values are expanded the same way; nullopt here
    // can only come from the budget.
    flat = flatten_structured_value(*value, std::string(), flatten_min_length, nested_json_depth, budget);
    if (!flat) return std::unexpected(limit_error());
  }
  // Repeated paths are merged before the markers are split, so only the last value for a path is
  // split.
  auto split = split_doc_markers(collect_entries(std::move(*flat)), budget);
  if (!split) return std::unexpected(limit_error());
  return std::move(*split);
}

namespace {
EntriesResult parse_alone(StructuredFormat format, std::string_view text, std::size_t min_length,
                          std::size_t depth) {
  // Each standalone call gets a fresh budget sized from the input length, which is not shared with
  // any other call.
  FlattenBudget budget(text.size());
  return parse_structured_entries(format, text, min_length, depth, budget);
}
}  // namespace

EntriesResult parse_json_entries(std::string_view text, std::size_t min_length, std::size_t depth) {
  return parse_alone(StructuredFormat::Json, text, min_length, depth);
}
EntriesResult parse_yaml_entries(std::string_view text, std::size_t min_length, std::size_t depth) {
  return parse_alone(StructuredFormat::Yaml, text, min_length, depth);
}
EntriesResult parse_toml_entries(std::string_view text, std::size_t min_length, std::size_t depth) {
  return parse_alone(StructuredFormat::Toml, text, min_length, depth);
}
EntriesResult parse_xml_entries(std::string_view text, std::size_t min_length, std::size_t depth) {
  return parse_alone(StructuredFormat::Xml, text, min_length, depth);
}

// Serves as the default result for formats that parse_structured_entries cannot read.
ContentTyperError unknown_structured_format() {
  return ContentTyperError::structured_parse_failed("unknown", "Data is not valid JSON, XML, YAML, or TOML");
}

}  // namespace dodidod::content_typer
