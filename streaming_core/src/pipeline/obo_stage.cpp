/*
 * Runs the on-behalf-of decisions of one pipeline run: per JSON value, per block fed to the main
 * chunker, and for the chunker's final tail. It also keeps the override user and api and the run's
 * combined OboResult. When no shared processor is initialised, runs share one process-wide
 * fallback processor. A single detached thread starts that processor while callers park on the I/O
 * loop, and failed starts back off between 1 and 30 seconds. seal() uses the offsets recorded by
 * block_fed() and per_block() to replace, inside blocks already passed on, the redacted chunks
 * that a call did not rewrite itself.
 */
#include "obo_stage.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base_utils/fork_watch.hpp"
#include "base_utils/io_loop.hpp"
#include "base_utils/log.hpp"
#include "base_utils/made_once.hpp"
#include "base_utils/thread_start.hpp"
#include "base_utils/utf8.hpp"
#include "streaming_core/config/global_state.hpp"

DODIDOD_LOG_MODULE("streaming_core::pipeline_core")

namespace dodidod::streaming_core::pipeline {
namespace {

constexpr std::string_view kTarget = "dodidod::stream_process_core";
constexpr std::string_view kChunker = "AE";
constexpr std::size_t kNmerLogCount = 20;

using config::RedactionStrategy;

// A view over the same bytes, valid only while `bytes` is.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Lists at most the first kNmerLogCount nmers in map order; per_value appends ", ..." when there
// are more.
std::string joined_nmers(const FingerprintMap& map) {
  std::string out;
  std::size_t shown = 0;
  for (const auto& [nmer, bytes] : map) {
    if (shown == kNmerLogCount) break;
    if (shown++) out += ", ";
    out += fmt::format("{}", nmer);
  }
  return out;
}

// The global redaction strategy applies when both the global config and its strategy are set;
// otherwise by_nmers is used.
RedactionStrategy strategy_of(const config::ProcessorConfig& cfg) {
  if (cfg.global && cfg.global->redaction_strategy) return *cfg.global->redaction_strategy;
  return RedactionStrategy::by_nmers();
}

bool holds(const obo::OboResult& result, std::uint64_t nmer) {
  return std::ranges::find(result.redact_nmers, nmer) != result.redact_nmers.end();
}

using Clock = std::chrono::steady_clock;
using Started = std::expected<obo::OboProcessor, std::string>;

constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kLongestBackoff = std::chrono::seconds(30);

// A caller waiting for the start under way. Whatever ends the wait first (the
// start's outcome, the deadline, a cancel) takes `wake` under the lock.
struct StartWaiter {
  // Engaged while the caller still waits; whoever exchanges it out delivers the outcome, so the
  // completion runs at most once.
  std::optional<base_utils::Completion<Started>> wake;
  base_utils::IoLoop* io = nullptr;
  // Zero until the posted add_timer runs on the loop.
  base_utils::IoLoop::TimerId timer = 0;  // loop thread only
};

// State of the single process-wide fallback start. A processor, once set, is returned to every
// later caller. After a failure, callers get the stored error without a new start until retry_at.
struct Fallback final : base_utils::ForkWatcher {
  std::mutex mutex;
  std::optional<obo::OboProcessor> processor;
  bool starting = false;
  std::string error;             // the last failed start's
  Clock::time_point retry_at{};  // no start before
  // Doubles on each failed start, clamped to [1s, 30s]: 1, 2, 4, 8, 16, 30, 30, ...
  Clock::duration backoff{};
  std::vector<std::shared_ptr<StartWaiter>> waiters;

  // Held only around short changes, never across the start.
  void before_fork() override { mutex.lock(); }
  void after_fork_in_parent() override { mutex.unlock(); }
  void after_fork_in_child() override {
    base_utils::renew_after_fork(mutex);
    // The start and its waiters are the parent's: the child starts its own.
    new std::vector<std::shared_ptr<StartWaiter>>(std::move(waiters));
    waiters.clear();
    // With no start under way in the child, its next caller begins one.
    starting = false;
  }

  // Under the lock: the start is over; gives those who waited for it.
  std::vector<std::shared_ptr<StartWaiter>> settle(Started outcome) {
    starting = false;
    if (outcome) {
      processor = std::move(*outcome);
    } else {
      error = std::move(outcome.error());
      // From a zero backoff the first failure gives 0 * 2, clamped up to 1s.
      backoff = std::clamp<Clock::duration>(backoff * 2, kFirstBackoff, kLongestBackoff);
      retry_at = Clock::now() + backoff;
    }
    // Hands the waiters out and leaves the list empty for a later start.
    return std::exchange(waiters, {});
  }

  // Under the lock.
  Started outcome() const {
    // A started processor is returned as a copy and takes precedence over any error kept from an
    // earlier failure.
    if (processor) return *processor;
    return std::unexpected(error);
  }
};

// Never destroyed: its pool lives as long as the process.
Fallback& fallback() {
  // MadeOnce builds the Fallback on the first call only; it is registered for fork hooks right
  // after.
  static constinit base_utils::MadeOnce<Fallback> instance;
  return instance.get([] {
    auto* made = new Fallback;
    base_utils::watch_forks(made);
    return made;
  });
}

// Ends a caller's wait with `outcome`, unless its deadline or its cancel
// ended it first.
void end_wait(const std::shared_ptr<StartWaiter>& waiter, Started outcome) {
  std::optional<base_utils::Completion<Started>> wake;
  {
    std::lock_guard lock(fallback().mutex);
    // Exchanging `wake` under the lock decides which of outcome, deadline or cancel wakes the
    // caller; the completion itself runs after the lock is released.
    wake = std::exchange(waiter->wake, std::nullopt);
  }
  if (wake) (*wake)(std::move(outcome));
}

// The start is over: each caller that waited for it gets its outcome.
void settle_start(Started outcome) {
  Fallback& f = fallback();
  std::vector<std::shared_ptr<StartWaiter>> waiters;
  {
    std::lock_guard lock(f.mutex);
    waiters = f.settle(std::move(outcome));
    // The outcome is rebuilt from the settled state, so on success each waiter receives its own
    // copy of the processor kept in Fallback.
    outcome = f.outcome();
  }
  for (const auto& waiter : waiters) {
    try {
      // The timer is touched only on the loop thread, so its cancellation is posted there.
      waiter->io->post([waiter] { waiter->io->cancel_timer(waiter->timer); });
    } catch (const std::bad_alloc&) {
      // The timer fires in its time and finds the wait over.
    }
    end_wait(waiter, outcome);
  }
}

// The start, on a thread of its own: the callers wait for it on the I/O
// loop, holding no thread.
void run_start(const config::ProcessorConfig& config) {
  obo::OboProcessor started;
  // Kept if initialize throws, so the waiters still get an outcome and the backoff still applies.
  Started outcome = std::unexpected(std::string("OBO processor start did not finish"));
  try {
    if (auto done = obo::initialize(started, config); done) {
      outcome = std::move(started);
    } else {
      outcome = std::unexpected(std::move(done.error()));
    }
  } catch (...) {
    // Ends as a start that did not finish.
  }
  settle_start(std::move(outcome));
}

}  // namespace

base_utils::Task<Started> fallback_obo_processor_async(const config::ProcessorConfig& config,
                                                       Clock::time_point deadline) {
  Fallback& f = fallback();
  // True only for the caller that moves `starting` from false to true; that caller launches the
  // start thread.
  bool start = false;
  {
    std::lock_guard lock(f.mutex);
    if (f.processor) co_return *f.processor;
    // Inside the backoff window with no start running, the last error is returned at once.
    if (!f.starting && Clock::now() < f.retry_at) co_return std::unexpected(f.error);
    if (!f.starting) f.starting = start = true;
  }
  if (start) {
    try {
      // The lambda holds its own copy of `config`, because the detached thread may outlive the
      // caller.
      base_utils::start_thread([config] { run_start(config); }).detach();
    } catch (const std::exception& error) {
      // A thread that cannot be created counts as a failed start, which wakes any waiters and sets
      // the backoff.
      settle_start(std::unexpected(fmt::format("cannot start the OBO processor: {}", error.what())));
    }
  }
  // A caller already cancelled does not wait; a start it launched goes on for later callers.
  if (const auto* context = base_utils::current_task_context(); context != nullptr && context->cancel->cancelled())
    co_return std::unexpected(std::string("cancelled"));
  auto loop = base_utils::IoLoop::get();
  if (!loop) co_return std::unexpected(std::move(loop.error()));
  base_utils::IoLoop* io = *loop;
  auto waiter = std::make_shared<StartWaiter>();
  waiter->io = io;
  // A named awaiter: g++ 12 destroys a closure made inside a co_await
  // expression twice.
  auto waiting = base_utils::wait_for<Started>([&](base_utils::Completion<Started> done) {
    std::optional<Started> over;
    {
      std::lock_guard lock(f.mutex);
      // Over already: a failed start to its thread, or since this caller looked.
      if (!f.starting) {
        over = f.outcome();
      } else {
        waiter->wake.emplace(done);
        f.waiters.push_back(waiter);
      }
    }
    if (over) return done(std::move(*over));
    // A cancel ends this caller's wait only; the start and the other waiters go on.
    done.on_cancel([waiter] { end_wait(waiter, std::unexpected(std::string("cancelled"))); });
    // The deadline timer is armed on the loop thread. Whichever of the timer, the cancel and
    // settle_start reaches end_wait first decides the outcome.
    io->post([io, waiter, deadline] {
      try {
        waiter->timer = io->add_timer(deadline, [waiter] {
          end_wait(waiter, std::unexpected(std::string("the OBO processor start did not finish within the database wait")));
        });
      } catch (const std::bad_alloc&) {
        end_wait(waiter, std::unexpected(std::string("out of memory")));
      }
    });
  });
  co_return co_await waiting;
}

Started fallback_obo_processor(const config::ProcessorConfig& config) {
  // The wait is bounded by the pool's acquire timeout from the environment.
  const auto deadline = Clock::now() + obo::pool_settings_from_environment().acquire_timeout;
  return obo::run_with_probe(fallback_obo_processor_async(config, deadline));
}

// Clears the processor, error and backoff but leaves `starting` and the waiters, so a start under
// way still settles.
void forget_fallback_obo_processor_for_tests() {
  Fallback& f = fallback();
  std::lock_guard lock(f.mutex);
  f.processor.reset();
  f.error.clear();
  f.retry_at = {};
  f.backoff = {};
}

// Keeps references to the request and config, which must outlive the stage; the current user and
// api start from the request's OBO fields.
OboStage::OboStage(const PipelineRequest& request, const config::ProcessorConfig& config)
    : req_(request), cfg_(config), current_obo_user_(request.obo_user), current_obo_api_(request.obo_api) {}

// A failed lookup and an empty result both leave processor_ as constructed; only an available
// shared processor is copied in.
void OboStage::choose_processor() {
  auto shared = config::get_global_obo_processor();
  if (!shared) {
    DLOG_DEBUG(kTarget, "Failed to get global OBO processor: {}, using disabled instance", shared.error());
  } else if (*shared) {
    DLOG_DEBUG(kTarget, "Using global OBO processor");
    processor_ = std::move(**shared);
  } else {
    DLOG_DEBUG(kTarget, "Global OBO processor not available, using disabled instance");
  }
}

void OboStage::start() {
  std::expected<void, std::string> started;
  // With OBO on and no initialised processor, the fallback is used. Otherwise processor_ goes
  // through obo::initialize, and the default `started` counts as success.
  if (!processor_.initialized() && cfg_.obo.enable_obo == true) {
    // Without a shared processor a run would open a pool of its own; the
    // runs share one fallback processor instead, so connections stay bounded.
    auto fallback = fallback_obo_processor(cfg_);
    if (fallback) {
      processor_ = std::move(*fallback);
    } else {
      started = std::unexpected(std::move(fallback.error()));
    }
  } else {
    started = obo::initialize(processor_, cfg_);
  }
  // OBO stays on: the run's calls find no usable processor, which they treat
  // as a database failure, so the graph filter still decides.
  if (!started)
    DLOG_WARN(kTarget, "Failed to initialize OBO processor: {}. OBO decisions of this pipeline go on without the "
              "database.", started.error());
  DLOG_DEBUG(kTarget, "Initial OBO values: api_user={}, api_id={}, obo_user={}, obo_api={}", req_.api_user,
             req_.api_id, current_obo_user_, current_obo_api_);
}

// Request calls pass only the API user and id. Response calls also pass the current override user
// and api, which earlier calls may have changed.
base_utils::Task<obo::OboOutcome> OboStage::call(std::span<const std::uint8_t> chunk, FingerprintMap chunk_map,
                                                  bool mark_original) {
  if (is_request()) {
    auto deciding = obo::request_obo_async(chunk, std::move(chunk_map), req_.mime_type, req_.api_user, req_.api_id,
                                           processor_, cfg_, mark_original);
    co_return co_await deciding;
  }
  auto deciding = obo::response_obo_async(chunk, std::move(chunk_map), req_.mime_type, req_.api_user, req_.api_id,
                                          current_obo_user_, current_obo_api_, processor_, cfg_, mark_original);
  co_return co_await deciding;
}

base_utils::Task<std::optional<std::string>> OboStage::per_value(std::string_view path, std::string_view text,
                                                                 FingerprintMap value_chunks) {
  DLOG_DEBUG(kTarget, "JSON value nmer values ({} values): [{}{}]", value_chunks.size(), joined_nmers(value_chunks),
             value_chunks.size() > kNmerLogCount ? ", ..." : "");
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto deciding = call(bytes, std::move(value_chunks), false);
  obo::OboOutcome outcome = co_await deciding;
  DLOG_DEBUG(kTarget, "{} JSON processing: original size: {} bytes, processed size: {} bytes", service(),
             text.size(), outcome.chunk.size());
  std::optional<std::string> stored;
  // Output bytes equal to the input mean no redaction, and nothing is stored.
  if (as_text(outcome.chunk) != text) {
    const RedactionStrategy used = strategy_of(cfg_);
    // by_nmers keeps the call's output, decoded as lossy UTF-8; any other strategy stores one
    // marker sized to the original text.
    stored = used.kind() == RedactionStrategy::Kind::ByNmers ? base_utils::utf8_lossy(as_text(outcome.chunk))
                                                             : obo::redaction_marker_text(text.size());
    DLOG_DEBUG(kTarget, "Stored redacted value for path '{}' ({} bytes) [strategy={}]", path, stored->size(),
               used.debug());
  }
  // The override is applied before accumulate so the run result records the updated user and api.
  apply_override(outcome.result, CallPoint::PerItem);
  accumulate(outcome.result);
  co_return std::move(stored);
}

// Offsets are cumulative: blocks of 100 and 50 bytes start at 0 and 100, leaving fed_bytes_ at
// 150.
void OboStage::block_fed(const SharedBytes& processed) {
  fed_.push_back({fed_bytes_, processed->size(), processed});
  fed_bytes_ += processed->size();
}

// Needs block_fed() for this block first, with input_blocks.back() being that block.
base_utils::Task<bool> OboStage::per_block(std::vector<SharedBytes>& input_blocks,
                                           const std::vector<std::uint64_t>& order, FingerprintMap block_chunks) {
  DLOG_DEBUG(kTarget, "Processing OBO for block {} with {} nmers (direction: {})", fed_.size(), block_chunks.size(),
             req_.direction);
  // The settled chunks follow each other from where the pending one began.
  struct Settled {
    std::uint64_t nmer;
    std::uint64_t start;
    std::vector<std::uint8_t> bytes;
  };
  // Offset in the stream where the block being decided starts.
  const std::uint64_t block_start = fed_.back().start;
  std::vector<Settled> earlier;  // chunks that began before this block
  // Walks the settled chunks in order, advancing pending_start_. Those that began before this
  // block are copied out, since the call rewrites only this block. With block_start 100,
  // pending_start_ 90 and a 30-byte chunk, the chunk is kept at 90 and pending_start_ becomes 120.
  for (const std::uint64_t nmer : order) {
    const ChunkView bytes = block_chunks.at(nmer);
    if (pending_start_ < block_start) earlier.push_back({nmer, pending_start_, bytes.to_bytes()});
    pending_start_ += bytes.size();
  }

  const Bytes& processed = *fed_.back().bytes;
  auto deciding = call(processed, std::move(block_chunks), false);
  obo::OboOutcome outcome = co_await deciding;
  // Only the last block is replaced with the call's output; earlier blocks are handled by seal
  // below.
  if (outcome.chunk != processed) {
    DLOG_DEBUG(kTarget, "Content was redacted, replacing original chunk with redacted version");
    input_blocks.back() = std::make_shared<const Bytes>(std::move(outcome.chunk));
  } else {
    DLOG_DEBUG(kTarget, "No redaction occurred, keeping original chunk");
  }
  for (const Settled& chunk : earlier)
    if (holds(outcome.result, chunk.nmer)) seal(input_blocks, chunk.start, chunk.bytes);
  apply_override(outcome.result, CallPoint::PerItem);
  accumulate(outcome.result);

  // Blocks wholly before the pending chunk are never looked at again.
  for (FedBlock& block : fed_) {
    // Chunks settled later all start at or after pending_start_, so seal never reaches a block
    // released here.
    if (block.start + block.size > pending_start_) break;
    block.bytes.reset();
  }
  co_return true;
}

// Tail bytes are copied before the map is moved into the call. The call gets an empty chunk with
// mark_original set.
base_utils::Task<bool> OboStage::final_chunk(std::vector<SharedBytes>& input_blocks, FingerprintMap final_chunks) {
  DLOG_DEBUG(kTarget, "Processing OBO for {} finalization with {} chunks", kChunker, final_chunks.size());
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> tail;
  for (const auto& [nmer, bytes] : final_chunks) tail.emplace_back(nmer, bytes.to_bytes());
  auto deciding = call({}, std::move(final_chunks), true);
  obo::OboOutcome outcome = co_await deciding;
  DLOG_DEBUG(kTarget, "{} finalization: processed_chunk_final size: {} bytes", service(), outcome.chunk.size());
  // The tail is never rewritten by the call: where it stays redacted, its
  // bytes are sealed in the blocks it came from.
  for (const auto& [nmer, bytes] : tail)
    if (holds(outcome.result, nmer)) seal(input_blocks, pending_start_, bytes);
  // The final result updates the override only; it is not accumulated into the run's OboResult.
  apply_override(outcome.result, CallPoint::Final);
  co_return true;
}

base_utils::Task<bool> OboStage::original_call_check() {
  DLOG_DEBUG(kTarget, "No finalization results for {} processor for direction {}", kChunker, req_.direction);
  auto checking = obo::check_and_terminate_original_call_async(processor_, req_.direction, req_.api_user,
                                                               req_.api_id, current_obo_api_);
  co_return co_await checking;
}

// For each fed block overlapping [start, end), [lo, hi) is the overlap in block coordinates. With
// start 90, a 30-byte chunk and a block at 100 of size 50, lo is 0 and hi is 20, compared against
// chunk bytes 10..30. Where the part is found, it is cut out and one marker of the whole chunk's
// size goes into the first block sealed; later blocks just lose their part. Where it cannot be
// located, the whole block becomes a marker of the block's size.
void OboStage::seal(std::vector<SharedBytes>& input_blocks, std::uint64_t start, std::span<const std::uint8_t> chunk) {
  const std::uint64_t end = start + chunk.size();
  bool placed = false;
  for (std::size_t j = 0; j < fed_.size() && j < input_blocks.size(); ++j) {
    const FedBlock& block = fed_[j];
    if (block.start + block.size <= start || block.start >= end || block.size == 0) continue;
    const std::uint64_t lo = std::max(start, block.start) - block.start;
    const std::uint64_t hi = std::min(end, block.start + block.size) - block.start;
    const Bytes& entry = *input_blocks[j];
    // Where the part still lies unchanged in the entry, if anywhere: at the
    // block's end, at its start, or (for an entry as fed) where it was fed.
    std::optional<std::uint64_t> at;
    if (block.bytes) {
      const std::span<const std::uint8_t> part(block.bytes->data() + lo, hi - lo);
      const std::span<const std::uint8_t> expected = chunk.subspan(block.start + lo - start, hi - lo);
      const bool fed_as_chunked = std::ranges::equal(part, expected);
      auto holds_at = [&](std::uint64_t offset) {
        return offset + part.size() <= entry.size() &&
               std::equal(part.begin(), part.end(), entry.begin() + static_cast<std::ptrdiff_t>(offset));
      };
      if (fed_as_chunked) {
        // The entry is still the fed block itself, so the part sits where it was fed.
        if (input_blocks[j] == block.bytes) {
          at = lo;
        } else if (hi == block.size && entry.size() >= part.size() && holds_at(entry.size() - part.size())) {
          at = entry.size() - part.size();
        } else if (lo == 0 && holds_at(0)) {
          at = 0;
        }
      }
    }
    Bytes sealed;
    if (!at) {
      sealed = obo::redaction_marker(block.size);
    } else {
      const auto cut = entry.begin() + static_cast<std::ptrdiff_t>(*at);
      sealed.assign(entry.begin(), cut);
      if (!placed) {
        const Bytes marker = obo::redaction_marker(chunk.size());
        sealed.insert(sealed.end(), marker.begin(), marker.end());
        placed = true;
      }
      sealed.insert(sealed.end(), cut + static_cast<std::ptrdiff_t>(hi - lo), entry.end());
    }
    input_blocks[j] = std::make_shared<const Bytes>(std::move(sealed));
  }
}

void OboStage::apply_override(const obo::OboResult& result, CallPoint point) {
  if (override_found_) return;
  // Only the first override counts. An empty user, or the request's own user and api pair, is not
  // an override, in both directions.
  if (result.user_name.empty() || (result.user_name == req_.api_user && result.api_id == req_.api_id)) return;
  const bool final = point == CallPoint::Final;
  if (is_request()) {
    DLOG_DEBUG(kTarget, "Found OBO override{}: ({}, {}) -> ({}, {})", final ? " in finalization" : "", req_.api_user,
               req_.api_id, result.user_name, result.api_id);
  } else {
    DLOG_DEBUG(kTarget, "Found OBO override in response{}: ({}, {}) -> ({}, {})", final ? " finalization" : "",
               current_obo_user_, current_obo_api_, result.user_name, result.api_id);
  }
  current_obo_user_ = result.user_name;
  current_obo_api_ = result.api_id;
  override_found_ = true;
}

void OboStage::accumulate(const obo::OboResult& result) {
  obo_.user_name = current_obo_user_;
  obo_.api_id = current_obo_api_;
  // Nmer lists are replaced, not merged, so the last non-empty list is kept.
  if (!result.redact_nmers.empty()) obo_.redact_nmers = result.redact_nmers;
}

}  // namespace dodidod::streaming_core::pipeline
