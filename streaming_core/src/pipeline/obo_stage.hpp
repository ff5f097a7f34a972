#pragma once
// The pipeline's on-behalf-of stage: the processor a run uses, its per-value,
// per-block and final-chunk calls, the override rule and the run's OboResult.
// Chunks that a call keeps redacted but that lie outside the block it
// rewrote are sealed here too, so no redacted chunk comes back in clear.
// Each call is a task whose database and graph waits park on the I/O loop;
// the run awaits it at once (it reads the run's state until it ends).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base_utils/task.hpp"
#include "streaming_core/config/config.hpp"
#include "streaming_core/obo/obo_operations.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"

namespace dodidod::streaming_core::pipeline {

class OboStage {
 public:
  OboStage(const PipelineRequest& request, const config::ProcessorConfig& config);

  // Chooses the run's processor (the shared one, else a disabled instance).
  void choose_processor();
  // Starts the processor for a run with OBO on. When it cannot (logged), OBO
  // stays on without a database: the graph filter alone decides.
  void start();
  // Lets go of the run's processor copy; the run's last step.
  void release() { obo::release(processor_); }

  // Per-value call for one JSON string value as it was chunked: the text to
  // write in its place when it is redacted (by_nmers: the text with its
  // denied chunks replaced by markers; otherwise one marker), else nothing.
  base_utils::Task<std::optional<std::string>> per_value(std::string_view path, std::string_view text,
                                                        FingerprintMap value_chunks);

  // A non-JSON block as it goes to the main chunker (before it is chunked).
  void block_fed(const SharedBytes& processed);
  // Per-block call for the last fed block; `order` holds the nmers of
  // `block_chunks` as the chunker settled them.
  base_utils::Task<bool> per_block(std::vector<SharedBytes>& input_blocks, const std::vector<std::uint64_t>& order,
                                   FingerprintMap block_chunks);
  // Final-chunk call for the main chunker's tail.
  base_utils::Task<bool> final_chunk(std::vector<SharedBytes>& input_blocks, FingerprintMap final_chunks);
  // The original-call check of a run whose chunker left no final chunk.
  base_utils::Task<bool> original_call_check();

  const std::string& current_user() const { return current_obo_user_; }
  const std::string& current_api() const { return current_obo_api_; }
  obo::OboResult take_result() { return std::move(obo_); }

 private:
  enum class CallPoint { PerItem, Final };
  // Where a block fed to the main chunker starts in the processed stream, and
  // its bytes as fed while a chunk not yet settled may still reach into it.
  struct FedBlock {
    std::uint64_t start;
    std::uint64_t size;
    SharedBytes bytes;
  };

  bool is_request() const { return req_.direction == "request"; }
  std::string_view service() const { return is_request() ? "request_obo" : "response_obo"; }
  base_utils::Task<obo::OboOutcome> call(std::span<const std::uint8_t> chunk, FingerprintMap chunk_map,
                                         bool mark_original);
  void apply_override(const obo::OboResult& result, CallPoint point);
  void accumulate(const obo::OboResult& result);
  // Replaces the chunk of `size` bytes at `start` of the processed stream
  // wherever it is still in clear in `input_blocks`.
  void seal(std::vector<SharedBytes>& input_blocks, std::uint64_t start, std::span<const std::uint8_t> chunk);

  const PipelineRequest& req_;
  const config::ProcessorConfig& cfg_;
  obo::OboProcessor processor_;
  bool override_found_ = false;
  std::string current_obo_user_;
  std::string current_obo_api_;
  obo::OboResult obo_;
  std::vector<FedBlock> fed_;
  std::uint64_t fed_bytes_ = 0;
  std::uint64_t pending_start_ = 0;  // where the chunk not yet settled begins
};

}  // namespace dodidod::streaming_core::pipeline
