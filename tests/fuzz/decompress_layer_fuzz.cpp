// Arbitrary bytes removed as a compression layer must never crash a decoder or
// let the output pass the limits. The first byte picks the kind and whether
// the whole-payload ratio applies; small limits keep each run short.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "content_typer/decompressor.hpp"

using namespace dodidod::content_typer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<CompressionKind>(data[0] % 4);
  const bool whole_payload = (data[0] & 0x10) != 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  ContentTyperConfig config;
  config.max_output_size = 1 << 20;
  config.max_expansion_ratio = 50.0;
  const std::uint64_t payload = bytes.size() / 2 + 1;
  auto out = decompress_layer(bytes, kind, config, whole_payload ? std::optional(payload) : std::nullopt);
  if (out) {
    const double ratio = bytes.empty() ? 0.0 : static_cast<double>(out->size()) / static_cast<double>(bytes.size());
    const bool over = out->size() > *config.max_output_size || ratio > *config.max_expansion_ratio ||
                      (whole_payload && static_cast<double>(out->size()) / static_cast<double>(payload) > 50.0);
    if (over) {
      std::fprintf(stderr, "decompress_layer_fuzz: %zu bytes passed the limits\n", out->size());
      std::abort();
    }
  }
  return 0;
}
