#pragma once
// RFC 3339 time texts as documents carry them: UTC, always the offset
// "+00:00", never the letter Z.

#include <cstdint>
#include <optional>
#include <string>

namespace dodidod::streaming_core::events {

// A point in time as whole seconds since the Unix epoch plus 0..999999999 ns.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  static UtcInstant from_ns(std::int64_t ns);
  bool operator==(const UtcInstant&) const = default;
};

enum class TimeFraction {
  Fewest,        // none, 3, 6 or 9 digits: the fewest that hold the value exactly
  Microseconds,  // exactly six digits, the nanoseconds below them dropped
};

// Nothing when the instant lies outside the years 0001 to 9999.
std::optional<std::string> time_text(UtcInstant instant, TimeFraction fraction);
// A clock reading in nanoseconds is always within those years.
std::string time_text(std::int64_t ns, TimeFraction fraction);

// `start_ns` plus `microseconds`; nothing when the sum leaves the years 0001 to
// 9999 (never overflows).
std::optional<UtcInstant> add_microseconds(std::int64_t start_ns, std::int64_t microseconds);

}  // namespace dodidod::streaming_core::events
