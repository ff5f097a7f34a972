/*
 * Formats strings, doubles and durations as debug text. debug_str quotes and escapes a string byte
 * by byte. debug_float names the special values and uses a trimmed scientific form for very small
 * or very large magnitudes. debug_duration writes a nanosecond count in the largest unit that
 * fits, dropping trailing zeros.
 */
#include "base_utils/debug_fmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace dodidod::base_utils {

std::string debug_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls (U+0080 to U+009F: 0xC2 then 0x80 to 0x9F) are escaped as C0 ones are.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const double magnitude = std::fabs(value);
  // Zero is kept out of scientific form, so 0.0 reaches the fixed branch and prints 0.0.
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string s(buf, end);
    // to_chars writes 1.5e-05 / 1e+16; the notation is 1.5e-5 / 1e16.
    auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = exponent[0] == '-';
    // Trims the sign and leading zeros: "-05" gives "5", so 1.5e-05 becomes 1.5e-5.
    std::size_t digits = exponent.find_first_not_of("+-0");
    std::string expdigits = digits == std::string::npos ? "0" : exponent.substr(digits);
    return mantissa + "e" + (negative ? "-" : "") + expdigits;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string s(buf, end);
  // Fixed output of a whole number has no point: 3.0 gives "3", written as "3.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_duration(std::chrono::nanoseconds value) {
  // Negative durations print as 0ns.
  const std::uint64_t ns = static_cast<std::uint64_t>(value.count() < 0 ? 0 : value.count());
  std::uint64_t integral;
  std::uint64_t fraction;
  int frac_digits;
  const char* unit;
  if (ns >= 1'000'000'000ULL) {
    integral = ns / 1'000'000'000ULL;
    fraction = ns % 1'000'000'000ULL;
    frac_digits = 9;
    unit = "s";
  } else if (ns >= 1'000'000ULL) {
    integral = ns / 1'000'000ULL;
    fraction = ns % 1'000'000ULL;
    frac_digits = 6;
    unit = "ms";
  } else if (ns >= 1'000ULL) {
    integral = ns / 1'000ULL;
    fraction = ns % 1'000ULL;
    frac_digits = 3;
    unit = "µs";
  } else {
    return fmt::format("{}ns", ns);
  }
  std::string out = fmt::format("{}", integral);
  if (fraction != 0) {
    // The fraction is zero-padded to the unit's width, then its trailing zeros are dropped:
    // 1'000'050'000 ns gives 50000, padded "000050000", trimmed "00005", so "1.00005s".
    std::string digits = fmt::format("{:0{}}", fraction, frac_digits);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + unit;
}

}  // namespace dodidod::base_utils
