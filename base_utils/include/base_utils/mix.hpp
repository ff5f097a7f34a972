#pragma once
// Keys of the run's hash tables are nmers or SipHash values that callers may
// mask to a few bits; mixed before they pick a slot, every bit counts.

#include <cstdint>

namespace dodidod::base_utils {

inline std::uint64_t mix_bits(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

}  // namespace dodidod::base_utils
