/*
 * Turns the text form of a redaction strategy into a RedactionStrategy and back.
 * parse_redaction_strategy accepts by_nmers, by_values or by_keys[...], and parse_key_groups
 * splits the bracketed list into key groups. A bare name becomes a one-key group and a
 * parenthesised list becomes one group of several keys. display() writes the same notation back,
 * while debug() gives a struct-like form of the groups for logs.
 */
#include "streaming_core/config/redaction_strategy.hpp"

#include <optional>

#include <fmt/format.h>

#include "base_utils/ascii.hpp"
#include "base_utils/debug_fmt.hpp"
#include "base_utils/whitespace.hpp"

namespace dodidod::streaming_core::config {
namespace {

// Example: "a, (b, c),,d" gives the groups {a}, {b, c} and {d}. Names are trimmed of white space,
// and empty names between commas are dropped.
std::expected<std::vector<KeyGroup>, std::string> parse_key_groups(std::string_view inner) {
  std::vector<KeyGroup> groups;
  std::string pending;
  // Engaged only between '(' and ')', which is how a comma knows whether it ends a tuple member or
  // a whole group.
  std::optional<std::vector<std::string>> open;  // names of the open group

  auto take_pending = [&]() -> std::string {
    std::string name(base_utils::trim_whitespace(pending));
    pending.clear();
    return name;
  };

  // Only ASCII delimiters matter, and UTF-8 never reuses ASCII bytes inside a
  // multi-byte sequence, so a byte walk equals a character walk here.
  for (char c : inner) {
    switch (c) {
      case '(':
        if (open) return std::unexpected("Nested tuples not supported in by_keys");
        open.emplace();
        pending.clear();
        break;
      // A closing parenthesis stores its last name before the group is closed. A tuple that holds
      // no names, as in "()", adds no group at all.
      case ')': {
        if (!open) return std::unexpected("Unexpected ')' in by_keys");
        if (auto name = take_pending(); !name.empty()) open->push_back(std::move(name));
        if (!open->empty()) groups.push_back(KeyGroup{std::move(*open)});
        open.reset();
        break;
      }
      case ',': {
        auto name = take_pending();
        if (name.empty()) break;
        if (open)
          open->push_back(std::move(name));
        else
          groups.push_back(KeyGroup{{std::move(name)}});
        break;
      }
      default: pending += c;
    }
  }
  // The text after the last delimiter has no comma to end it, so it is handled here.
  if (auto name = take_pending(); !name.empty()) {
    if (open) return std::unexpected("Unclosed '(' in by_keys");
    groups.push_back(KeyGroup{{std::move(name)}});
  }
  return groups;
}

}  // namespace

std::string RedactionStrategy::display() const {
  switch (kind_) {
    case Kind::ByNmers: return "by_nmers";
    case Kind::ByValues: return "by_values";
    case Kind::ByKeys: break;
  }
  std::string out = "by_keys[";
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    if (g) out += ',';
    const auto& keys = groups_[g].keys;
    // Only one-key groups are written bare, so a parsed strategy reads back the same way: {a}, {b,
    // c} gives "by_keys[a,(b,c)]".
    if (keys.size() != 1) out += '(';
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k) out += ',';
      out += keys[k];
    }
    if (keys.size() != 1) out += ')';
  }
  return out + "]";
}

std::string debug_key_groups(const std::vector<KeyGroup>& groups) {
  std::string out = "[";
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g) out += ", ";
    out += "KeyGroup { keys: " + base_utils::debug_value(groups[g].keys) + " }";
  }
  return out + "]";
}

std::string RedactionStrategy::debug() const {
  switch (kind_) {
    case Kind::ByNmers: return "ByNmers";
    case Kind::ByValues: return "ByValues";
    case Kind::ByKeys: break;
  }
  return "ByKeys(" + debug_key_groups(groups_) + ")";
}

std::expected<RedactionStrategy, std::string> parse_redaction_strategy(std::string_view text) {
  const std::string_view t = base_utils::trim_whitespace(text);
  if (base_utils::ascii_iequals(t, "by_nmers")) return RedactionStrategy::by_nmers();
  if (base_utils::ascii_iequals(t, "by_values")) return RedactionStrategy::by_values();
  constexpr std::string_view kPrefix = "by_keys[";
  // by_nmers and by_values are matched in any case, but the by_keys prefix is matched exactly.
  // "by_keys[]" leaves an empty inner text and so gives a strategy with no groups.
  if (t.starts_with(kPrefix) && t.ends_with(']') && t.size() > kPrefix.size()) {
    auto groups = parse_key_groups(t.substr(kPrefix.size(), t.size() - kPrefix.size() - 1));
    if (!groups) return std::unexpected(std::move(groups.error()));
    return RedactionStrategy::by_keys(std::move(*groups));
  }
  return std::unexpected(fmt::format("Invalid redaction strategy: {}", t));
}

}  // namespace dodidod::streaming_core::config
