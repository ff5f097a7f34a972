/*
 * Turns Unix nanosecond counts into ISO 8601 UTC text ending in "+00:00", limited to years 1
 * through 9999. A count is first split into floored seconds and nanoseconds in [0, 1e9). The
 * seconds are then split into whole days and a time of day, and the days into a proleptic
 * Gregorian date.
 */
#include "streaming_core/events/time_text.hpp"

#include <fmt/format.h>

namespace dodidod::streaming_core::events {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// 0001-01-01T00:00:00 and 9999-12-31T23:59:59 in Unix seconds.
constexpr std::int64_t kMinSeconds = -62'135'596'800;
constexpr std::int64_t kMaxSeconds = 253'402'300'799;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's algorithm).
CivilDate civil_from_days(std::int64_t days) {
  // Shifts the origin to 0000-03-01 so the leap day falls at the end of each computed year; days 0
  // gives 1970-01-01.
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(days - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Rounds toward negative infinity: floor_div(-1, 86400) is -1, where plain division gives 0 and
// would put the second before 1970 on 1970-01-01.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

UtcInstant UtcInstant::from_ns(std::int64_t ns) {
  // Remainder first: multiplying the floored quotient back can overflow.
  std::int64_t seconds = ns / kNsPerSecond;
  std::int64_t rest = ns % kNsPerSecond;
  // ns = -1 gives seconds 0 and rest -1, moved to seconds -1 and rest 999999999, so the
  // nanoseconds stay non-negative.
  if (rest < 0) {
    rest += kNsPerSecond;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(rest)};
}

std::optional<std::string> time_text(UtcInstant instant, TimeFraction fraction) {
  // Nanos must be below one second; an instant built with more is refused along with out-of-range
  // seconds.
  if (instant.seconds < kMinSeconds || instant.seconds > kMaxSeconds || instant.nanos >= kNsPerSecond)
    return std::nullopt;
  const std::int64_t days = floor_div(instant.seconds, kSecondsPerDay);
  const std::int64_t in_day = instant.seconds - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                in_day / 3600, in_day / 60 % 60, in_day % 60);
  const std::uint32_t ns = instant.nanos;
  // Microseconds always gives six digits, truncating. Otherwise the fraction takes the fewest of
  // 0, 3, 6 or 9 digits that is exact: 2000000 ns gives ".002", 1500000 gives ".001500", and 0
  // gives none.
  if (fraction == TimeFraction::Microseconds) {
    out += fmt::format(".{:06}", ns / 1000);
  } else if (ns == 0) {
  } else if (ns % 1'000'000 == 0) {
    out += fmt::format(".{:03}", ns / 1'000'000);
  } else if (ns % 1000 == 0) {
    out += fmt::format(".{:06}", ns / 1000);
  } else {
    out += fmt::format(".{:09}", ns);
  }
  out += "+00:00";
  return out;
}

std::string time_text(std::int64_t ns, TimeFraction fraction) {
  return *time_text(UtcInstant::from_ns(ns), fraction);
}

std::optional<UtcInstant> add_microseconds(std::int64_t start_ns, std::int64_t microseconds) {
  const UtcInstant start = UtcInstant::from_ns(start_ns);
  // Remainder first: multiplying the floored quotient back can overflow.
  std::int64_t carry_seconds = microseconds / 1'000'000;
  std::int64_t rest_micros = microseconds % 1'000'000;
  if (rest_micros < 0) {
    rest_micros += 1'000'000;
    --carry_seconds;
  }
  const std::int64_t rest_ns = rest_micros * 1000;
  // |carry_seconds| < 2^44, so the sums below cannot overflow.
  std::int64_t seconds = start.seconds + carry_seconds;
  std::int64_t nanos = static_cast<std::int64_t>(start.nanos) + rest_ns;
  if (nanos >= kNsPerSecond) {
    nanos -= kNsPerSecond;
    ++seconds;
  }
  // Checked after the carry, so a shift that crosses past 9999 or before year 1 yields no instant.
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  return UtcInstant{seconds, static_cast<std::uint32_t>(nanos)};
}

}  // namespace dodidod::streaming_core::events
