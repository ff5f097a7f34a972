#include "parallel_driver.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

#include "base_utils/allowed_cpus.hpp"
#include "base_utils/env.hpp"
#include "base_utils/log.hpp"

// Its records are the pipeline core's.
DODIDOD_LOG_MODULE("streaming_core::pipeline_core")

namespace dodidod::streaming_core::pipeline {
namespace {

constexpr std::string_view kTarget = "dodidod::stream_process_core";

}  // namespace

ParallelPlan plan_parallel(unsigned cores, const BodyShape& body) {
  ParallelPlan plan;
  if (cores < 2) return plan;
  plan.hash = true;
  if (body.json) {
    plan.values = !body.whole;
    // Beside the run's core, the hashing's and the values' helper (a body
    // given whole has its values extracted by the run).
    plan.stored_values = cores >= (body.whole ? 3u : 4u);
    // Beside the run's core and the storing's.
    if (body.whole && cores >= 4) plan.value_helpers = cores - 2;
    return plan;
  }
  // Beside the run's core and the hashing's.
  const std::size_t helpers = cores - 2;
  if (helpers < kLeastSplitHelpers) return plan;
  plan.stretch_helpers = helpers;
  if (body.whole) plan.normal_form_helpers = helpers;
  return plan;
}

std::uint64_t parallel_from() {
  const std::optional<std::string> set = base_utils::env_var("DODIDOD_PARALLEL_FROM");
  if (!set || set->empty()) return kParallelFrom;
  std::uint64_t value = 0;
  for (const char c : *set) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10) {
      DLOG_WARN(kTarget, "DODIDOD_PARALLEL_FROM is not a number of bytes ('{}'); using {}", *set, kParallelFrom);
      return kParallelFrom;
    }
    value = value * 10 + digit;
  }
  return value;
}

const ParallelPlan& PlanOnDemand::operator()() {
  if (!plan_) plan_ = plan_parallel(base_utils::allowed_cpu_count(), body_);
  return *plan_;
}

// ---- Seen-hashes --------------------------------------------------------------

std::vector<std::uint64_t> seen_hashes_of(std::span<const ValueCandidate> values, std::size_t helpers) {
  std::vector<std::uint64_t> hashes(values.size());
  // Small parts: a helper that begins late holds the run up for one at most.
  constexpr std::size_t kPart = 2048;
  const std::size_t parts = (values.size() + kPart - 1) / kPart;
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t p = next.fetch_add(1); p < parts; p = next.fetch_add(1)) {
      const std::size_t end = std::min(values.size(), (p + 1) * kPart);
      for (std::size_t i = p * kPart; i < end; ++i) hashes[i] = seen_hash(values[i].text);
    }
  };
  base_utils::TaskGroup group(helpers);
  for (std::size_t h = 0; h + 1 < parts && h < helpers; ++h) {
    std::function<void()> task = work;
    if (!group.lend(task)) break;
  }
  work();
  group.wait_all();
  return hashes;
}

// ---- ValueSlices -------------------------------------------------------------

ValueSlices::ValueSlices(std::span<const ValueCandidate> values, const config::ChunkerConfig& settings,
                         std::size_t helpers)
    : settings_(settings), helpers_(helpers) {
  // Fewer values share their slices, so that the threads have some to share.
  std::size_t total = 0;
  for (const ValueCandidate& value : values) total += value.text.size();
  const std::size_t slice_bytes = std::clamp<std::size_t>(total / kLeastSlices, 1, kSliceBytes);
  std::size_t begin = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    bytes += values[i].text.size();
    if (bytes >= slice_bytes || i + 1 == values.size()) {
      slices_.emplace_back().values = values.subspan(begin, i + 1 - begin);
      begin = i + 1;
      bytes = 0;
    }
  }
  chunked_ = std::make_unique<std::atomic<bool>[]>(slices_.size());
  // One slice is the run's alone.
  if (slices_.size() < 2) return;
  for (std::size_t h = 0; h < std::min(helpers, slices_.size() - 1); ++h) {
    std::function<void()> task = [this] {
      while (chunk_next()) {
      }
    };
    if (!helpers_.lend(task)) break;
  }
}

ValueSlices::~ValueSlices() {
  next_.store(slices_.size());
  helpers_.wait_all();
}

bool ValueSlices::chunk_next() {
  const std::size_t k = next_.fetch_add(1);
  if (k >= slices_.size()) return false;
  Slice& slice = slices_[k];
  try {
    chunk(slice);
  } catch (...) {
    slice.failure = std::current_exception();
  }
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    chunked_[k].store(true, std::memory_order_release);
    wake = waiting_;
  }
  // A wake-up per slice would cost the run more than its wait.
  if (wake) one_chunked_.notify_all();
  return true;
}

void ValueSlices::chunk(Slice& slice) const {
  // Whichever thread chunks the slice, its records come when the run takes it.
  KeptRecords kept(slice.records);
  const base_utils::log::RouteScope route(&kept);
  slice.counts.reserve(slice.values.size());
  std::string normalized;
  for (const ValueCandidate& value : slice.values) {
    const std::size_t first = slice.chunks.size();
    std::string_view text = chunked_text_of(value.text, normalized);
    const bool stored = text.data() == value.text.data();
    // A normal form of the run's own is kept (at a fixed address) until its chunks are stored.
    if (!stored) text = slice.texts.emplace_back(std::move(normalized));
    AeChunker::chunk_whole(settings_, text, slice.chunks, false);
    if (stored)
      for (std::size_t i = first; i < slice.chunks.size(); ++i) slice.chunks[i].shared = true;
    slice.counts.push_back(static_cast<std::uint32_t>(slice.chunks.size() - first));
  }
}

ValueSlices::Slice& ValueSlices::take(std::size_t k) {
  while (!chunked_[k].load(std::memory_order_acquire)) {
    if (chunk_next()) continue;
    // Every slice is begun: this one by a helper at work on it.
    std::unique_lock lock(mutex_);
    waiting_ = true;
    one_chunked_.wait(lock, [&] { return chunked_[k].load(std::memory_order_acquire); });
    waiting_ = false;
  }
  Slice& slice = slices_[k];
  for (base_utils::log::OwnedRecord& record : slice.records) base_utils::log::emit_owned(std::move(record));
  slice.records.clear();
  if (slice.failure) std::rethrow_exception(slice.failure);
  return slice;
}

// ---- ShaFeeder ---------------------------------------------------------------

void ShaFeeder::hash_lent(std::span<const std::uint8_t> bytes) {
  // In steps, so the count tells how far the hashing is within a large piece.
  for (std::size_t at = 0; at < bytes.size(); at += kPaceStep) {
    const std::span<const std::uint8_t> step = bytes.subspan(at, std::min<std::size_t>(kPaceStep, bytes.size() - at));
    (void)sha_.process_chunk_quiet(step);
    hashed_.fetch_add(step.size(), std::memory_order_release);
  }
}

template <typename Hash>
void ShaFeeder::timed(Hash&& hash) {
  const auto begin = std::chrono::steady_clock::now();
  const std::uint64_t before = hashed_.load(std::memory_order_relaxed);
  hash();
  hashing_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin)
                            .count(),
                        std::memory_order_relaxed);
  hashing_bytes_.fetch_add(hashed_.load(std::memory_order_relaxed) - before, std::memory_order_release);
}

bool ShaFeeder::keeps_pace(const Progress& run) const {
  if (!whole_stage_ && (!stage_ || !stage_->lent())) return true;
  const std::uint64_t hashed = hashed_.load(std::memory_order_acquire);
  // The helper's pace, once it has been at work on a step or more.
  const std::uint64_t timed_bytes = hashing_bytes_.load(std::memory_order_acquire);
  if (run.to > run.taken && run.chunk_ns_per_byte > 0 && timed_bytes >= kPaceStep) {
    const double hash_ns_per_byte =
        static_cast<double>(hashing_ns_.load(std::memory_order_relaxed)) / static_cast<double>(timed_bytes);
    return static_cast<double>(run.to - run.taken) * run.chunk_ns_per_byte + run.after_ns >
           static_cast<double>(run.to - std::min(hashed, run.to)) * hash_ns_per_byte;
  }
  return hashed + kBatchBytes >= std::min(run.taken, handed_);
}

void ShaFeeder::start_whole(std::span<const std::uint8_t> whole) {
  if (whole.size() < kThreadedFrom || !plan_().hash) return;
  whole_stage_.emplace(
      [this](std::span<const std::span<const std::uint8_t>> pieces) {
        timed([&] {
          for (const auto& piece : pieces) hash_lent(piece);
        });
      },
      kBatchBytes, 0, true);
  // No helper idle: the block is hashed as it comes, as any other.
  if (!whole_stage_->lent()) {
    whole_stage_.reset();
    return;
  }
  handed_ = whole.size();
  for (std::size_t at = 0; at < whole.size(); at += kBatchBytes) {
    const std::span<const std::uint8_t> piece = whole.subspan(at, std::min<std::size_t>(kBatchBytes, whole.size() - at));
    whole_stage_->add(piece, kBatchBytes);  // each piece a batch of its own, the last too
  }
}

void ShaFeeder::feed_whole(std::span<const std::uint8_t> whole) {
  if (!whole_stage_) start_whole(whole);  // a helper may be idle by now
  if (whole_stage_) {
    sha_.log_chunk(whole.size());
    return;
  }
  fed_ += whole.size();
  (void)sha_.process_chunk(whole);
}

void ShaFeeder::feed(SharedBytes block) {
  if (whole_stage_) {
    sha_.log_chunk(block->size());  // hashed already, from the body it copies
    return;
  }
  fed_ += block->size();
  // One try for a helper: none idle, the hashing stays on the run's thread.
  // A body known to be large has it from its first block: the hashing is
  // what such a run may end with.
  if (!stage_ && (fed_ >= kThreadedFrom || expected_ >= kThreadedFrom)) {
    stage_.emplace(
        [this](std::span<const SharedBytes> blocks) {
          timed([&] {
            for (const auto& b : blocks) hash_lent(*b);
          });
        },
        kBatchBytes, 0, plan_().hash);
  }
  if (!stage_ || !stage_->lent()) {
    (void)sha_.process_chunk(*block);
    hashed_.store(fed_, std::memory_order_relaxed);
    handed_ = fed_;
    return;
  }
  sha_.log_chunk(block->size());
  const std::uint64_t size = block->size();
  if (stage_->add(std::move(block), size)) handed_ = fed_;
}

void ShaFeeder::wait() {
  if (whole_stage_) whole_stage_->finish();
  if (stage_) stage_->finish();
}

// ---- StretchChunker ----------------------------------------------------------

struct StretchChunker::Batch {
  explicit Batch(const config::ChunkerConfig& settings) : stretch_chunker(AeChunker::starting_at(settings, 0)) {}
  // Blocks whose processed forms the helper makes (unchanged once
  // submitted): the first `prepared` of `prepared_forms` are published to
  // the run as they are made. They join the output's processed blocks when
  // the batch is taken.
  std::vector<TextUnit> units;
  std::vector<SharedBytes> prepared_forms;
  std::atomic<std::size_t> prepared{0};
  // Set before submission for a large block's stretch (and then only read),
  // else by the helper.
  std::vector<SharedBytes> processed;
  std::vector<Piece> pieces;
  std::uint64_t received_bytes = 0;
  std::uint64_t at = 0;  // where the stretch begins in the input as received
  std::size_t whole_end = 0;  // where it ends in a body handed over whole (else 0)
  // How long its chunking took, by whichever thread did it whole, and the
  // bytes chunked.
  std::chrono::nanoseconds took{0};
  std::uint64_t chunked = 0;
  AeChunker stretch_chunker;  // fresh at the stretch's start, as if it began the body
  std::vector<AeChunker::Settled> chunks;  // ends counted from the batch's start
  base_utils::ByteArena spill;
  std::atomic<bool> started{false};
  std::atomic<bool> abandoned{false};  // the run chunked the stretch itself
  std::atomic<bool> done{false};
  std::exception_ptr failure;

  bool preset() const { return units.empty(); }
};

StretchChunker::StretchChunker(const config::ChunkerConfig& settings, AeChunker& chunker,
                               FingerprintMap& fingerprints, std::uint64_t parallel_from, std::size_t helpers,
                               Took took, MayLend may_lend)
    : settings_(settings),
      chunker_(chunker),
      fingerprints_(fingerprints),
      took_(std::move(took)),
      may_lend_(std::move(may_lend)),
      least_batch_(std::clamp<std::uint64_t>(parallel_from / 4, 256, kMaxParallelBatch)),
      stitch_step_(std::clamp<std::uint64_t>(least_batch_ / 16, 64, 16 * 1024)),
      helpers_(helpers) {}

std::uint64_t StretchChunker::batch_size(std::uint64_t input_bytes) const {
  return std::clamp<std::uint64_t>(input_bytes / 8, least_batch_, kMaxParallelBatch);
}

bool StretchChunker::gathers(std::uint64_t size, std::uint64_t input_bytes) const {
  return size < batch_size(input_bytes);
}

void StretchChunker::gather(TextUnit unit, std::uint64_t input_bytes) {
  if (!open_batch_) {
    open_batch_ = std::make_shared<Batch>(settings_);
    open_batch_->at = input_bytes - unit.size;
  }
  open_batch_->received_bytes += unit.size;
  open_batch_->units.push_back(std::move(unit));
  if (open_batch_->received_bytes >= batch_size(input_bytes)) submit(std::move(open_batch_));
}

void StretchChunker::flush() {
  if (open_batch_) submit(std::move(open_batch_));
}

void StretchChunker::add_processed(const SharedBytes& processed, std::uint64_t input_bytes,
                                   std::uint64_t received_size) {
  add_stretches(*processed, processed, processed, input_bytes, received_size);
}

void StretchChunker::add_whole(std::span<const std::uint8_t> whole, const std::shared_ptr<const void>& stand_in,
                               Reached reached) {
  whole_reached_ = std::move(reached);
  add_stretches(whole, stand_in, nullptr, whole.size(), whole.size());
}

void StretchChunker::add_stretches(std::span<const std::uint8_t> bytes, const std::shared_ptr<const void>& owner,
                                   const SharedBytes& processed, std::uint64_t input_bytes,
                                   std::uint64_t received_size) {
  const std::uint64_t batch_bytes = batch_size(input_bytes);
  const std::size_t size = bytes.size();
  // As the serial run does for a block: no regrowth of the map within it.
  fingerprints_.reserve(fingerprints_.size() + chunker_.most_chunks(size));
  block_end_ = input_bytes;
  // Where a stretch lies in the bytes as received, near enough for pacing:
  // a normal form is about as long as its text.
  const double received_per_byte = size == 0 ? 0.0 : static_cast<double>(received_size) / static_cast<double>(size);
  std::size_t begin = 0;
  do {
    auto batch = std::make_shared<Batch>(settings_);
    batch->at = input_bytes - received_size + static_cast<std::uint64_t>(static_cast<double>(begin) * received_per_byte);
    if (begin == 0 && processed) batch->processed.push_back(processed);
    const std::size_t stretch = std::min<std::size_t>(batch_bytes, size - begin);
    if (!processed) batch->whole_end = begin + stretch;
    // In pieces, so a helper whose stretch the run did itself stops soon.
    for (std::size_t at = 0; at < stretch; at += kPieceBytes)
      batch->pieces.push_back({owner, bytes.data() + begin + at, std::min<std::size_t>(kPieceBytes, stretch - at)});
    submit(std::move(batch));
    begin += stretch;
  } while (begin < size);
}

void StretchChunker::submit(std::shared_ptr<Batch> batch) {
  in_flight_.push_back(batch);
  batch->prepared_forms.resize(batch->units.size());
  std::function<void()> task = [batch] {
    batch->started.store(true, std::memory_order_release);
    try {
      if (!batch->preset()) {
        for (std::size_t i = 0; i < batch->units.size() && !batch->abandoned.load(std::memory_order_relaxed); ++i) {
          batch->prepared_forms[i] = batch->units[i].make();
          batch->prepared.store(i + 1, std::memory_order_release);
        }
        for (std::size_t i = 0; i < batch->prepared.load(std::memory_order_relaxed); ++i) {
          const SharedBytes& processed = batch->prepared_forms[i];
          if (!processed->empty()) batch->pieces.push_back({processed, processed->data(), processed->size()});
          batch->processed.push_back(processed);
        }
      }
      const auto begin = std::chrono::steady_clock::now();
      std::uint64_t chunked = 0;
      for (const Piece& piece : batch->pieces) {
        if (batch->abandoned.load(std::memory_order_relaxed)) break;
        batch->stretch_chunker.collect(std::span(piece.data, piece.size), batch->chunks, batch->spill);
        chunked += piece.size;
      }
      batch->took = std::chrono::steady_clock::now() - begin;
      batch->chunked = chunked;
    } catch (...) {
      batch->failure = std::current_exception();
    }
    batch->done.store(true, std::memory_order_release);
  };
  for (;;) {
    // With the hashing behind the chunks taken (or, for a block cut into
    // stretches, known to its end, the run chunking alone getting there
    // before the hashing), the run ends with the hashing: a stretch lent
    // would end nothing sooner and would take a core from it. The run
    // chunks it at once, as it does one no helper could take, which the
    // hashing, behind, does not wait for.
    // A body handed over whole is also copied by the run as it goes: that
    // is part of what it would do alone.
    const double run_ns_per_byte = chunk_ns_per_byte_ == 0 ? 0.0 : chunk_ns_per_byte_ + copy_ns_per_byte_;
    ShaFeeder::Progress progress{in_flight_.front()->at, batch->preset() ? block_end_ : 0, run_ns_per_byte};
    // The chunks the block will have, by those taken so far.
    if (progress.to != 0 && progress.taken != 0)
      progress.after_ns = kAfterNsPerChunk * static_cast<double>(fingerprints_.size()) *
                          static_cast<double>(progress.to) / static_cast<double>(progress.taken);
    if (!may_lend_(progress)) {
      task();
      break;
    }
    if (helpers_.lend(task)) break;
    if (in_flight_.size() == 1) {
      task();
      break;
    }
    // With every helper busy, the run's time goes to taking what they did
    // (which frees one) rather than to chunking a stretch itself.
    take_front();
  }
  // Taken as they finish, so few wait and the map grows alongside the helpers.
  const std::size_t most = 2 * (helpers_.running() + 1) + 2;
  while (!in_flight_.empty() &&
         (in_flight_.front()->done.load(std::memory_order_acquire) || in_flight_.size() > most))
    take_front();
}

void StretchChunker::finish() {
  flush();
  while (!in_flight_.empty()) take_front();
}

void StretchChunker::take_front() {
  std::shared_ptr<Batch> batch = std::move(in_flight_.front());
  in_flight_.pop_front();
  const auto done = [&] { return batch->done.load(std::memory_order_acquire); };
  // Not yet started by a helper: the run does it here.
  helpers_.wait_until([&] { return done() || batch->started.load(std::memory_order_acquire); });
  if (!done()) return race(*batch);
  if (batch->failure) std::rethrow_exception(batch->failure);
  // A stretch too short to time well tells nothing of the pace.
  if (batch->chunked >= kPieceBytes) {
    const double ns_per_byte = static_cast<double>(batch->took.count()) / static_cast<double>(batch->chunked);
    if (chunk_ns_per_byte_ == 0 || ns_per_byte < chunk_ns_per_byte_) chunk_ns_per_byte_ = ns_per_byte;
  }
  for (SharedBytes& block : batch->processed) took_(std::move(block));
  if (batch->whole_end != 0) reach(*batch);
  stitch(*batch, batch->pieces, false);
}

void StretchChunker::reach(const Batch& batch) {
  const auto begin = std::chrono::steady_clock::now();
  whole_reached_(batch.whole_end);
  const auto took = std::chrono::steady_clock::now() - begin;
  const auto bytes = static_cast<double>(batch.whole_end - whole_reached_at_);
  whole_reached_at_ = batch.whole_end;
  if (bytes < kPieceBytes) return;
  const double ns_per_byte = static_cast<double>(std::chrono::nanoseconds(took).count()) / bytes;
  if (copy_ns_per_byte_ == 0 || ns_per_byte < copy_ns_per_byte_) copy_ns_per_byte_ = ns_per_byte;
}

// A helper started the batch and has not finished it (its core may be busy
// with other work): rather than wait, the run chunks the stretch itself, as
// the serial run does, and joins the helper's chunks should they be done
// before it gets through. Blocks the helper has not prepared yet, the run
// prepares; what the helper has not begun once the run is through, it drops.
void StretchChunker::race(Batch& batch) {
  std::vector<SharedBytes> processed;
  std::vector<Piece> pieces;
  if (batch.preset()) {
    processed = batch.processed;
    pieces = batch.pieces;
  } else {
    const std::size_t ready = batch.prepared.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < batch.units.size(); ++i) {
      SharedBytes block = i < ready ? batch.prepared_forms[i] : batch.units[i].make();
      if (!block->empty()) pieces.push_back({block, block->data(), block->size()});
      processed.push_back(std::move(block));
    }
  }
  for (SharedBytes& block : processed) took_(std::move(block));
  if (batch.whole_end != 0) reach(batch);
  if (!stitch(batch, pieces, true)) batch.abandoned.store(true, std::memory_order_relaxed);
}

namespace {

bool has_cut(const std::vector<AeChunker::Settled>& chunks, std::uint64_t end) {
  const auto it = std::lower_bound(chunks.begin(), chunks.end(), end,
                                   [](const AeChunker::Settled& c, std::uint64_t e) { return c.end < e; });
  return it != chunks.end() && it->end == end;
}

}  // namespace

bool StretchChunker::stitch(Batch& batch, const std::vector<Piece>& pieces, bool racing) {
  const std::uint64_t start = chunker_.consumed();
  // While racing, the helper's chunks count only once it is done.
  const auto helpers_chunks = [&] {
    return !racing || (batch.done.load(std::memory_order_acquire) && !batch.failure);
  };
  // At the body's first byte the stretch's chunker is the run's.
  bool joined = start == 0 && helpers_chunks();
  for (const Piece& piece : pieces) {
    if (joined) break;
    for (std::size_t at = 0; at < piece.size && !joined; at += stitch_step_) {
      const std::size_t step = std::min<std::size_t>(stitch_step_, piece.size - at);
      chunker_.process_into(std::span(piece.data + at, step), fingerprints_, piece.owner);
      const std::uint64_t cut = chunker_.pending_start();
      // Cuts within three bytes of the stretch's start looked at bytes its
      // chunker did not have.
      if (cut >= start + 3 && helpers_chunks()) joined = has_cut(batch.chunks, cut - start);
    }
  }
  if (!joined) return false;  // the run's chunker did the whole stretch itself

  // The stretch's chunks after the run's last cut, in order, each held
  // where it lies in its piece's block. (A cut at the very end of what the
  // run scanned is not settled yet: it waits for the next byte.)
  const std::uint64_t last_cut = chunker_.pending_start();
  std::size_t piece = 0;
  std::uint64_t piece_end = batch.pieces.empty() ? 0 : batch.pieces[0].size;
  std::vector<FingerprintMap::Pending> run;
  run.reserve(1024);
  const std::shared_ptr<const void>* owner = nullptr;
  const auto flush = [&] {
    if (!run.empty()) fingerprints_.insert_all(run, owner != nullptr ? *owner : nullptr);
    run.clear();
  };
  for (const AeChunker::Settled& chunk : batch.chunks) {
    if (start + chunk.end <= last_cut) continue;
    while (chunk.end > piece_end) piece_end += batch.pieces[++piece].size;
    const std::shared_ptr<const void>* holder = chunk.inside_block ? &batch.pieces[piece].owner : nullptr;
    if (holder != nullptr && owner != nullptr && *holder != *owner) flush();
    if (holder != nullptr) owner = holder;
    // The zero nmer's warning, as the serial run logs it.
    if (chunk.nmer == 0) (void)chunker_.nmer_of(chunk.bytes);
    run.push_back({chunk.nmer, chunk.bytes, chunk.inside_block});
    if (run.size() >= 1024) flush();
  }
  flush();
  chunker_ = std::move(batch.stretch_chunker);
  chunker_.shift(start);
  return true;
}

}  // namespace dodidod::streaming_core::pipeline
