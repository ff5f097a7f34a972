// The chunker against the literal cut rule on arbitrary bytes and block cuts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../cpp/streaming_core/ae_reference.hpp"
#include "base_utils/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dodidod::base_utils::log::set_max_level(dodidod::base_utils::log::Level::Off);
  if (size < 3) return 0;
  // Header: window (1..16), key bits, seed of the block lengths.
  const std::uint64_t window = 1 + data[0] % 16;
  const std::uint32_t key_bits = data[1] % 65;
  std::uint32_t state = data[2] * 2654435761u + 1;
  const auto input = std::span(data + 3, size - 3);
  std::vector<std::size_t> sizes;
  for (std::size_t total = 0; total < input.size();) {
    state = state * 1103515245u + 12345u;
    const std::size_t len = (state >> 16) % 97;  // empty blocks included
    sizes.push_back(len);
    total += len;
  }
  if (!dodidod::streaming_core::pipeline::testing::chunkers_agree(input, sizes, window, key_bits)) __builtin_trap();
  return 0;
}
