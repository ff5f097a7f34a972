// A run chunked on helper threads against the same run on its own thread, on
// arbitrary bytes, block cuts and chunker settings, as text and as JSON: the
// same chunks in the same order, pairs, paths and processed blocks. A text
// body that is UTF-8 as a whole reads as the body given whole, whatever its
// blocks: the same processed text and chunks in the same order. A JSON body
// given whole gives what it gives serially.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base_utils/env.hpp"
#include "base_utils/helper_threads.hpp"
#include "base_utils/log.hpp"
#include "dodidod_types/runtime.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"

namespace {

using namespace dodidod::streaming_core;
using namespace dodidod::streaming_core::pipeline;

class Blocks final : public BlockSource {
 public:
  explicit Blocks(std::vector<Bytes> blocks) : blocks_(std::move(blocks)) {}
  std::expected<std::optional<Bytes>, StreamingError> next_block() override {
    if (next_ == blocks_.size()) return std::optional<Bytes>{};
    return std::optional<Bytes>(blocks_[next_++]);
  }

 private:
  std::vector<Bytes> blocks_;
  std::size_t next_ = 0;
};

// The body in one block, given whole as bytes are: a JSON body's values
// are then chunked in slices side by side.
class Whole final : public BlockSource {
 public:
  explicit Whole(Bytes body) : body_(std::move(body)) {}
  std::expected<std::optional<Bytes>, StreamingError> next_block() override {
    if (done_) return std::optional<Bytes>{};
    done_ = true;
    return std::optional<Bytes>(body_);
  }
  std::span<const std::uint8_t> whole_input() const override { return body_; }
  void skip_whole_input() override { done_ = true; }

 private:
  Bytes body_;
  bool done_ = false;
};

struct Seen {
  bool ok = false;
  std::string error;
  std::vector<std::pair<std::uint64_t, Bytes>> chunks;
  std::vector<Bytes> processed;
  std::string pairs;
  std::vector<std::pair<std::uint64_t, std::string>> paths;

  bool operator==(const Seen&) const = default;
};

Seen run(std::unique_ptr<BlockSource> source, bool json, std::uint64_t window, std::uint32_t bits, const char* from) {
  ::setenv("DODIDOD_PARALLEL_FROM", from, 1);
  PipelineRequest request;
  request.config = config::default_processor_config();
  request.config.ruva.enabled = false;
  request.config.cqf.enable_morva = false;
  request.config.chunker.ae_window = window;
  request.config.chunker.key_bits = bits;
  request.mime_type = json ? "application/json" : "text/plain";
  request.block_source = std::move(source);
  Seen seen;
  auto out = stream_process_core(std::move(request));
  if (!out) {
    seen.error = out.error().display();
    return seen;
  }
  seen.ok = true;
  for (const auto& [nmer, bytes] : out->fingerprints) seen.chunks.emplace_back(nmer, bytes.to_bytes());
  for (const auto& block : out->input_blocks) seen.processed.push_back(*block);
  seen.pairs = out->json.to_json().dump();
  for (const auto& [nmer, path] : out->json_value_paths) seen.paths.emplace_back(nmer, std::string(path));
  return seen;
}

Seen run(const std::vector<Bytes>& blocks, bool json, std::uint64_t window, std::uint32_t bits, const char* from) {
  return run(std::make_unique<Blocks>(blocks), json, window, bits, from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static dodidod::dodidod_types::Runtime pool("helpers", {3, 0});
  dodidod::base_utils::install_helper_threads(&pool);
  dodidod::base_utils::log::set_max_level(dodidod::base_utils::log::Level::Off);
  if (size < 4) return 0;
  // Header: JSON or text, window (1..16), key bits, seed of the block lengths.
  const bool json = data[0] & 1;
  const std::uint64_t window = 1 + data[1] % 16;
  const std::uint32_t bits = 1 + data[2] % 64;
  std::uint32_t state = data[3] * 2654435761u + 1;
  const auto input = std::span(data + 4, size - 4);
  std::vector<Bytes> blocks;
  for (std::size_t at = 0; at < input.size();) {
    state = state * 1103515245u + 12345u;
    const std::size_t len = std::min<std::size_t>((state >> 16) % 300, input.size() - at);  // empty blocks included
    blocks.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(at),
                        input.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  const Seen serial = run(blocks, json, window, bits, "18446744073709551615");
  // Stretches of 256 bytes from the first byte on, and after a serial start.
  if (!(serial == run(blocks, json, window, bits, "0"))) __builtin_trap();
  if (!(serial == run(blocks, json, window, bits, "300"))) __builtin_trap();
  if (json) {
    const Bytes body(input.begin(), input.end());
    const Seen whole = run(std::make_unique<Whole>(body), json, window, bits, "18446744073709551615");
    if (!(whole == run(std::make_unique<Whole>(body), json, window, bits, "0"))) __builtin_trap();
  }
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  if (!json && dodidod::base_utils::is_valid_utf8(text)) {
    const Seen whole = run({Bytes(input.begin(), input.end())}, json, window, bits, "18446744073709551615");
    Bytes joined;
    for (const Bytes& block : serial.processed) joined.insert(joined.end(), block.begin(), block.end());
    if (!whole.ok || whole.processed.size() != 1 || joined != whole.processed[0] || serial.chunks != whole.chunks)
      __builtin_trap();
  }
  return 0;
}
