#pragma once
// How redacted content is rebuilt: by the matched nmer sequences, by whole
// values, or by the values of named keys.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dodidod::streaming_core::config {

struct KeyGroup {
  std::vector<std::string> keys;

  bool operator==(const KeyGroup&) const = default;
};

class RedactionStrategy {
 public:
  enum class Kind { ByNmers, ByValues, ByKeys };

  RedactionStrategy() = default;  // ByNmers
  static RedactionStrategy by_nmers() { return RedactionStrategy(Kind::ByNmers, {}); }
  static RedactionStrategy by_values() { return RedactionStrategy(Kind::ByValues, {}); }
  static RedactionStrategy by_keys(std::vector<KeyGroup> groups) {
    return RedactionStrategy(Kind::ByKeys, std::move(groups));
  }

  Kind kind() const { return kind_; }
  // The groups of ByKeys; empty for the other variants.
  const std::vector<KeyGroup>& groups() const { return groups_; }

  // The text form: by_nmers, by_values, by_keys[(a,b),c].
  std::string display() const;
  // ByNmers, ByValues, ByKeys([KeyGroup { keys: ["a", "b"] }]).
  std::string debug() const;

  bool operator==(const RedactionStrategy&) const = default;

 private:
  RedactionStrategy(Kind kind, std::vector<KeyGroup> groups) : kind_(kind), groups_(std::move(groups)) {}
  Kind kind_ = Kind::ByNmers;
  std::vector<KeyGroup> groups_;
};

// [KeyGroup { keys: ["a"] }, ...]
std::string debug_key_groups(const std::vector<KeyGroup>& groups);

std::expected<RedactionStrategy, std::string> parse_redaction_strategy(std::string_view text);

}  // namespace dodidod::streaming_core::config
