#include "streaming_core/pipeline/pipeline_core.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <unordered_map>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/env.hpp"
#include "base_utils/large_buffer.hpp"
#include "base_utils/log.hpp"
#include "base_utils/task.hpp"
#include "base_utils/text_normalizer.hpp"
#include "base_utils/utf8.hpp"
#include "roaring_index/ruva_writer.hpp"
#include "ruva_workspace/workspace.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/morva.hpp"
#include "streaming_core/config/global_state.hpp"
#include "streaming_core/events/json_text.hpp"
#include "streaming_core/obo/path_redaction.hpp"
#include "streaming_core/obo/pg_pool.hpp"
#include "streaming_core/obo/transformer.hpp"
#include "streaming_core/pipeline/json_extract.hpp"
#include "streaming_core/pipeline/json_processor.hpp"
#include "streaming_core/pipeline/json_redaction.hpp"
#include "obo_stage.hpp"
#include "parallel_driver.hpp"
#include "text_reader.hpp"
#include "streaming_core/pipeline/sha256_processor.hpp"

DODIDOD_LOG_MODULE("streaming_core::pipeline_core")

namespace dodidod::streaming_core::pipeline {
namespace {

constexpr std::string_view kTarget = "dodidod::stream_process_core";
constexpr std::string_view kChunker = "AE";
constexpr std::string_view kJsonMime = "application/json";
constexpr std::size_t kValueLogChars = 80;
constexpr std::size_t kValueChunkBatch = 1024;

using config::RedactionStrategy;
using base_utils::Task;
// A stage's outcome: on, or the error that ends the run.
using Step = std::expected<void, StreamingError>;
using Outcome = std::expected<PipelineOutput, StreamingError>;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Goes on in a step of its own on the task's executor. A loop whose awaits
// may each end at once (a decision without a database to ask) would
// otherwise run every later turn inside the resumption of the one before,
// its stack growing with the input.
struct FreshStep {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const {
    base_utils::TaskContext context = *base_utils::current_task_context();
    auto executor = context.executor;
    executor->schedule([handle, context = std::move(context)] {
      base_utils::TaskContextScope scope(&context);
      handle.resume();
    });
  }
  void await_resume() const noexcept {}
};

SharedBytes share(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

FingerprintMap copy_fingerprints(const FingerprintMap& map) {
  FingerprintMap copy;
  for (const auto& [nmer, bytes] : map) copy.insert_or_assign(nmer, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return copy;
}

std::vector<std::uint64_t> nmers_of(const FingerprintMap& map) {
  auto nmers = base_utils::large_vector_with_capacity<std::uint64_t>(map.size());
  for (const auto& [nmer, bytes] : map) nmers.push_back(nmer);
  return nmers;
}

// The first `max_chars` characters of the compact JSON text of the kept
// pairs, without writing them all: they grow with the input and are logged
// once per block.
class JsonPrefixWriter {
  static constexpr std::size_t kMaskedValuePrefix = 64 * 1024;

 public:
  explicit JsonPrefixWriter(std::size_t max_chars) : max_chars_(max_chars) {}

  std::string take(const JsonProcessor& json) && {
    const JsonPairStore& pairs = json.pairs();
    append("{");
    bool first = true;
    for (const std::uint32_t i : pairs.head()) {
      if (full()) return cut();
      if (!first) append(",");
      first = false;
      write_string(pairs.path(i));
      append(":");
      const JsonPairStore::Value value = pairs.value(i);
      if (json.shows_masked(pairs.path(i))) {
        append("\"****\"");
      } else if (value.kind == JsonPairStore::Kind::Text) {
        // Enough of the text to mask before its first characters are shown.
        const std::string_view head = value.text.substr(0, kMaskedValuePrefix);
        const bool masks = events::may_carry_credentials(head);
        const std::string masked = masks ? events::mask_credential_text(head) : std::string();
        write_string(masks ? std::string_view(masked) : value.text);
      } else {
        append(JsonPairStore::to_json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      }
    }
    append("}");
    return cut();
  }

 private:
  bool full() const { return base_utils::utf8_char_count(out_) >= max_chars_; }
  std::string cut() const { return std::string(base_utils::utf8_first_chars(out_, max_chars_)); }

  void append(std::string_view text) { out_ += text; }

  // A string's escaped text is written piecewise, so a cut prefix of a long
  // string costs only what is shown.
  void write_string(std::string_view text) {
    const std::string_view head = base_utils::utf8_first_chars(text, max_chars_);
    std::string dumped = nlohmann::json(std::string(head)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (head.size() < text.size()) dumped.pop_back();  // not closed: the text goes on past the cut
    append(dumped);
  }

  std::size_t max_chars_;
  std::string out_;
};

// A text block's normal form, worked out apart from the block it is for:
// normalised when it is UTF-8 text, straight into the block's byte type (a
// second copy of a large body would raise the run's peak memory by its size).
using PreparedText = base_utils::TextNormalForm;

// The changed normal form of a block of `received_size` bytes as the block processed.
SharedBytes take_normalized(base_utils::NormalizedBytes normalized, std::size_t received_size) {
  DLOG_DEBUG(kTarget, "Text normalization: original: {} bytes, unescaped: {} bytes, normalized: {} bytes",
             received_size, normalized.unescaped_size, normalized.bytes.size());
  return share(std::move(normalized.bytes));
}

// The block as processed, `prepared` being the normal form of its bytes.
SharedBytes take_prepared(PreparedText prepared, const SharedBytes& received) {
  if (!prepared.utf8) {
    DLOG_DEBUG(kTarget, "Binary data detected, skipping normalization");
    return received;
  }
  if (!prepared.changed) return received;
  return take_normalized(std::move(*prepared.changed), received->size());
}

// A non-JSON block as it is chunked.
SharedBytes prepare_text_block(const SharedBytes& received) {
  return take_prepared(base_utils::text_normal_form(as_text(*received)), received);
}

// The same for a block of a JSON body's raw-bytes set, unlogged.
SharedBytes prepare_raw_block(const SharedBytes& received) {
  base_utils::TextNormalForm form = base_utils::text_normal_form(as_text(*received));
  if (!form.changed) return received;
  return share(std::move(form.changed->bytes));
}

// A JSON body's values go to their helper in batches of about this many
// input bytes, at most this many batches waiting.
constexpr std::uint64_t kValueBatchBytes = 256 * 1024;
constexpr std::size_t kMaxQueuedValueBatches = 8;
// A JSON body's tables are sized from its first this many bytes, with this
// much room over the estimate.
constexpr std::uint64_t kSizeAheadFrom = std::uint64_t{1} << 20;
constexpr double kSizeAheadMargin = 1.125;

class Run {
 public:
  explicit Run(PipelineRequest& request)
      : req_(request),
        cfg_(request.config),
        start_(std::chrono::steady_clock::now()),
        chunker_settings_(cfg_.chunker),
        sha_(Sha256Processor::from_config(cfg_.sha256)),
        json_(JsonProcessor::from_config(cfg_.json)),
        main_chunker_(AeChunker::from_config(chunker_settings_)),
        obo_stage_(request, cfg_),
        json_redaction_(json_.min_object_length()) {}

  // The run's CPU work goes in steps on whichever thread runs the task;
  // its waits on the database and the back end park on the I/O loop.
  Task<Outcome> run() {
    set_up();
    auto looping = block_loop();
    Step looped = co_await looping;
    if (!looped) co_return std::unexpected(std::move(looped.error()));
    if (cancelled()) co_return cancelled_error();
    auto finishing = finalize();
    Step finished = co_await finishing;
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    if (cancelled()) co_return cancelled_error();
    auto looking = lookup_edges();
    co_await looking;
    if (cancelled()) co_return cancelled_error();
    if (late_digest_) {
      // The lookup is done: sorted in place, the list is written without a copy.
      if (cfg_.ruva.enabled.value_or(true)) {
        sort_lookup_nmers();
        begin_index_file();
      }
      Step digest = finish_digest();
      if (!digest) co_return std::unexpected(std::move(digest.error()));
    }
    Step written = write_index_files();
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto rebuilding = rebuild_content();
    co_await rebuilding;
    enrich();
    log_metrics();
    co_return build_output();
  }

  // The run's copy of the OBO processor lets go of the shared pool.
  void release_obo() { obo_stage_.release(); }

 private:

  // A cancelled run stops at its next pull or stage: nothing it would still
  // do (pulls, services, index files) is of use to a caller that left.
  bool cancelled() const {
    // An awaited run is stopped through its task; a blocking one too, once
    // its caller's probe answers.
    if (const base_utils::TaskContext* task = base_utils::current_task_context();
        task != nullptr && task->cancel->cancelled())
      return true;
    return req_.cancelled && req_.cancelled();
  }
  static std::unexpected<StreamingError> cancelled_error() {
    return std::unexpected(StreamingError::input(std::string(kCancelledMessage)));
  }

  RedactionStrategy strategy() const {
    if (cfg_.global && cfg_.global->redaction_strategy) return *cfg_.global->redaction_strategy;
    return RedactionStrategy::by_nmers();
  }

  void set_up() {
    enable_json_ = cfg_.json.enable_json.value_or(true);
    enable_obo_ = cfg_.obo.enable_obo.value_or(true);
    enable_cqf_ = cfg_.cqf.enable_cqf.value_or(true);
    if (cfg_.cqf.enable_morva) {
      enable_morva_ = *cfg_.cqf.enable_morva;
    } else {
      DLOG_WARN(kTarget, "enable_morva not set by config system, using feature-aware default");
      enable_morva_ = false;
    }
    const bool known_direction = req_.direction == "request" || req_.direction == "response";
    // Only the direction stands between the run and its redaction: a typo
    // there must not pass as a quiet run without it.
    if (!known_direction && enable_obo_ && req_.api_user != "DISABLED" && req_.api_id != "DISABLED")
      DLOG_WARN(kTarget, "Unknown direction '{}' (not \"request\" or \"response\"): OBO redaction is off for this run",
                req_.direction);
    if (!known_direction || req_.api_user == "DISABLED" || req_.api_id == "DISABLED") {
      DLOG_DEBUG(kTarget, "Disabling OBO: invalid parameters, direction={}, api_user={}, api_id={}", req_.direction,
                 req_.api_user, req_.api_id);
      enable_obo_ = false;
    }
    DLOG_DEBUG(kTarget, ">>>> BEGIN stream_process with enable_json={}, enable_obo={}, enable_cqf={}, enable_morva={}",
               enable_json_, enable_obo_, enable_cqf_, enable_morva_);
    DLOG_DEBUG(kTarget,
               "Processing parameters: api_user={}, api_id={}, obo_user={}, obo_api={}, dual_fp_mode={}, direction={}",
               req_.api_user, req_.api_id, req_.obo_user, req_.obo_api, debug_name(req_.dual_fp_mode),
               req_.direction);
    is_json_ = enable_json_ && req_.mime_type == kJsonMime;
    dual_active_ = is_json_ && req_.dual_fp_mode != DualFingerprintMode::Off;
    DLOG_DEBUG(kTarget, "Using {} chunker for processing pipeline", kChunker);

    obo_stage_.choose_processor();
    if (enable_obo_) obo_stage_.start();
    // Values the scanner sets aside are judged too.
    json_.report_set_aside(is_json_ && enable_obo_);

    // The OBO calls are made block by block, and detailed records come in the
    // order the work is done: either keeps a text run's work in its order, on
    // its own thread.
    parallel_from_ = parallel_from();
    detail_ = detail_logging();
    text_out_of_order_ = !is_json_ && !enable_obo_ && !detail_;
    parallel_allowed_ = text_out_of_order_;
    parallel_json_allowed_ = is_json_ && !dual_active_ && !enable_obo_ && !detail_;
    // Unless its lines are to be seen in their place, the digest is waited
    // for only when the index file is named: the nmers are listed and
    // sorted while the hashing goes on.
    late_digest_ = !detail_ && !digest_logging();
    value_keeper_ = json_.pairs().keeper();
    plan_.set_body({is_json_, !req_.block_source->whole_input().empty()});
  }

  // Whether records of the run's chunking are wanted (a sink that has not
  // yet looked a target up is made to, rather than taken at its word).
  bool detail_logging() const {
    using base_utils::log::Level;
    using base_utils::log::settled_enabled;
    return settled_enabled(Level::Debug, kTarget) || settled_enabled(Level::Debug, "dodidod::ae_processor") ||
           settled_enabled(Level::Info, "streaming_core::ae_chunker") ||
           (is_json_ && settled_enabled(Level::Debug, "dodidod::json_processor"));
  }

  static bool digest_logging() {
    using base_utils::log::Level;
    using base_utils::log::settled_enabled;
    return settled_enabled(Level::Debug, "dodidod::sha256_processor") ||
           settled_enabled(Level::Info, "streaming_core::sha256_processor");
  }

  // A large body is chunked in stretches on helper threads when the run's
  // plan lends them.
  bool goes_parallel(std::uint64_t size) {
    if (!stretches_ && parallel_allowed_ && input_bytes_ + size >= parallel_from_) {
      // With no core to spare for them there is nothing to lend: the
      // stretches' work would only be rearranged on the run's own thread.
      const std::size_t helpers = plan_().stretch_helpers;
      parallel_allowed_ = helpers > 0;
      if (parallel_allowed_)
        stretches_.emplace(chunker_settings_, main_chunker_, fingerprints_, parallel_from_, helpers,
                           [this](SharedBytes processed) {
                             input_blocks_.push_back(std::move(processed));
                             took_processed();
                           },
                           [this](const ShaFeeder::Progress& run) { return sha_feeder_.keeps_pace(run); });
    }
    return stretches_.has_value();
  }

  void chunk_in_parallel(TextUnit unit) {
    if (stretches_->gathers(unit.size, input_bytes_)) {
      stretches_->gather(std::move(unit), input_bytes_);
      return;
    }
    stretches_->flush();
    // A large block's form is made here, or was before it was made, and cut
    // into stretches.
    const std::uint64_t size = unit.size;
    stretches_->add_processed(unit.make(), input_bytes_, size);
  }

  // The block as processed; the first of a body given whole was prepared
  // before it was made.
  SharedBytes processed_form(const SharedBytes& received) {
    if (!whole_text_) return prepare_text_block(received);
    return take_prepared(std::move(*std::exchange(whole_text_, std::nullopt)), received);
  }

  Task<Step> block_loop() {
    const std::span<const std::uint8_t> whole = req_.block_source->whole_input();
    sha_feeder_.start_whole(whole);
    sha_feeder_.expect(req_.block_source->size_hint());
    // A body of known size, read in small blocks, gets the map's room at
    // once, as a body in one large block does: no regrowth along the way.
    if (!is_json_) {
      if (const std::uint64_t expected = req_.block_source->size_hint(); expected != 0)
        fingerprints_.reserve(main_chunker_.most_chunks(expected));
    }
    // A text body handed over whole is normalised from the caller's bytes,
    // a large one in pieces on idle helpers, before its block is made; when
    // the run keeps only its normal form, the block is never made, and a
    // body that is its own normal form is chunked from them too.
    if (text_out_of_order_ && !whole.empty()) {
      const bool large = whole.size() >= std::max(parallel_from_, kMaxParallelBatch);
      whole_text_ = base_utils::text_normal_form(as_text(whole), large ? plan_().normal_form_helpers : 0);
      if (whole_text_->changed && !req_.keep_received_blocks) {
        take_whole_text(whole);
      } else if (!whole_text_->changed) {
        take_whole_as_is(whole);
      }
    }
    // A JSON body given whole is scanned as one block: its pairs are kept
    // beside the scan on a helper, idle until its values are chunked.
    if (is_json_ && whole.size() >= parallel_from_ && parallel_json_allowed_ && plan_().value_helpers != 0)
      json_.keep_beside_scan(true);
    const bool pulls_wait = req_.block_source->pull_may_wait();
    for (bool first = true;; first = false) {
      if (!first && (enable_obo_ || pulls_wait)) co_await FreshStep{};
      if (cancelled()) co_return cancelled_error();
      std::expected<std::optional<Bytes>, StreamingError> pulled;
      if (pulls_wait) {
        auto pulling = req_.block_source->next_block_async();
        pulled = co_await pulling;
      } else {
        pulled = req_.block_source->next_block();
      }
      if (!pulled) co_return std::unexpected(std::move(pulled.error()));
      if (!*pulled) {
        // Nothing more comes: the blocks still waiting are decided.
        for (TextUnit& last : text_reader_.finish()) {
          if (stretches_) {
            chunk_in_parallel(std::move(last));
          } else if (enable_obo_) {
            const SharedBytes processed = take_text(last);
            auto chunking = chunk_block_for_obo(processed);
            co_await chunking;
          } else {
            chunk_block(take_text(last));
          }
        }
        for (TextUnit& last : raw_reader_.finish()) chunk_raw(last.make());
        if (stretches_) stretches_->finish();
        if (whole_stand_in_) take_whole_block(whole);
        co_return Step();
      }
      ++block_counter_;
      SharedBytes received = share(std::move(**pulled));
      DLOG_DEBUG(kTarget, "Processing block #{} of size {}", block_counter_, received->size());

      if (is_json_) {
        DLOG_DEBUG(kTarget, "JSON input detected, skipping pre-parse normalization");
        input_bytes_ += received->size();
        input_blocks_.push_back(received);
        received_blocks_.push_back(received);
        took_processed();
        sha_feeder_.feed(received);
        auto processing = process_json_block(received, received);
        Step done = co_await processing;
        if (!done) co_return std::move(done);
        continue;
      }

      const bool parallel = goes_parallel(received->size());
      input_bytes_ += received->size();
      // Once let go, a block as received is not held while its batch waits.
      received_blocks_.push_back(parallel && letting_go_of_received() ? nullptr : received);
      // The text blocks this one decides (see TextReader), in order.
      TextReader::Ready& ready = text_reader_.take(received);
      if (stretches_) {
        sha_feeder_.feed(std::move(received));
        for (TextUnit& unit : ready) chunk_in_parallel(std::move(unit));
        continue;
      }
      // Each is prepared and chunked before the next is taken (an OBO call
      // rewrites the last block taken); the block as received is hashed
      // before the last one is chunked, as a block is when none waits.
      // Without OBO nothing is awaited: a turn of the loop that awaits work
      // ending at once would run the next turn inside it.
      if (ready.empty()) sha_feeder_.feed(std::move(received));
      for (std::size_t i = 0; i < ready.size(); ++i) {
        SharedBytes processed = take_text(ready[i]);
        if (i + 1 == ready.size()) sha_feeder_.feed(std::move(received));
        if (enable_obo_) {
          auto chunking = chunk_block_for_obo(processed);
          co_await chunking;
        } else {
          chunk_block(processed);
        }
      }
    }
  }

  // A text block as read, taken into input_blocks_.
  SharedBytes take_text(const TextUnit& unit) {
    SharedBytes processed = unit.make();
    input_blocks_.push_back(processed);
    took_processed();
    return processed;
  }

  // The body given whole, whose normal form differs from it, as the run's
  // one block: the block as received would be let go as soon as it was
  // made, and it is hashed from the body where it lies.
  void take_whole_text(std::span<const std::uint8_t> whole) {
    req_.block_source->skip_whole_input();
    ++block_counter_;
    DLOG_DEBUG(kTarget, "Processing block #{} of size {}", block_counter_, whole.size());
    SharedBytes processed = take_normalized(std::move(*whole_text_->changed), whole.size());
    whole_text_.reset();
    blocks_differ_ = true;
    received_released_ = 1;
    received_blocks_.push_back(nullptr);
    sha_feeder_.feed_whole(whole);
    const bool parallel = goes_parallel(whole.size());
    input_bytes_ += whole.size();
    if (parallel) return stretches_->add_processed(processed, input_bytes_, whole.size());
    input_blocks_.push_back(processed);
    chunk_block(processed);
  }

  // The body given whole, its own processed form, when it is chunked in
  // stretches: they are read where the body lies, from the start, instead of
  // after its block is made.
  void take_whole_as_is(std::span<const std::uint8_t> whole) {
    if (!goes_parallel(whole.size())) return;
    req_.block_source->skip_whole_input();
    ++block_counter_;
    DLOG_DEBUG(kTarget, "Processing block #{} of size {}", block_counter_, whole.size());
    if (!whole_text_->utf8) DLOG_DEBUG(kTarget, "Binary data detected, skipping normalization");
    whole_text_.reset();
    sha_feeder_.feed_whole(whole);
    input_bytes_ += whole.size();
    whole_block_ = base_utils::large_vector_with_capacity<std::uint8_t>(whole.size());
    whole_stand_in_ = std::make_shared<const char>();
    // The block grows a stretch at a time as the run takes them, beside the
    // helpers' chunking rather than ahead of it; on the run's own thread, as
    // a helper making it would take a core from the hashing on a busy host.
    stretches_->add_whole(whole, whole_stand_in_, [this, whole](std::size_t end) { copy_whole_to(whole, end); });
  }

  // Its block, once every stretch is taken: the chunks held in the body move
  // to it, and it is the run's one block, as received and as processed.
  void take_whole_block(std::span<const std::uint8_t> whole) {
    copy_whole_to(whole, whole.size());
    SharedBytes block = share(std::move(whole_block_));
    whole_block_ = {};
    fingerprints_.move_shared(whole, block->data(), whole_stand_in_, block);
    whole_stand_in_.reset();
    received_blocks_.push_back(block);
    input_blocks_.push_back(std::move(block));
    took_processed();
  }

  void copy_whole_to(std::span<const std::uint8_t> whole, std::size_t end) {
    whole_block_.insert(whole_block_.end(), whole.begin() + static_cast<std::ptrdiff_t>(whole_block_.size()),
                        whole.begin() + static_cast<std::ptrdiff_t>(end));
  }

  // A block of a run with OBO on (never one given whole: that is for runs
  // with OBO off).
  Task<bool> chunk_block_for_obo(const SharedBytes& processed) {
    // The per-block OBO call needs the block's own chunks, in the order
    // they settled.
    // The run's map keeps the chunks where they lie in the block as fed;
    // the call gets its own copy of this block's ones.
    obo_stage_.block_fed(processed);
    nmers_.clear();
    if (main_chunker_.process_into(*processed, fingerprints_, processed, &nmers_) == 0) co_return false;
    FingerprintMap block_chunks;
    for (const std::uint64_t nmer : nmers_) block_chunks.insert_or_assign(nmer, fingerprints_.at(nmer));
    DLOG_DEBUG(kTarget, "{} result chunks (non-JSON path): {} entries", kChunker, block_chunks.size());
    auto deciding = obo_stage_.per_block(input_blocks_, nmers_, std::move(block_chunks));
    co_return co_await deciding;
  }

  void chunk_block(const SharedBytes& processed) {
    // The processed block stays in the output, so chunks inside it are
    // stored where they lie.
    const bool debug = base_utils::log::enabled(base_utils::log::Level::Debug, kTarget);
    nmers_.clear();
    const std::size_t chunks = main_chunker_.process_into(*processed, fingerprints_, processed, debug ? &nmers_ : nullptr);
    if (chunks != 0)
      DLOG_DEBUG(kTarget, "{} result chunks (non-JSON path): {} entries", kChunker, distinct_nmers(nmers_));
  }

  Task<Step> process_json_block(const SharedBytes& processed, const SharedBytes& received) {
    // The block stays in the output, so kept texts are left where they lie in it.
    auto result = json_.process_chunk_entries(*processed, processed);
    if (!result)
      co_return std::unexpected(StreamingError::json_processing(result.error().display()));
    DLOG_DEBUG(kTarget, "JSON Processor block {}: Found {} key-value pairs during processing", block_counter_,
               result->completed ? 1 : 0);
    if (result->completed) {
      // The block's value is the object of every pair kept so far; only the
      // entries this block stored can hold texts not extracted before.
      DLOG_DEBUG(kTarget, "JSON values from block {}:", block_counter_);
      DLOG_DEBUG(kTarget, "  Value {}: {}", 0, JsonPrefixWriter(kValueLogChars).take(json_));
      json_returned_ = true;
    }
    // One list serves every block: made afresh per block, lists would leave
    // holes among the blocks the run keeps.
    std::vector<ValueCandidate>& candidates = candidates_;
    candidates.clear();
    collect_value_candidates(*result, json_.min_object_length(), candidates);
    size_json_tables_ahead();
    if (values_in_parallel()) {
      value_stage_->add(candidates, received->size());
      co_return Step();
    }
    if (enable_obo_) {
      auto extracting = extract_values_for_obo(candidates);
      co_await extracting;
      auto judging = judge_set_aside(result->set_aside);
      co_await judging;
    } else if (value_helpers_ != 0) {
      extract_values_in_slices(candidates);
    } else {
      extract_values(candidates);
    }

    if (dual_active_)
      for (TextUnit& unit : raw_reader_.take(received)) chunk_raw(unit.make());
    co_return Step();
  }

  // A block of the raw-bytes set as read (as a text body's block is): its
  // chunks are held where they lie in it.
  void chunk_raw(const SharedBytes& processed) { main_chunker_.process_into(*processed, raw_fingerprints_, processed); }

  // The new texts among the candidates chunked into the map, in order.
  void extract_values(std::span<const ValueCandidate> candidates) {
    for_each_new_value_string(candidates, seen_hashes_,
                              [this](std::string_view path, std::string_view text, bool stored, std::string_view) {
                                // A text of the run's own is kept (at a fixed address) until its
                                // chunks are stored.
                                chunk_json_value(path, stored ? text : value_texts_.emplace_back(text), stored);
                              });
    store_value_chunks();
  }

  // The same, the new texts chunked in slices by the run and idle helpers
  // side by side, their chunks stored in order.
  void extract_values_in_slices(std::span<const ValueCandidate> candidates) {
    fresh_values_.clear();
    select_new_values(candidates, seen_hashes_of(candidates, value_helpers_), seen_hashes_, fresh_values_);
    std::uint64_t text_bytes = 0;
    std::size_t path_bytes = 0;
    for (const ValueCandidate& value : fresh_values_) {
      text_bytes += value.text.size();
      path_bytes += value.path.size();
    }
    json_value_paths_.reserve_paths(json_value_paths_.paths() + fresh_values_.size(),
                                    json_value_paths_.path_bytes() + path_bytes);
    ValueSlices slices(fresh_values_, chunker_settings_, value_helpers_);
    for (std::size_t k = 0; k < slices.size(); ++k) {
      ValueSlices::Slice& slice = slices.take(k);
      for (std::size_t i = 0; i < slice.values.size(); ++i) {
        if (slice.counts[i] == 0) continue;
        json_value_paths_.start_path(slice.values[i].path);
        value_chunk_paths_.resize(value_chunk_paths_.size() + slice.counts[i], json_value_paths_.current_path());
      }
      value_chunks_ = std::move(slice.chunks);
      value_texts_ = std::move(slice.texts);
      std::size_t room = 0;
      if (k == 0) room = chunk_room(slice, text_bytes);
      store_value_chunks(room);
    }
  }

  // Room in the map and the value paths for the chunks of `text_bytes` of
  // new values, scaled from those of their first slice with some to spare,
  // and never past what they can give: grown as they fill, the tables would
  // touch fresh memory and move what they hold at every step.
  std::size_t chunk_room(const ValueSlices::Slice& first, std::uint64_t text_bytes) const {
    std::uint64_t first_bytes = 0;
    for (const ValueCandidate& value : first.values) first_bytes += value.text.size();
    if (first_bytes == 0) return 0;
    const double estimate = static_cast<double>(value_chunks_.size()) * static_cast<double>(text_bytes) /
                            static_cast<double>(first_bytes) * kSizeAheadMargin;
    const auto most = static_cast<double>(main_chunker_.most_chunks(text_bytes));
    return static_cast<std::size_t>(std::min(estimate, most));
  }

  // As extract_values, with each new text judged (in order) once it is chunked.
  Task<bool> extract_values_for_obo(std::span<const ValueCandidate> candidates) {
    struct Fresh {
      std::string_view path;
      std::string_view text;
      std::string_view kept;
    };
    std::vector<Fresh> fresh;
    for_each_new_value_string(candidates, seen_hashes_,
                              [this, &fresh](std::string_view path, std::string_view text, bool stored,
                                             std::string_view kept) {
                                // A text of the run's own is kept (at a fixed address) until the
                                // block is done.
                                fresh.push_back({path, stored ? text : value_texts_.emplace_back(text), kept});
                              });
    for (const Fresh& value : fresh) {
      auto chunking = chunk_json_value_for_obo(value.path, value.text, value.kept);
      co_await chunking;
      co_await FreshStep{};
    }
    store_value_chunks();
    co_return true;
  }

  // A JSON body of known size gets its tables' room once its first part
  // shows how many pairs, texts and chunks it holds: grown as they fill,
  // they would touch fresh memory and move what they hold at every step.
  // Done before the values go to a helper, which then owns their tables.
  void size_json_tables_ahead() {
    if (sized_ahead_ || input_bytes_ < kSizeAheadFrom) return;
    sized_ahead_ = true;
    const std::uint64_t expected = req_.block_source->size_hint();
    if (value_stage_ || store_stage_ || expected < 2 * input_bytes_) return;
    // The part read so far, scaled to the body with some room to spare, and
    // never past what a body of that size can hold.
    const auto scaled = [&](std::size_t count, std::uint64_t most) {
      const double estimate = static_cast<double>(count) * static_cast<double>(expected) /
                              static_cast<double>(input_bytes_) * kSizeAheadMargin;
      return static_cast<std::size_t>(std::min(estimate, static_cast<double>(most)));
    };
    const std::uint64_t most_pairs = expected / std::max<std::uint64_t>(1, json_.min_object_length());
    const std::uint64_t most_chunks = main_chunker_.most_chunks(expected);
    json_.reserve_pairs(scaled(json_.pairs().size(), most_pairs));
    seen_hashes_.reserve(scaled(seen_hashes_.size(), most_pairs));
    fingerprints_.reserve(scaled(fingerprints_.size(), most_chunks));
    json_value_paths_.reserve(scaled(json_value_paths_.size(), most_chunks),
                              scaled(json_value_paths_.paths(), most_pairs),
                              scaled(json_value_paths_.path_bytes(), expected * JsonProcessor::kPathBudgetPerInputByte));
  }

  // Past the size where a JSON body goes parallel, the values of its blocks
  // are extracted, chunked and mapped on a helper thread, in order, while
  // the run goes on reading and scanning.
  // A body given whole has its values extracted by the run once it is
  // scanned, chunked by the run and idle helpers side by side, and their
  // chunks stored on a helper meanwhile.
  bool values_in_parallel() {
    if (parallel_json_allowed_ && input_bytes_ >= parallel_from_) {
      parallel_json_allowed_ = false;  // decided once
      const ParallelPlan& plan = plan_();
      // Made first: the values' helper hands its chunks over to it.
      if (plan.stored_values)
        store_stage_.emplace(
            [this](std::span<const ChunkedValues> batches) {
              for (const ChunkedValues& batch : batches) store_chunked(batch.chunks, batch.paths, batch.room);
            },
            1, kMaxQueuedValueBatches, true);
      value_helpers_ = plan.value_helpers;
      if (plan.values)
        value_stage_.emplace([this](std::span<const ValueCandidate> candidates) { extract_values(candidates); },
                             kValueBatchBytes, kMaxQueuedValueBatches, true);
    }
    return value_stage_.has_value();
  }

  // A value of a run with OBO off. `stored`: the text lies in the JSON
  // processor's store, which the map then shares instead of copying the
  // chunks.
  void chunk_json_value(std::string_view path, std::string_view text, bool stored) {
    // The value's process() chunks, then its tail, go to the run's map in
    // that order, as merging the value's own map would put them; they are
    // inserted a batch at a time (the texts live until the block is done).
    const std::size_t first = value_chunks_.size();
    AeChunker::chunk_whole(chunker_settings_, text, value_chunks_, detail_);
    if (stored)
      for (std::size_t i = first; i < value_chunks_.size(); ++i) value_chunks_[i].shared = true;
    if (detail_ && base_utils::log::enabled(base_utils::log::Level::Debug, kTarget)) {
      nmers_.clear();
      for (std::size_t i = first; i < value_chunks_.size(); ++i) nmers_.push_back(value_chunks_[i].nmer);
      const std::size_t entries = distinct_nmers(nmers_);
      DLOG_DEBUG(kTarget, "{} chunker single value JSON result: {} entries", kChunker, entries);
      DLOG_DEBUG(kTarget, "Mapped {} fingerprints to JSON path '{}'", entries, path);
    }
    if (value_chunks_.size() == first) return;
    json_value_paths_.start_path(path);
    value_chunk_paths_.resize(value_chunks_.size(), json_value_paths_.current_path());
    if (value_chunks_.size() >= kValueChunkBatch) store_value_chunks();
  }

  // `room`: chunks to make room for first, on the thread that stores.
  void store_value_chunks(std::size_t room = 0) {
    if (store_stage_) {
      // The texts go with their chunks: these lie in them.
      if (!value_chunks_.empty())
        store_stage_->add(ChunkedValues{std::exchange(value_chunks_, {}), std::exchange(value_chunk_paths_, {}),
                                        std::exchange(value_texts_, {}), room},
                          1);
      value_texts_.clear();
      return;
    }
    store_chunked(value_chunks_, value_chunk_paths_, room);
    value_chunks_.clear();
    value_chunk_paths_.clear();
    value_texts_.clear();
  }

  void store_chunked(std::span<const FingerprintMap::Pending> chunks, std::span<const std::uint32_t> paths,
                     std::size_t room = 0) {
    if (room != 0) {
      fingerprints_.reserve(fingerprints_.size() + room);
      json_value_paths_.reserve_nmers(json_value_paths_.size() + room);
    }
    json_value_paths_.assign_all(chunks, paths);
    fingerprints_.insert_all(chunks, value_keeper_);
  }

  // A value's chunks as one chunker of its own cuts them.
  FingerprintMap chunk_value(std::string_view text) const {
    AeChunker chunker = AeChunker::from_config(chunker_settings_);
    FingerprintMap value_chunks;
    if (auto chunks = chunker.process(text)) merge_fingerprints(value_chunks, std::move(*chunks));
    if (auto tail = std::move(chunker).finalize()) merge_fingerprints(value_chunks, std::move(*tail));
    return value_chunks;
  }

  // Judges a text the scanner kept that the extraction did not hand over
  // (set aside for another of its path, or read otherwise there): chunked
  // and judged as an extracted value is, its chunks kept out of the run's
  // results, which stay those of the values the scanner kept.
  Task<std::optional<std::string>> judge_kept_async(std::string_view path, std::string_view kept) {
    if (!enable_obo_) co_return std::nullopt;
    const std::string text = normalized_value_text(kept);
    FingerprintMap chunks = chunk_value(text);
    if (chunks.empty()) co_return std::nullopt;
    auto judging = obo_stage_.per_value(path, text, std::move(chunks));
    co_return co_await judging;
  }

  // The same for a verdict asked for from inside a step: it holds the
  // step's thread while it waits. Runs ask ahead (rewrite_json), so only a
  // text no pass met before would come here.
  JsonRedaction::Judge judge_kept() {
    return [this](std::string_view path, std::string_view kept) -> std::optional<std::string> {
      if (!enable_obo_) return std::nullopt;
      return obo::run_with_probe(judge_kept_async(path, kept));
    };
  }

  // The set-aside texts of a block that are not judged yet, judged in order.
  Task<bool> judge_set_aside(const JsonPairs& set_aside) {
    const auto unjudged = json_redaction_.unjudged_set_aside(set_aside, seen_hashes_);
    for (const auto& value : unjudged) {
      DLOG_DEBUG(kTarget, "Judging a value set aside for another at path '{}' ({} bytes)", value.first,
                 value.second.size());
      auto judging = judge_kept_async(value.first, value.second);
      std::optional<std::string> verdict = co_await judging;
      json_redaction_.record(value.second, std::move(verdict));
      co_await FreshStep{};
    }
    co_return true;
  }

  Task<bool> chunk_json_value_for_obo(std::string_view path, std::string_view text, std::string_view kept) {
    FingerprintMap value_chunks = chunk_value(text);
    DLOG_DEBUG(kTarget, "{} chunker single value JSON result: {} entries", kChunker, value_chunks.size());
    if (!value_chunks.empty()) {
      json_value_paths_.start_path(path);
      std::vector<FingerprintMap::Pending> chunks;
      for (const auto& [nmer, bytes] : value_chunks) chunks.push_back({nmer, bytes, false});
      json_value_paths_.assign_all(chunks, std::vector<std::uint32_t>(chunks.size(), json_value_paths_.current_path()));
    }
    DLOG_DEBUG(kTarget, "Mapped {} fingerprints to JSON path '{}'", value_chunks.size(), path);
    std::optional<FingerprintMap> for_obo;
    if (!value_chunks.empty()) for_obo = copy_fingerprints(value_chunks);
    merge_fingerprints(fingerprints_, std::move(value_chunks));
    std::optional<std::string> verdict;
    if (for_obo) {
      auto judging = obo_stage_.per_value(path, text, std::move(*for_obo));
      verdict = co_await judging;
    }
    json_redaction_.record(kept, std::move(verdict));
    co_return true;
  }

  Task<Step> finalize() {
    DLOG_DEBUG(kTarget, "Finalizing processors after processing {} blocks", block_counter_);
    if (value_stage_) value_stage_->finish();
    if (store_stage_) store_stage_->finish();
    if (!late_digest_) {
      Step digest = finish_digest();
      if (!digest) co_return std::move(digest);
    }
    // No value comes after the last block: the set of texts seen goes, at
    // the run's fullest.
    seen_hashes_ = SeenHashes();
    value_paths_ = std::move(json_value_paths_).build();

    std::optional<FingerprintMap> tail = std::move(main_chunker_).finalize();
    DLOG_DEBUG(kTarget, "{} processor finalization: {} chunks left", kChunker, tail ? tail->size() : 0);
    if (tail && dual_active_) {
      merge_fingerprints(raw_fingerprints_, std::move(*tail));
    } else if (tail) {
      std::optional<FingerprintMap> final_chunks;
      if (enable_obo_) final_chunks = copy_fingerprints(*tail);
      merge_fingerprints(fingerprints_, std::move(*tail));
      if (final_chunks) {
        auto deciding = obo_stage_.final_chunk(input_blocks_, std::move(*final_chunks));
        co_await deciding;
      }
    } else if (enable_obo_) {
      auto checking = obo_stage_.original_call_check();
      co_await checking;
    }
    co_return Step();
  }

  std::expected<void, StreamingError> finish_digest() {
    if (digest_done_) return {};
    digest_done_ = true;
    sha_feeder_.wait();
    auto digest = sha_.finalize();
    if (!digest) return std::unexpected(StreamingError::sha256(digest.error().debug()));
    digest_ = std::move(*digest);
    return {};
  }

  Task<bool> lookup_edges() {
    lookup_nmers_ = nmers_of(fingerprints_);
    if (dual_active_) {
      for (const auto& [nmer, bytes] : raw_fingerprints_)
        if (!fingerprints_.contains(nmer)) lookup_nmers_.push_back(nmer);
    }
    DLOG_DEBUG(kTarget, "Extracted {} nmers from fingerprints dictionary", lookup_nmers_.size());
    if (lookup_nmers_.empty()) co_return false;
    if (!enable_morva_) {
      DLOG_DEBUG(kTarget, "MORVA lookups disabled, skipping morva_lookup for {} nmers", lookup_nmers_.size());
      co_return false;
    }
    if (!backend::is_api_configured()) {
      DLOG_DEBUG(kTarget, "API not initialized, skipping morva_lookup for {} nmers", lookup_nmers_.size());
      co_return false;
    }
    DLOG_DEBUG(kTarget, "Querying Tazel API for {} nmers", lookup_nmers_.size());
    auto looking = backend::morva_lookup_async(lookup_nmers_);
    auto found = co_await looking;
    if (!found) {
      DLOG_WARN(kTarget, "Failed to lookup nmer data: {}. Continuing without edge/auth data.",
                found.error().display());
      co_return false;
    }
    nmer_to_edges_ = std::move(found->nmer_to_edges);
    edge_to_auth_ = std::move(found->edge_to_auth);
    co_return true;
  }

  struct IndexFile {
    std::span<const std::uint64_t> nmers;
    std::string_view suffix;
    std::uint64_t rs_1;
    std::uint64_t rs_2;
    std::string_view label;  // "", " (raw)" or " (json)" in messages
    std::string* filename;
  };

  std::expected<void, StreamingError> write_index_files() {
    if (!cfg_.ruva.enabled.value_or(true)) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (std::uint8_t byte : digest_) {
      name += kHex[byte >> 4];
      name += kHex[byte & 0x0F];
    }
    const std::string output_dir = index_dir();
    const config::FilenameSuffixes suffixes = config::get_filename_suffixes();

    sort_lookup_nmers();
    std::vector<IndexFile> files;
    std::vector<std::uint64_t> separate_nmers[2];  // the lists of the Separate mode's two files
    const std::uint64_t json_count = fingerprints_.size();
    const std::uint64_t raw_count = raw_fingerprints_.size();
    switch (req_.dual_fp_mode) {
      case DualFingerprintMode::Off:  // never dual: the lookup list is the nmers of `fingerprints`
        files.push_back({lookup_nmers_, suffixes.index_rb, json_count, json_count, "", &ruva_filename_});
        break;
      case DualFingerprintMode::Merged:
        files.push_back({lookup_nmers_, suffixes.index_rb, raw_count, json_count + raw_count, "", &ruva_filename_});
        break;
      case DualFingerprintMode::Separate:
        separate_nmers[0] = nmers_of(raw_fingerprints_);
        separate_nmers[1] = nmers_of(fingerprints_);
        files.push_back({separate_nmers[0], suffixes.index_rb, raw_count, raw_count, " (raw)", &raw_ruva_filename_});
        files.push_back({separate_nmers[1], suffixes.index_rk, json_count, json_count, " (json)", &ruva_filename_});
        break;
    }

    for (const IndexFile& file : files) {
      roaring_index::RuvaWriteRequest request{file.nmers, name, output_dir, file.suffix, file.rs_1, file.rs_2};
      // The file this one replaces is freed on an idle helper where the run
      // may lend work at all.
      request.lend_release = input_bytes_ >= parallel_from_ && plan_().hash;
      auto written = [&] {
        if (!index_ahead_) return roaring_index::write_ruva_file_and_image(request);
        roaring_index::RuvaFileAhead ahead = std::move(*index_ahead_);
        index_ahead_.reset();
        return std::move(ahead).finish(request);
      }();
      if (!written)
        return std::unexpected(
            StreamingError::ruva_creation(fmt::format("RUVA creation failed{}: {}", file.label, written.error().display())));
      *file.filename = std::move(written->path);
      if (file.filename->empty()) continue;
      auto staged = ruva_workspace::register_and_push_ruva(*file.filename, written->image ? &*written->image : nullptr);
      if (staged) continue;
      if (const auto* init = std::get_if<ruva_workspace::WorkspaceInitError>(&staged.error()))
        return std::unexpected(StreamingError::ruva_creation(init->display()));
      DLOG_WARN(kTarget, "Failed to register/push RUVA file{}: {}", file.label,
                std::get<ruva_workspace::WorkspaceError>(staged.error()).display());
    }
    return {};
  }

  std::string index_dir() const {
    return cfg_.ruva.file_path ? *cfg_.ruva.file_path
           : cfg_.cqf.file_path ? *cfg_.cqf.file_path
                                 : std::string(".dodidod");
  }

  // A large index file goes out while the hashing ends, all but what its
  // name (the digest) decides; a small one goes out whole, in one write,
  // once the name is known. Where it cannot be begun, the file is written
  // after the digest, which reports what failed.
  void begin_index_file() {
    constexpr std::size_t kAheadFrom = 8192;  // nmers: past what one write puts out
    if (req_.dual_fp_mode != DualFingerprintMode::Off || lookup_nmers_.size() < kAheadFrom) return;
    // A name like the digest's: 64 hex digits, with as long a document id.
    const std::string stand_in(64, 'f');
    const std::string output_dir = index_dir();
    const std::uint64_t count = fingerprints_.size();
    auto ahead = roaring_index::RuvaFileAhead::start(
        {lookup_nmers_, stand_in, output_dir, config::get_filename_suffixes().index_rb, count, count});
    if (ahead) index_ahead_.emplace(std::move(*ahead));
  }

  void sort_lookup_nmers() {
    if (nmers_sorted_) return;
    nmers_sorted_ = true;
    roaring_index::sort_unique_ids(lookup_nmers_);
  }

  static bool differs(const SharedBytes& processed, const SharedBytes& received) {
    return processed != received && *processed != *received;
  }

  // Once a text block's processed form differs from the block as received,
  // the run's content is its processed blocks (see rebuild_content()): from
  // then on the blocks as received are held only for a caller that wants
  // them. An OBO run keeps them, as its redactions change processed blocks
  // after the fact.
  bool letting_go_of_received() const { return blocks_differ_ && !req_.keep_received_blocks; }

  // The last processed block has joined input_blocks_.
  void took_processed() {
    if (is_json_ || enable_obo_) return;
    const std::size_t last = input_blocks_.size() - 1;
    if (!blocks_differ_) {
      if (!differs(input_blocks_[last], received_blocks_[last])) return;
      blocks_differ_ = true;
    }
    if (!letting_go_of_received()) return;
    for (; received_released_ <= last; ++received_released_) received_blocks_[received_released_].reset();
  }

  bool blocks_changed() const {
    if (blocks_differ_) return true;
    const std::size_t n = std::min(input_blocks_.size(), received_blocks_.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (differs(input_blocks_[i], received_blocks_[i])) return true;
    }
    return false;
  }

  Task<bool> rebuild_content() {
    const RedactionStrategy used = strategy();
    const std::size_t redacted_values = json_redaction_.redacted();
    DLOG_DEBUG(kTarget, "Current redaction strategy: {}", used.debug());
    DLOG_DEBUG(kTarget, "is_json: {}, redacted_json_values count: {}", is_json_, redacted_values);
    const bool redactions_occurred = redacted_values != 0 || blocks_changed();
    const bool should_process_json =
        is_json_ && (redacted_values != 0 || used.kind() == RedactionStrategy::Kind::ByKeys);
    DLOG_DEBUG(kTarget, "should_process_json: {}", should_process_json);

    if (!redactions_occurred && should_process_json) {
      DLOG_DEBUG(kTarget, "No redactions during processing, but checking for by_keys strategy");
      DLOG_DEBUG(kTarget, "Scanning JSON for existing markers (by_keys strategy)");
      auto rewriting = rewrite_json(used);
      redacted_content_ = co_await rewriting;
    } else if (!redactions_occurred) {
      DLOG_DEBUG(kTarget, "No redactions needed, returning original content");
      redacted_content_ = SharedContent(received_blocks_);
      DLOG_DEBUG(kTarget, "Original content returned: {} bytes", redacted_content_.size());
    } else if (should_process_json) {
      DLOG_DEBUG(kTarget, "Reconstructing JSON with {} redacted values (strategy: {})", redacted_values, used.debug());
      auto rewriting = rewrite_json(used);
      redacted_content_ = co_await rewriting;
    } else {
      DLOG_DEBUG(kTarget, "Concatenating {} redacted non-JSON chunks", input_blocks_.size());
      redacted_content_ = SharedContent(input_blocks_);
      DLOG_DEBUG(kTarget, "Non-JSON redaction complete: {} bytes", redacted_content_.size());
    }
    co_return true;
  }

  // The JSON body rewritten. With OBO on, a first pass lists the values met
  // that have no verdict yet; they are judged here (the waits parked), each
  // only where judging in place would have asked it, and a second pass
  // writes them.
  Task<SharedContent> rewrite_json(RedactionStrategy used) {
    const SharedContent body(received_blocks_);
    if (!enable_obo_) co_return json_redaction_.rewrite(body, used, judge_kept());
    JsonRedaction::Unjudged unjudged;
    bool scan_only = true;
    std::optional<SharedContent> rewritten = json_redaction_.rewrite_judged(body, used, unjudged, scan_only);
    if (rewritten) co_return std::move(*rewritten);
    while (const std::string* kept = unjudged.next(json_redaction_)) {
      auto judging = judge_kept_async({}, *kept);
      std::optional<std::string> verdict = co_await judging;
      json_redaction_.record(*kept, std::move(verdict));
      co_await FreshStep{};
    }
    co_return json_redaction_.rewrite_again(body, used, judge_kept(), scan_only);
  }

  void enrich() {
    if (!enable_morva_) {
      DLOG_DEBUG(kTarget, "MORVA lookups disabled, skipping transformer step");
      return;
    }
    DLOG_DEBUG(kTarget, "Calling transformer for enrichment only (redaction already applied in pipeline):");
    DLOG_DEBUG(kTarget, "  nmer_to_edges count: {}", nmer_to_edges_.size());
    DLOG_DEBUG(kTarget, "  is_json: {}", is_json_);
    auto enriched = obo::run_transformer(cfg_.transformer, fingerprints_,
                                         nmer_to_edges_, edge_to_auth_, input_blocks_);
    if (!enriched) {
      DLOG_WARN(kTarget, "Failed to process enriched results: {}", enriched.error());
      return;
    }
    DLOG_DEBUG(kTarget, "Transformer enrichment complete, using pipeline-generated redacted content");
    enriched_results_ = std::move(enriched->enriched_results);
  }

  void log_metrics() const {
    if (!base_utils::log::enabled(base_utils::log::Level::Debug, kTarget)) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    DLOG_DEBUG(kTarget, "pipeline metrics:");
    DLOG_DEBUG(kTarget, "  total_time:    {}", base_utils::debug_duration(elapsed));
    DLOG_DEBUG(kTarget, "  input_bytes:   {}", input_bytes_);
    DLOG_DEBUG(kTarget, "  chunks:        {}", fingerprints_.size());
    DLOG_DEBUG(kTarget, "  json_values:   {}", value_paths_.size());
    DLOG_DEBUG(kTarget, "  cqf_file:      {}", "none");
    DLOG_DEBUG(kTarget, "  ruva_file:     {}", ruva_filename_.empty() ? std::string("none") : ruva_filename_);
    if (dual_active_) {
      DLOG_DEBUG(kTarget, "  dual_mode:     {}", debug_name(req_.dual_fp_mode));
      DLOG_DEBUG(kTarget, "  json_chunks:   {}", fingerprints_.size());
      DLOG_DEBUG(kTarget, "  raw_chunks:    {}", raw_fingerprints_.size());
      if (!raw_ruva_filename_.empty()) DLOG_DEBUG(kTarget, "  raw_ruva_file: {}", raw_ruva_filename_);
    }
    if (input_bytes_ > 0) {
      const double seconds = std::chrono::duration<double>(elapsed).count();
      const double mb = static_cast<double>(input_bytes_) / 1'048'576.0;
      DLOG_DEBUG(kTarget, "  throughput:    {:.2f} MB/s", mb / seconds);
    }
  }

  PipelineOutput build_output() {
    PipelineOutput out;
    out.sha256 = std::move(digest_);
    out.input_blocks = std::move(input_blocks_);
    if (req_.keep_received_blocks) out.received_blocks = std::move(received_blocks_);
    out.input_bytes = input_bytes_;
    // The run is over and its JSON processor is never finalised: its pairs move out.
    if (enable_json_ && json_returned_) out.json = std::move(json_).take_pairs();
    out.fingerprints = std::move(fingerprints_);
    out.json_value_paths = std::move(value_paths_);
    out.obo = obo_stage_.take_result();
    out.ruva_filename = std::move(ruva_filename_);
    if (dual_active_) out.raw_fingerprints = std::move(raw_fingerprints_);
    out.raw_ruva_filename = std::move(raw_ruva_filename_);
    out.nmer_to_edges = std::move(nmer_to_edges_);
    out.edge_to_auth = std::move(edge_to_auth_);
    out.redacted_content = std::move(redacted_content_);
    out.enriched_results = std::move(enriched_results_);
    return out;
  }

  PipelineRequest& req_;
  const config::ProcessorConfig& cfg_;
  std::chrono::steady_clock::time_point start_;

  bool enable_json_ = true;
  bool enable_obo_ = true;
  bool enable_cqf_ = true;
  bool enable_morva_ = false;
  bool is_json_ = false;
  bool dual_active_ = false;

  config::ChunkerConfig chunker_settings_;
  Sha256Processor sha_;
  PlanOnDemand plan_;
  ShaFeeder sha_feeder_{sha_, plan_};
  JsonProcessor json_;
  AeChunker main_chunker_;
  OboStage obo_stage_;
  JsonRedaction json_redaction_;

  FingerprintMap fingerprints_;
  FingerprintMap raw_fingerprints_;
  JsonValuePaths::Builder json_value_paths_;
  JsonValuePaths value_paths_;  // built from json_value_paths_ once the body is read
  SeenHashes seen_hashes_;
  std::vector<std::uint64_t> nmers_;  // scratch: the nmers of one chunker call
  // Chunks of JSON values not yet in `fingerprints_`: views into
  // `value_texts_`, the extracted texts they came from.
  std::vector<FingerprintMap::Pending> value_chunks_;
  std::deque<std::string> value_texts_;
  std::vector<std::uint32_t> value_chunk_paths_;  // the path of each, for json_value_paths_
  std::vector<ValueCandidate> candidates_;  // scratch: the value candidates of one block
  std::vector<ValueCandidate> fresh_values_;  // scratch: those of them not seen before
  std::size_t value_helpers_ = 0;  // helpers chunking a block's new values in slices beside the run
  std::vector<SharedBytes> input_blocks_;
  std::vector<SharedBytes> received_blocks_;
  TextReader text_reader_{[this](const SharedBytes& block) { return processed_form(block); }};  // a text body's blocks
  TextReader raw_reader_{prepare_raw_block, false};  // the same for the raw-bytes set of a JSON body
  bool blocks_differ_ = false;  // a text block's processed form is not the block as received
  std::size_t received_released_ = 0;  // received_blocks_ before this one are let go
  bool json_returned_ = false;
  std::uint32_t block_counter_ = 0;
  std::uint64_t input_bytes_ = 0;

  std::uint64_t parallel_from_ = kParallelFrom;
  // Records of the run's chunking are wanted (looked up once: per value
  // or chunk, the test would cost more than the chunking of a short text).
  bool detail_ = true;
  bool text_out_of_order_ = false;  // a text block's normal form may be worked out before its turn
  bool parallel_allowed_ = false;
  bool parallel_json_allowed_ = false;
  bool sized_ahead_ = false;  // a JSON body's tables were sized (or it was decided not to)
  std::shared_ptr<const void> value_keeper_;  // keeps the JSON store's texts for the map
  std::optional<PreparedText> whole_text_;  // the normal form of the body given whole, for its block

  bool late_digest_ = false;
  bool digest_done_ = false;
  bool nmers_sorted_ = false;
  Bytes digest_;
  std::vector<std::uint64_t> lookup_nmers_;
  NmerToEdges nmer_to_edges_;
  EdgeToAuth edge_to_auth_;
  std::string ruva_filename_;
  std::string raw_ruva_filename_;
  std::optional<roaring_index::RuvaFileAhead> index_ahead_;  // begun before the digest
  SharedContent redacted_content_;
  std::optional<nlohmann::json> enriched_results_;
  // A body given whole chunked where it lies: its block as far as it is
  // made, and the owner its chunks are held with until then.
  Bytes whole_block_;
  std::shared_ptr<const void> whole_stand_in_;
  // Last, so they are gone first: their destructors wait for lent work.
  std::optional<StretchChunker> stretches_;
  // A batch of chunked values on its way to the map and the value paths,
  // with the texts of the run's own they lie in.
  struct ChunkedValues {
    std::vector<FingerprintMap::Pending> chunks;
    std::vector<std::uint32_t> paths;
    std::deque<std::string> texts;
    std::size_t room = 0;  // chunks to make room for first
  };
  // Before the values' stage, so it is gone after it: that stage's work
  // hands over to it.
  std::optional<OrderedStage<ChunkedValues>> store_stage_;
  std::optional<OrderedStage<ValueCandidate>> value_stage_;
};

}  // namespace

namespace {

class SingleBlockSource final : public BlockSource {
 public:
  explicit SingleBlockSource(Bytes buffer) : buffer_(std::move(buffer)) {}

  std::expected<std::optional<Bytes>, StreamingError> next_block() override {
    std::optional<Bytes> block = std::move(buffer_);
    buffer_.reset();
    return block;
  }

 private:
  std::optional<Bytes> buffer_;
};

}  // namespace

struct SharedContent::State {
  std::vector<SharedBytes> blocks;
  std::size_t size = 0;
  mutable std::once_flag joined_once;
  mutable SharedBytes joined;
};

SharedContent::SharedContent(std::vector<SharedBytes> blocks) {
  auto state = std::make_shared<State>();
  for (const auto& block : blocks) state->size += block->size();
  state->blocks = std::move(blocks);
  state_ = std::move(state);
}

std::span<const SharedBytes> SharedContent::blocks() const {
  if (!state_) return {};
  return state_->blocks;
}

std::size_t SharedContent::size() const { return state_ ? state_->size : 0; }

namespace {
const Bytes g_no_bytes;
}  // namespace

const Bytes& SharedContent::operator*() const {
  if (!state_) return g_no_bytes;
  const State& state = *state_;
  std::call_once(state.joined_once, [&state] {
    // A single block is shared, not copied.
    if (state.blocks.size() == 1) {
      state.joined = state.blocks.front();
      return;
    }
    Bytes out;
    out.reserve(state.size);
    for (const auto& block : state.blocks) out.insert(out.end(), block->begin(), block->end());
    state.joined = share(std::move(out));
  });
  return *state.joined;
}

std::string_view debug_name(DualFingerprintMode mode) {
  switch (mode) {
    case DualFingerprintMode::Off: return "Off";
    case DualFingerprintMode::Merged: return "Merged";
    case DualFingerprintMode::Separate: return "Separate";
  }
  return "Off";
}

std::optional<DualFingerprintMode> parse_dual_fingerprint_mode(std::string_view text) {
  if (text == "off") return DualFingerprintMode::Off;
  if (text == "merged") return DualFingerprintMode::Merged;
  if (text == "separate") return DualFingerprintMode::Separate;
  return std::nullopt;
}

std::unique_ptr<BlockSource> single_block_source(Bytes buffer) {
  return std::make_unique<SingleBlockSource>(std::move(buffer));
}

Task<std::expected<std::optional<Bytes>, StreamingError>> BlockSource::next_block_async() {
  co_return next_block();
}

Task<Outcome> stream_process_core_async(PipelineRequest request) {
  // On the heap: the run's members are aligned to cache lines, which a
  // coroutine's frame is not.
  const auto run = std::make_unique<Run>(request);
  auto running = run->run();
  Outcome output = co_await running;
  run->release_obo();
  co_return std::move(output);
}

std::expected<PipelineOutput, StreamingError> stream_process_core(PipelineRequest request) {
  return obo::run_with_probe(stream_process_core_async(std::move(request)));
}

Task<Outcome> stream_process_bytes_async(PipelineSettings settings, Bytes buffer, std::function<bool()> cancelled) {
  PipelineRequest request{std::move(settings), single_block_source(std::move(buffer)), std::move(cancelled)};
  auto running = stream_process_core_async(std::move(request));
  co_return co_await running;
}

std::expected<PipelineOutput, StreamingError> stream_process_bytes(PipelineSettings settings, Bytes buffer,
                                                                   std::function<bool()> cancelled) {
  return obo::run_with_probe(stream_process_bytes_async(std::move(settings), std::move(buffer), std::move(cancelled)));
}

std::vector<NmerChunk> locate_nmer_chunks(const PipelineOutput& output,
                                          const std::unordered_set<std::uint64_t>& target_nmers) {
  std::unordered_map<std::string_view, std::uint64_t> nmer_by_bytes;
  for (const auto& [nmer, bytes] : output.fingerprints)
    nmer_by_bytes.insert_or_assign(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), nmer);

  std::vector<NmerChunk> found;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < output.received_blocks.size(); ++i) {
    const Bytes& received = *output.received_blocks[i];
    const std::uint64_t start = offset;
    offset += received.size();
    if (i >= output.input_blocks.size()) continue;
    auto hit = nmer_by_bytes.find(as_text(*output.input_blocks[i]));
    if (hit == nmer_by_bytes.end() || !target_nmers.contains(hit->second)) continue;
    found.push_back({start, offset, hit->second, received});
  }
  return found;
}

std::expected<std::vector<NmerChunk>, StreamingError> rehash_document_core(
    config::ProcessorConfig config, Bytes doc_bytes, std::string mime_type,
    const std::unordered_set<std::uint64_t>& target_nmers, std::function<bool()> cancelled) {
  if (doc_bytes.empty() || target_nmers.empty()) return std::vector<NmerChunk>{};
  config.obo.enable_obo = false;
  config.cqf.enable_cqf = false;
  config.cqf.enable_morva = false;
  config.ruva.enabled = false;
  PipelineSettings settings;
  settings.config = std::move(config);
  settings.mime_type = std::move(mime_type);
  auto output = stream_process_bytes(std::move(settings), std::move(doc_bytes), std::move(cancelled));
  if (!output) return std::unexpected(std::move(output.error()));
  return locate_nmer_chunks(*output, target_nmers);
}

}  // namespace dodidod::streaming_core::pipeline
