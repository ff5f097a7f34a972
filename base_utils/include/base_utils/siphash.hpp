#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds), 64-bit
// output. With both keys zero it is the hash the JSON extraction's seen-set
// uses; fingerprints of other systems depend on its exact value.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dodidod::base_utils {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(const void* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  // The hash of everything written so far; the hasher stays usable.
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian
  std::size_t ntail_ = 0;     // number of pending bytes (0..7)
  std::uint64_t length_ = 0;  // total bytes written
};

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace dodidod::base_utils
