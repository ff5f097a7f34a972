#pragma once
// Incremental SHA-256 of a whole input fed block by block. Copies of a
// processor share one state behind a poisoning lock; it is finalised once.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "streaming_core/config/config.hpp"
#include "streaming_core/errors.hpp"

namespace dodidod::streaming_core::pipeline {

using streaming_core::ProcessorError;

class Sha256Processor {
 public:
  // From the sha256 section's `include_chunk_size` (false when unset).
  explicit Sha256Processor(std::optional<bool> include_chunk_size = std::nullopt);
  static Sha256Processor from_config(const config::Sha256Config& c) { return Sha256Processor(c.include_chunk_size); }

  std::expected<void, ProcessorError> process_chunk(std::span<const std::uint8_t> bytes);
  std::expected<void, ProcessorError> process_chunk(std::string_view bytes) {
    return process_chunk(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // For a caller that hashes a block elsewhere than where it takes it in:
  // log_chunk() writes, where the block is taken, the lines process_chunk()
  // writes for a block of that size that hashes without fault, and
  // process_chunk_quiet() hashes it later with only its failures logged.
  void log_chunk(std::size_t size) const;
  std::expected<void, ProcessorError> process_chunk_quiet(std::span<const std::uint8_t> bytes);

  // The 32-byte digest; a second call fails with AlreadyFinalized.
  std::expected<std::vector<std::uint8_t>, ProcessorError> finalize();

  bool include_chunk_size() const { return include_chunk_size_; }

  // Test hook: behave as if a holder of the lock had failed inside it.
  void poison_for_test();

 private:
  std::expected<void, ProcessorError> update(std::span<const std::uint8_t> bytes);

  struct Shared;
  std::shared_ptr<Shared> state_;
  bool include_chunk_size_;
};

}  // namespace dodidod::streaming_core::pipeline
