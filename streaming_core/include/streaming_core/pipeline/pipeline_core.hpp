#pragma once
// The fingerprinting pipeline: one run turns a stream of input blocks into the
// input's SHA-256, its JSON pairs, AE chunk fingerprints mapped to JSON paths,
// OBO decisions, RUVA index files and the redacted content.
//
// A run is a task: its CPU work runs in steps on whichever thread runs the
// task, and its waits on the OBO database and the back end park on the I/O
// loop, holding no thread. The plain forms run it on the calling thread,
// which sleeps while it waits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base_utils/task.hpp"

#include "streaming_core/config/config.hpp"
#include "streaming_core/errors.hpp"
#include "streaming_core/obo/obo_operations.hpp"
#include "streaming_core/pipeline/ae_chunker.hpp"
#include "streaming_core/pipeline/json_pair_store.hpp"
#include "streaming_core/pipeline/json_value_paths.hpp"

namespace dodidod::streaming_core::pipeline {

using Bytes = std::vector<std::uint8_t>;
// An immutable block or body. A processed block that equals its received block
// is the same buffer, so an unchanged body is held once, not twice.
using SharedBytes = std::shared_ptr<const Bytes>;

// Immutable content made of shared blocks in order. The blocks are joined
// into one buffer only when the content is first read whole, so content equal
// to blocks the output holds anyway costs no second copy until someone asks.
// Copies share the blocks and the joined buffer. Empty (false) until set.
class SharedContent {
 public:
  SharedContent() = default;
  explicit SharedContent(std::vector<SharedBytes> blocks);

  explicit operator bool() const { return static_cast<bool>(state_); }
  // The blocks in order; none when unset.
  std::span<const SharedBytes> blocks() const;
  std::size_t size() const;
  // The whole content as one buffer, joined on first use (thread-safe).
  const Bytes& operator*() const;
  const Bytes* operator->() const { return &**this; }

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

enum class DualFingerprintMode { Off, Merged, Separate };

// "Off", "Merged", "Separate".
std::string_view debug_name(DualFingerprintMode mode);
// Exactly "off", "merged" or "separate"; anything else is nothing.
std::optional<DualFingerprintMode> parse_dual_fingerprint_mode(std::string_view text);

// The producer of a run's input. The core pulls one block at a time, never
// again after the end of input or an error, and keeps no reference into the
// source.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // The next block (owned, possibly empty), nothing at the end of input, or an
  // error (the Input kind for a failing source) that ends the run unchanged.
  virtual std::expected<std::optional<Bytes>, StreamingError> next_block() = 0;
  // Whether a pull may wait on something else than the CPU (a caller's
  // iterator): the run then pulls through next_block_async(), which may take
  // the pull where that wait holds no thread of the run's steps.
  virtual bool pull_may_wait() const { return false; }
  virtual base_utils::Task<std::expected<std::optional<Bytes>, StreamingError>> next_block_async();
  // The whole input, when the source gives it as its one block and these
  // bytes stay readable, unchanged, until the source is gone (a body handed
  // over whole): the run may hash them while the block is being made.
  // Empty otherwise.
  virtual std::span<const std::uint8_t> whole_input() const { return {}; }
  // Takes the place of the pull of that one block when the run has what it
  // needs from whole_input(): the block is not made, and the next pull is the
  // end of input. A source that gives whole_input() implements it.
  virtual void skip_whole_input() {}
  // The input's size when known before it is read (a file's), else 0. A
  // hint only: the run sizes its tables by it.
  virtual std::uint64_t size_hint() const { return 0; }
};

// The whole buffer as one block (also when empty), then the end of input,
// again on every later pull. Never fails.
std::unique_ptr<BlockSource> single_block_source(Bytes buffer);

// Every field of a request except its source. Defaults are those of
// `stream_process` for a parameter given as None.
struct PipelineSettings {
  // The run's private copy of the configuration.
  config::ProcessorConfig config;
  // Only exactly "application/json" is JSON input.
  std::string mime_type = "application/octet-stream";
  // "request" or "response"; anything else switches OBO off for the run.
  std::string direction = "request";
  // "DISABLED" means none and switches OBO off.
  std::string api_user = "DISABLED";
  std::string api_id = "DISABLED";
  std::string obo_user;
  std::string obo_api;
  DualFingerprintMode dual_fp_mode = DualFingerprintMode::Off;
  // False: the output's received_blocks is empty, and a text body's blocks
  // as received are let go once the run no longer needs them, instead of
  // being held as long as their processed forms.
  bool keep_received_blocks = true;
};

struct PipelineRequest : PipelineSettings {
  std::unique_ptr<BlockSource> block_source;
  // Asked before each pull and before each later stage: once it answers true
  // the run stops there, writes no index file and fails with kCancelledMessage.
  std::function<bool()> cancelled;
};

// The Input error's message of a run stopped by its caller.
inline constexpr std::string_view kCancelledMessage = "the run was cancelled";

using NmerToEdges = std::unordered_map<std::uint64_t, std::vector<std::string>>;
using EdgeToAuth = std::unordered_map<std::string, nlohmann::json>;

// Owned by the caller; shares nothing with the run or with the caller's input.
struct PipelineOutput {
  Bytes sha256;                             // 32 bytes, over the blocks as received
  std::vector<SharedBytes> input_blocks;    // processed blocks, OBO redactions applied
  std::vector<SharedBytes> received_blocks; // blocks exactly as pulled (if kept)
  std::uint64_t input_bytes = 0;            // sum of received lengths
  JsonPairStore json;                       // kept JSON pairs (JSON input)
  FingerprintMap fingerprints;
  JsonValuePaths json_value_paths;
  obo::OboResult obo;
  std::string index_filename;  // always empty: no CQF index is written
  std::string ruva_filename;   // empty when no file was written
  std::optional<FingerprintMap> raw_fingerprints;  // present exactly for JSON input in a dual mode
  std::string raw_index_filename;  // always empty
  std::string raw_ruva_filename;   // Separate mode only
  NmerToEdges nmer_to_edges;
  EdgeToAuth edge_to_auth;
  SharedContent redacted_content;  // set by every successful run
  std::optional<nlohmann::json> enriched_results;
};

std::expected<PipelineOutput, StreamingError> stream_process_core(PipelineRequest request);
base_utils::Task<std::expected<PipelineOutput, StreamingError>> stream_process_core_async(PipelineRequest request);

// A run over one in-memory buffer delivered as a single block.
std::expected<PipelineOutput, StreamingError> stream_process_bytes(PipelineSettings settings, Bytes buffer,
                                                                   std::function<bool()> cancelled = {});
base_utils::Task<std::expected<PipelineOutput, StreamingError>> stream_process_bytes_async(
    PipelineSettings settings, Bytes buffer, std::function<bool()> cancelled = {});

// One chunk found again in a document.
struct NmerChunk {
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint64_t nmer_hash = 0;
  Bytes chunk_bytes;

  bool operator==(const NmerChunk&) const = default;
};

// Walks the received blocks with a running offset; a block whose processed
// form is the bytes of a fingerprint with a target nmer gives one chunk
// spanning the received block.
std::vector<NmerChunk> locate_nmer_chunks(const PipelineOutput& output,
                                          const std::unordered_set<std::uint64_t>& target_nmers);

// Re-runs a document with OBO, CQF, MORVA lookups and RUVA writing switched
// off in `config` and reports where chunks with the target nmers lie. An
// empty document or target set gives an empty list without a run.
std::expected<std::vector<NmerChunk>, StreamingError> rehash_document_core(
    config::ProcessorConfig config, Bytes doc_bytes, std::string mime_type,
    const std::unordered_set<std::uint64_t>& target_nmers, std::function<bool()> cancelled = {});

// The process-wide OBO processor of callers that find no shared one while
// OBO is on (pipeline runs, the Python decisions): started once and kept.
// One start runs at a time, on a thread of its own, and the callers that
// come meanwhile wait for its outcome, each until its own deadline at most.
// A failed start is tried again only after a back-off (1 s, doubling up to
// 30 s); callers in that time get its error at once. Every such caller thus
// shares one pool, and a database that cannot be reached costs each caller
// no more than its wait.
base_utils::Task<std::expected<obo::OboProcessor, std::string>> fallback_obo_processor_async(
    const config::ProcessorConfig& config, std::chrono::steady_clock::time_point deadline);
// The same for a blocking caller, its deadline the database wait
// (obo::pool_settings_from_environment's acquire timeout).
std::expected<obo::OboProcessor, std::string> fallback_obo_processor(const config::ProcessorConfig& config);
// Forgets the fallback processor, a start's failure and its back-off.
void forget_fallback_obo_processor_for_tests();

}  // namespace dodidod::streaming_core::pipeline
