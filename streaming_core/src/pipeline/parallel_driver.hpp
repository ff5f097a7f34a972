#pragma once
// The parts of a run that work on helper threads: the run's plan, the
// SHA-256 fed on a helper, work handed to one helper in order, and a large
// text body chunked in stretches. Each gives exactly what the run's own
// thread would.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base_utils/byte_arena.hpp"
#include "base_utils/helper_threads.hpp"
#include "base_utils/log.hpp"
#include "streaming_core/config/config.hpp"
#include "streaming_core/pipeline/ae_chunker.hpp"
#include "streaming_core/pipeline/fingerprint_map.hpp"
#include "streaming_core/pipeline/json_extract.hpp"
#include "streaming_core/pipeline/parallel_plan.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"
#include "streaming_core/pipeline/sha256_processor.hpp"
#include "text_reader.hpp"

namespace dodidod::streaming_core::pipeline {

// Bodies from this many bytes on are also chunked on idle helper threads,
// unless DODIDOD_PARALLEL_FROM names another size in bytes. Smaller ones
// would pay more for handing work over than they save.
inline constexpr std::uint64_t kParallelFrom = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxParallelBatch = std::uint64_t{1} << 20;

// DODIDOD_PARALLEL_FROM as it is now, else kParallelFrom (with a warning
// when it is not a number of bytes).
std::uint64_t parallel_from();

// A run's plan, chosen when it is first asked for (a body large enough to
// lend work), from the cores the process may use then: a small body's run
// asks nothing of the system.
class PlanOnDemand {
 public:
  void set_body(const BodyShape& body) { body_ = body; }
  const ParallelPlan& operator()();

 private:
  BodyShape body_;
  std::optional<ParallelPlan> plan_;
};

// Keeps the records made on a thread in a list.
class KeptRecords final : public base_utils::log::RecordRoute {
 public:
  explicit KeptRecords(std::vector<base_utils::log::OwnedRecord>& into) : into_(into) {}
  void take(base_utils::log::OwnedRecord record) override { into_.push_back(std::move(record)); }

 private:
  std::vector<base_utils::log::OwnedRecord>& into_;
};

// Work handed over in order to one helper thread, which does it batch by
// batch in that order; when no helper is idle (or none may be lent) the work
// is done by the caller's thread as it is handed over. Items go over in
// batches of about `batch_bytes` input bytes, so small blocks do not cost a
// wake-up each; with `max_queued` batches waiting, the caller makes room
// (0: never). A batch is done by whichever of the two comes to it first, one
// at a time and in order, so the caller never waits for a batch that the
// helper, its core busy elsewhere, has not started: it waits only for the
// one being done. A failure is kept and thrown by finish().
template <typename Item>
class OrderedStage {
 public:
  using Work = std::function<void(std::span<const Item>)>;

  OrderedStage(Work work, std::uint64_t batch_bytes, std::size_t max_queued, bool may_lend)
      : work_(std::move(work)), batch_bytes_(batch_bytes), max_queued_(max_queued) {
    std::function<void()> loop = [this] { run(); };
    lent_ = may_lend && helper_.lend(loop);
  }
  OrderedStage(const OrderedStage&) = delete;
  OrderedStage& operator=(const OrderedStage&) = delete;
  // Work not yet begun is of no use to a run that did not finish.
  ~OrderedStage() {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
      done_ = true;
    }
    changed_.notify_all();
    helper_.wait_all();
  }

  // Whether a helper was lent for the work (else the caller does it, in add()).
  bool lent() const { return lent_; }

  // Both return whether every item added so far has left the caller's
  // hands (done, or handed over to the helper).
  bool add(std::span<const Item> items, std::uint64_t input_bytes) {
    if (!lent_) {
      work_(items);
      return true;
    }
    pending_.insert(pending_.end(), items.begin(), items.end());
    return added(input_bytes);
  }

  bool add(Item item, std::uint64_t input_bytes) {
    if (!lent_) {
      work_(std::span(&item, 1));
      return true;
    }
    pending_.push_back(std::move(item));
    return added(input_bytes);
  }

  // Returns once every item is done; throws what the work threw.
  void finish() {
    hand_over(true);
    {
      std::unique_lock lock(mutex_);
      while (!queue_.empty() || in_batch_) {
        if (in_batch_) {
          changed_.wait(lock);
        } else {
          do_front(lock);
        }
      }
    }
    helper_.wait_all();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  bool added(std::uint64_t input_bytes) {
    pending_bytes_ += input_bytes;
    if (pending_bytes_ < batch_bytes_) return false;
    hand_over(false);
    return true;
  }

  void hand_over(bool last) {
    {
      std::unique_lock lock(mutex_);
      // A helper slower than the caller would otherwise let the queue, and
      // the run's memory, grow with the body.
      while (max_queued_ != 0 && queue_.size() >= max_queued_) {
        if (in_batch_) {
          changed_.wait(lock);
        } else {
          do_front(lock);
        }
      }
      if (!pending_.empty()) queue_.push_back(std::move(pending_));
      done_ = done_ || last;
      // A batch's list is one a batch done before left, with its room: lists
      // made afresh and let go on another thread would leave holes among
      // the blocks the run keeps, memory the run could not give back.
      pending_ = std::move(spare_);
    }
    pending_.clear();
    pending_bytes_ = 0;
    changed_.notify_all();
  }

  // Does the front batch on this thread; the lock is let go meanwhile.
  void do_front(std::unique_lock<std::mutex>& lock) {
    std::vector<Item> items = std::move(queue_.front());
    queue_.pop_front();
    in_batch_ = true;
    lock.unlock();
    // The rest is of no use once one batch failed.
    if (!failure_) {
      try {
        work_(items);
      } catch (...) {
        failure_ = std::current_exception();
      }
    }
    items.clear();
    lock.lock();
    if (spare_.capacity() < items.capacity()) spare_ = std::move(items);
    items = {};
    in_batch_ = false;
    changed_.notify_all();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return (done_ && queue_.empty()) || (!queue_.empty() && !in_batch_); });
      if (queue_.empty()) return;
      do_front(lock);
    }
  }

  Work work_;
  std::uint64_t batch_bytes_;
  std::size_t max_queued_;
  std::vector<Item> pending_;
  std::uint64_t pending_bytes_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<Item>> queue_;
  std::vector<Item> spare_;  // a done batch's list, emptied, for the next batch
  bool done_ = false;
  bool in_batch_ = false;  // a batch is being done, by the helper or the caller
  bool lent_ = false;
  // Written by whoever does a batch, one at a time (in_batch_, under the
  // lock, orders them); read by finish() once none is being done.
  std::exception_ptr failure_;
  base_utils::TaskGroup helper_{1};
};

// The seen_hash() of each of `values`, worked out in parts by the run and up
// to `helpers` idle helpers side by side (the run doing the parts no helper
// has begun).
std::vector<std::uint64_t> seen_hashes_of(std::span<const ValueCandidate> values, std::size_t helpers);

// The new values of a JSON body given whole, chunked in slices side by side
// by the run and idle helpers: a value's chunks are its text's alone, so
// only their storing (the map, the value paths) keeps the values' order.
// The run takes the slices in order, each once it is chunked; while the one
// it needs is being chunked elsewhere, it chunks the next one no thread has
// begun, and it waits only for a slice a helper has begun.
class ValueSlices {
 public:
  struct Slice {
    std::span<const ValueCandidate> values;
    std::vector<FingerprintMap::Pending> chunks;  // of every value, in order
    std::vector<std::uint32_t> counts;            // the chunks of each value
    // The normal forms the chunks lie in, of values whose stored text is not
    // its own normal form (the others' chunks lie in the store: `shared`).
    std::deque<std::string> texts;
    // The chunker's records, kept to be emitted in the values' order.
    std::vector<base_utils::log::OwnedRecord> records;
    std::exception_ptr failure;
  };
  // A slice holds about this many bytes of values at most, and values of
  // fewer bytes are cut into this many slices at least.
  static constexpr std::size_t kSliceBytes = 32 * 1024;
  static constexpr std::size_t kLeastSlices = 64;

  // `values` stay readable until the slices are gone; `helpers` at most at once.
  ValueSlices(std::span<const ValueCandidate> values, const config::ChunkerConfig& settings, std::size_t helpers);
  ValueSlices(const ValueSlices&) = delete;
  ValueSlices& operator=(const ValueSlices&) = delete;
  // Slices no thread has begun are left undone.
  ~ValueSlices();

  std::size_t size() const { return slices_.size(); }
  // Slice `k`, chunked, its records emitted; throws what its chunking threw.
  Slice& take(std::size_t k);

 private:
  // Chunks the first slice no thread has begun; false when there is none.
  bool chunk_next();
  void chunk(Slice& slice) const;

  config::ChunkerConfig settings_;
  std::vector<Slice> slices_;
  std::unique_ptr<std::atomic<bool>[]> chunked_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable one_chunked_;
  bool waiting_ = false;  // the run waits for a slice (under mutex_)
  // Last, so it is gone first: its destructor waits for lent work.
  base_utils::TaskGroup helpers_;
};

// Feeds the received blocks to the SHA-256 processor, in order. Small inputs
// are hashed on the run's thread; once an input passes kThreadedFrom bytes,
// the rest is hashed on an idle helper thread, when the plan has one for it,
// while the run chunks, the blocks being immutable and kept by the run
// anyway (so the hand-over needs no bound). A block's lines are logged as it
// is handed over, so they keep their place among the run's. A failed feed is
// ignored, as on the run's thread: it shows at finalisation. A large body
// handed over whole is hashed from the start, on a helper, while its one
// block is being made.
class ShaFeeder {
 public:
  static constexpr std::uint64_t kThreadedFrom = 1 << 20;
  static constexpr std::uint64_t kBatchBytes = 1 << 20;
  // How finely a helper counts what it has hashed.
  static constexpr std::size_t kPaceStep = 64 * 1024;

  ShaFeeder(Sha256Processor& sha, PlanOnDemand& plan) : sha_(sha), plan_(plan) {}
  ShaFeeder(const ShaFeeder&) = delete;
  ShaFeeder& operator=(const ShaFeeder&) = delete;

  // `whole`: the input's one block to come, readable until the run ends.
  void start_whole(std::span<const std::uint8_t> whole);
  // The input's size, when told ahead (a file's): one of kThreadedFrom
  // bytes or more is hashed on a helper from its first block.
  void expect(std::uint64_t size) { expected_ = size; }
  // The body handed over whole, taken by the run without a block made of it.
  void feed_whole(std::span<const std::uint8_t> whole);
  void feed(SharedBytes block);
  // Returns once every block fed so far is hashed.
  void wait();

  // How far the rest of a run has come, for keeps_pace(): it has taken the
  // chunks of the input up to offset `taken`; when `to` is not 0, what is
  // left up to offset `to` would take it at least `chunk_ns_per_byte` a byte
  // to chunk alone (offsets count bytes as received), and then `after_ns`
  // before it waits for the digest.
  struct Progress {
    std::uint64_t taken = 0;
    std::uint64_t to = 0;
    double chunk_ns_per_byte = 0;
    double after_ns = 0;
  };
  // Whether the hashing keeps pace with the rest of the run: it is hashed on
  // the run's thread; or, the run's own pace and the hashing's being known,
  // the run chunking alone would get through `to`, and through what follows
  // the chunking, after the hashing does;
  // else the hashing's helper has at most one batch to go before it reaches
  // `taken` or runs out of what it was given. Behind, the hashing is what
  // the run ends with, and a thread more at work would end nothing sooner
  // and would only take its share of a core from it.
  bool keeps_pace(const Progress& run) const;

 private:
  // Hashes `bytes` on a helper, counting them as hashed as it goes.
  void hash_lent(std::span<const std::uint8_t> bytes);
  // The helper's work on one batch, timed: its pace while at work.
  template <typename Hash>
  void timed(Hash&& hash);

  Sha256Processor& sha_;
  PlanOnDemand& plan_;
  std::uint64_t fed_ = 0;
  std::uint64_t expected_ = 0;
  // Input bytes handed to the helper, and hashed there, from the input's
  // first byte on (those hashed on the run's thread before it count as both).
  std::uint64_t handed_ = 0;
  std::atomic<std::uint64_t> hashed_{0};
  // Time the helper spent on its batches, and the bytes it hashed in them.
  std::atomic<std::int64_t> hashing_ns_{0};
  std::atomic<std::uint64_t> hashing_bytes_{0};
  std::optional<OrderedStage<SharedBytes>> stage_;
  // The body handed over whole, in pieces: what the helper has not begun when
  // the digest is wanted, the run hashes itself.
  std::optional<OrderedStage<std::span<const std::uint8_t>>> whole_stage_;
};

// What a run does between its last stretch and its wait for the digest,
// for each chunk of the body: the nmers listed and sorted, and a body given
// whole moved to its block. Measured at 15 to 20 ns a chunk; counted high,
// as the last stretches taken also end there.
inline constexpr double kAfterNsPerChunk = 40;

// A large text body chunked in stretches on helper threads. Stretches of the
// body are chunked apart (AeChunker::collect) by helpers; the run then takes
// them in input order, chunking each stretch's start itself until its own
// cuts meet the stretch's, from where the stretch's chunks are the true
// ones. The map receives exactly the chunks, in exactly the order, of the
// serial run.
class StretchChunker {
 public:
  // A processed block, in input order, as its stretches are taken.
  using Took = std::function<void(SharedBytes processed)>;
  // Whether a stretch may be lent, the run having come as far as told;
  // else the run chunks it at once.
  using MayLend = std::function<bool(const ShaFeeder::Progress& run)>;

  // `chunker` and `fingerprints` are the run's; `helpers` at most at once.
  StretchChunker(const config::ChunkerConfig& settings, AeChunker& chunker, FingerprintMap& fingerprints,
                 std::uint64_t parallel_from, std::size_t helpers, Took took, MayLend may_lend);
  StretchChunker(const StretchChunker&) = delete;
  StretchChunker& operator=(const StretchChunker&) = delete;

  // Whether a block of `size` bytes, the body being `input_bytes` long with
  // it, goes into a batch with others, its processed form made by a helper
  // (else the run makes it and hands it over with add_processed()).
  bool gathers(std::uint64_t size, std::uint64_t input_bytes) const;
  void gather(TextUnit unit, std::uint64_t input_bytes);
  // Hands over the batch being gathered.
  void flush();
  // A large processed block, made of the last `received_size` bytes as
  // received, cut into stretches.
  void add_processed(const SharedBytes& processed, std::uint64_t input_bytes, std::uint64_t received_size);
  // How far into a body handed over whole the run has taken its stretches.
  using Reached = std::function<void(std::size_t end)>;
  // That body, its own processed form, cut into stretches read where it
  // lies while its block is being made: the chunks held in it are kept with
  // `stand_in` as their owner, to be moved to the block
  // (FingerprintMap::move_shared). The body stays readable until finish();
  // `reached` is told, in order, as each stretch is taken.
  void add_whole(std::span<const std::uint8_t> whole, const std::shared_ptr<const void>& stand_in, Reached reached);
  // Takes every stretch; throws what a helper threw.
  void finish();

 private:
  // Bytes to chunk, and what keeps them (their chunks are held there).
  struct Piece {
    std::shared_ptr<const void> owner;
    const std::uint8_t* data;
    std::size_t size;
  };
  struct Batch;
  // A large block's stretch is chunked in pieces of this size.
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  // Small while the body is (a body just past the threshold still gets
  // stretches for several helpers), up to kMaxParallelBatch as it grows.
  std::uint64_t batch_size(std::uint64_t input_bytes) const;
  // `bytes`, the last `received_size` bytes as received or their processed
  // form, in stretches; the first stretch carries `processed` (when set) to
  // the output.
  void add_stretches(std::span<const std::uint8_t> bytes, const std::shared_ptr<const void>& owner,
                     const SharedBytes& processed, std::uint64_t input_bytes, std::uint64_t received_size);
  void submit(std::shared_ptr<Batch> batch);
  void take_front();
  // Tells `whole_reached_` the batch is taken, timing it.
  void reach(const Batch& batch);
  void race(Batch& batch);
  // Chunks `pieces` (the batch's, or the run's own copy of them) with the
  // run's chunker until its cuts meet the batch's, from where it takes the
  // batch's chunks; false when it got through alone.
  bool stitch(Batch& batch, const std::vector<Piece>& pieces, bool racing);

  config::ChunkerConfig settings_;
  AeChunker& chunker_;
  FingerprintMap& fingerprints_;
  Took took_;
  MayLend may_lend_;
  Reached whole_reached_;
  std::uint64_t least_batch_;
  std::uint64_t stitch_step_;
  std::shared_ptr<Batch> open_batch_;
  std::deque<std::shared_ptr<Batch>> in_flight_;
  // Where the last large block cut into stretches ends (as received).
  std::uint64_t block_end_ = 0;
  // The quickest a thread has chunked a stretch, a byte; 0 before any.
  double chunk_ns_per_byte_ = 0;
  // The quickest `whole_reached_` has gone, a byte, and how far it has been told.
  double copy_ns_per_byte_ = 0;
  std::size_t whole_reached_at_ = 0;
  // Last, so it is gone first: its destructor waits for lent work.
  base_utils::TaskGroup helpers_;
};

}  // namespace dodidod::streaming_core::pipeline
