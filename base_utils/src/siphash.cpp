/*
 * Computes the keyed 64-bit SipHash-1-3 of a byte stream. write() takes bytes in any split,
 * compresses each full little-endian 8-byte word with one round, and keeps up to 7 leftover bytes
 * in tail_ and ntail_. finish() works on a copy, so it leaves the hasher unchanged and can be
 * called again. siphash13() is the one-shot form.
 */
#include "base_utils/siphash.hpp"

#include <bit>
#include <cstring>

namespace dodidod::base_utils {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  // The byte swap makes the word little-endian, so both byte orders give the same hash.
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += size;
  State s{v0_, v1_, v2_, v3_};
  // Complete a pending word first.
  while (ntail_ != 0 && size != 0) {
    // For example, with ntail_ at 5 the next byte lands in bits 40..47.
    tail_ |= std::uint64_t(*p++) << (8 * ntail_);
    --size;
    if (++ntail_ == 8) {
      s.compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; size >= 8; size -= 8, p += 8) s.compress(load_le64(p));
  // At most 7 bytes remain here, and ntail_ was 0 whenever any do, so the tail never overflows.
  for (std::size_t i = 0; i < size; ++i) tail_ |= std::uint64_t(p[i]) << (8 * ntail_++);
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

std::uint64_t SipHasher13::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // Only the length's low byte counts: 300 bytes puts 0x2C in bits 56..63.
  s.compress(tail_ | (length_ & 0xFF) << 56);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

}  // namespace dodidod::base_utils
