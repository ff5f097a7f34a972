// The JSON scanner on arbitrary bytes cut into blocks: it must never crash,
// nor fail except at the bound on its kept paths; extracting from each
// block's stored entries must match extracting from the full copy of the kept
// pairs, and a scanner left to keep texts in the blocks it is handed (each
// dropped by the caller at once) must keep the same pairs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base_utils/log.hpp"
#include "streaming_core/pipeline/json_extract.hpp"
#include "streaming_core/pipeline/json_processor.hpp"

using namespace dodidod::streaming_core::pipeline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dodidod::base_utils::log::set_max_level(dodidod::base_utils::log::Level::Off);
  if (size < 2) return 0;
  // The first byte picks the block length, the second the minimum length.
  const std::size_t block = 1 + data[0] % 64;
  const std::uint64_t min_length = data[1] % 8;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  JsonProcessor processor(std::nullopt, min_length);
  JsonProcessor holding(std::nullopt, min_length);
  SeenHashes seen_full, seen_delta, seen_held;
  for (std::size_t off = 0; off < input.size(); off += block) {
    auto result = processor.process_chunk(input.substr(off, block));
    // Deep nesting may pass the bound on the kept paths: the one failure allowed.
    if (!result && result.error().kind() == JsonIoError::Kind::PathLimit) return 0;
    if (!result) __builtin_trap();
    auto full = extract_json_string_values(processor.values(*result), min_length, seen_full);
    auto delta = extract_json_value_strings(result->changed, min_length, seen_delta);
    if (full != delta) __builtin_trap();

    auto owned = std::make_shared<const std::string>(input.substr(off, block));
    auto held = holding.process_chunk_entries(
        std::span(reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size()), owned);
    owned.reset();
    if (!held || extract_json_value_strings(*held, min_length, seen_held) != delta) __builtin_trap();
  }
  if (holding.collected() != processor.collected()) __builtin_trap();
  auto values = std::move(processor).finalize();
  if (values.size() > 1) __builtin_trap();
  return 0;
}
