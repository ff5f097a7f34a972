#include "dodidod_wrap_lib/pipeline.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base_utils/log.hpp"
#include "base_utils/task.hpp"
#include "base_utils/thread_start.hpp"
#include "dodidod_types/async_utils.hpp"
#include "dodidod_types/normalize_generator.hpp"
#include "dodidod_wrap_lib/docstrings.hpp"
#include "dodidod_wrap_lib/py_vyr_results.hpp"
#include "pyapi/args.hpp"
#include "pyapi/convert.hpp"
#include "pyapi/errors.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/config/global_state.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"

DODIDOD_LOG_MODULE("dodidod_wrap_lib::pipeline")

namespace dodidod::dodidod_wrap_lib {
namespace {

using dodidod_types::InputSource;
using dodidod_types::Outcome;
namespace pipeline = streaming_core::pipeline;
using pipeline::PipelineOutput;
using streaming_core::StreamingError;
using RunOutcome = std::expected<PipelineOutput, StreamingError>;
using Pulled = std::expected<std::optional<pipeline::Bytes>, StreamingError>;

constexpr std::string_view kTarget = "dodidod::pipeline";

// Where a pull's exception that must reach the caller unchanged is kept
// while the run that stopped on it unwinds.
using StopSlot = std::shared_ptr<std::optional<dodidod_types::InputError>>;

// The Python input as the core's block source; a failed pull is the Input
// error, and one that must propagate is also kept in `stop`.
class PythonBlockSource final : public pipeline::BlockSource {
 public:
  // `in_task`: the run is a task, whose awaited steps share a few bridge
  // workers.
  PythonBlockSource(InputSource source, StopSlot stop, bool in_task)
      : source_(std::move(source)),
        stop_(std::move(stop)),
        iterator_(in_task && source_.whole_bytes().empty() && source_.file_size() == 0) {}

  Pulled next_block() override {
    auto block = source_.next_chunk();
    if (block) return std::move(*block);
    StreamingError error = StreamingError::input(block.error().display());
    if (block.error().must_propagate()) stop_->emplace(std::move(block.error()));
    return std::unexpected(std::move(error));
  }
  // An iterator's pull runs the caller's code, which may wait as long as it
  // likes: an awaited task hands it to a thread of its own, so no other
  // task's step waits behind it.
  bool pull_may_wait() const override { return iterator_; }
  base_utils::Task<Pulled> next_block_async() override {
    const base_utils::TaskContext* task = base_utils::current_task_context();
    if (!iterator_ || task == nullptr || dodidod_types::Runtime::current() != &dodidod_types::bridge_runtime())
      co_return next_block();
    auto pulling = base_utils::wait_for<Pulled>([this, records = task->records](base_utils::Completion<Pulled> done) {
      dodidod_types::bridge_runtime().spawn([this, records, done] {
        // Its records go where the run's go, in order with them.
        base_utils::log::RouteScope route(records.get());
        done(next_block());
      });
    });
    try {
      co_return co_await pulling;
    } catch (const base_utils::ThreadStartError&) {
      // No thread to be had: the pull runs here, as a blocking run's does.
    }
    co_return next_block();
  }
  std::span<const std::uint8_t> whole_input() const override { return source_.whole_bytes(); }
  void skip_whole_input() override { source_.skip_whole_bytes(); }
  std::uint64_t size_hint() const override { return source_.file_size(); }

 private:
  InputSource source_;
  StopSlot stop_;
  bool iterator_;  // an iterator pulled by a task
};

// The work's own cancellation: set when its awaitable was cancelled.
bool work_cancelled() { return dodidod_types::cancellation_requested(); }

// An optional text argument: nothing when absent or None; false on a type error.
bool optional_text(PyObject* value, const char* name, std::optional<std::string>& out) {
  if (!pyapi::given(value)) return true;
  out = pyapi::extract_str(value, name);
  return out.has_value();
}

// The configuration installed at the call, shared: the run's own copy is
// made by the work, without the interpreter lock.
std::shared_ptr<const streaming_core::config::ProcessorConfig> config_snapshot() {
  auto config = streaming_core::config::get_global_config_shared();
  if (!config) return pyapi::raise(PyExc_RuntimeError, config.error()), nullptr;
  return std::move(*config);
}

Outcome failed_run(const StreamingError& error) { return Outcome::error(PyExc_RuntimeError, error.display()); }

std::optional<std::string> present_when_named(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The parts of a result that stream_process and stream_process_text share.
VyrResultsRecord base_record(PipelineOutput& output) {
  VyrResultsRecord record;
  record.sha256 = std::move(output.sha256);
  record.input_blocks = std::move(output.input_blocks);
  record.input_bytes = output.input_bytes;
  record.fingerprints = std::make_shared<const FingerprintMap>(std::move(output.fingerprints));
  record.index_filename = std::move(output.index_filename);
  record.ruva_filename = std::move(output.ruva_filename);
  record.obo = VyrObo{};
  return record;
}

VyrResultsRecord stream_record(PipelineOutput output, bool obo_enabled) {
  VyrResultsRecord record = base_record(output);
  record.json = std::make_shared<const streaming_core::pipeline::JsonPairStore>(std::move(output.json));
  record.json_value_paths = std::move(output.json_value_paths);
  // A run that redacted reports what it redacted, also when no user or API
  // id was named on whose behalf it ran.
  if (obo_enabled && (!output.obo.user_name.empty() || !output.obo.api_id.empty() ||
                      !output.obo.redact_nmers.empty())) {
    record.obo = std::move(output.obo);
  }
  if (output.raw_fingerprints) {
    record.raw_fingerprints = std::make_shared<const FingerprintMap>(std::move(*output.raw_fingerprints));
  }
  record.raw_index_filename = present_when_named(std::move(output.raw_index_filename));
  record.raw_ruva_filename = present_when_named(std::move(output.raw_ruva_filename));
  record.nmer_to_edges = std::move(output.nmer_to_edges);
  record.edge_to_auth = std::move(output.edge_to_auth);
  record.redacted_content = std::move(output.redacted_content);
  record.enriched_results = std::move(output.enriched_results);
  return record;
}

// The record goes on the heap here, without the lock; the result object
// then only takes it over.
Outcome vyr_results_outcome(VyrResultsRecord record) {
  auto made = std::make_shared<std::unique_ptr<VyrResultsRecord>>(std::make_unique<VyrResultsRecord>(std::move(record)));
  return Outcome::build([made] { return pyapi::Object::steal(build_vyr_results(std::move(*made))); });
}

// Whether the run waits on peers (the OBO database and graph, the MORVA
// lookup) and every such wait parks on the I/O loop: it then runs as a
// task, holding no thread while it waits. A run that waits on nothing runs
// as before, as does one with OBO on and no started processor to share: it
// first starts the fallback one, a wait that is no task (and that other
// runs wait for).
bool runs_as_task(const pipeline::PipelineSettings& settings, const streaming_core::config::ProcessorConfig& config) {
  const bool obo = config.obo.enable_obo == true &&
                   (settings.direction == "request" || settings.direction == "response") &&
                   settings.api_user != "DISABLED" && settings.api_id != "DISABLED";
  const bool morva = config.cqf.enable_morva == true && streaming_core::backend::is_api_configured();
  if (!obo) return morva;
  auto shared = streaming_core::config::get_global_obo_processor();
  return shared && shared->has_value();
}

// Runs a pipeline work: as a task parked on the I/O loop between its
// steps, or as blocking work on a thread of its own, awaited or not.
PyObject* run_pipeline_work(std::function<base_utils::Task<Outcome>()> work, bool as_task) {
  if (as_task) return dodidod_types::run_async_task(std::move(work));
  return dodidod_types::run_async([work = std::move(work)]() -> Outcome {
    return base_utils::run_blocking(work(), [] { return dodidod_types::cancellation_requested(); });
  });
}

struct StreamJob {
  std::shared_ptr<pipeline::PipelineRequest> request;
  StopSlot stop;
  std::shared_ptr<const streaming_core::config::ProcessorConfig> config;
};

base_utils::Task<Outcome> stream_work(std::shared_ptr<StreamJob> job) {
  // The run's own copy is made here, without the interpreter lock.
  job->request->config = *job->config;
  const bool obo_enabled = job->request->config.obo.enable_obo.value_or(false);
  auto running = pipeline::stream_process_core_async(std::move(*job->request));
  RunOutcome output = co_await running;
  if (!output && job->stop->has_value()) co_return std::move(**job->stop).into_outcome();
  if (!output) co_return failed_run(output.error());
  co_return vyr_results_outcome(stream_record(std::move(*output), obo_enabled));
}

struct TextJob {
  std::shared_ptr<pipeline::PipelineSettings> settings;
  std::shared_ptr<dodidod_types::HeldBytes> buffer;
  std::shared_ptr<const streaming_core::config::ProcessorConfig> config;
};

base_utils::Task<Outcome> text_work(std::shared_ptr<TextJob> job) {
  job->settings->config = *job->config;
  pipeline::Bytes body = job->buffer->copy();
  job->buffer->reset();
  auto running = pipeline::stream_process_bytes_async(std::move(*job->settings), std::move(body), work_cancelled);
  RunOutcome output = co_await running;
  if (!output) co_return failed_run(output.error());
  co_return vyr_results_outcome(base_record(*output));
}

PyObject* stream_process(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    static const char* const kNames[] = {"input",   "mime_type", "direction", "api_user",
                                         "api_id",  "obo_user",  "obo_api",   "dual_fingerprint"};
    PyObject* arg[8];
    if (!pyapi::parse_args({"stream_process", kNames, 8, 1}, args, kwargs, arg)) return nullptr;
    std::optional<std::string> text[7];
    for (std::size_t i = 1; i < 8; ++i) {
      if (!optional_text(arg[i], kNames[i], text[i - 1])) return nullptr;
    }
    auto& [mime_type, direction, api_user, api_id, obo_user, obo_api, dual] = text;
    auto mode = pipeline::DualFingerprintMode::Off;
    if (dual) {
      auto parsed = pipeline::parse_dual_fingerprint_mode(*dual);
      if (!parsed) {
        return pyapi::raise(PyExc_RuntimeError,
                            fmt::format("Invalid dual_fingerprint value '{}': must be 'off', 'merged', or 'separate'",
                                        *dual));
      }
      mode = *parsed;
    }
    if (!dodidod_types::ensure_runtime_initialized()) return nullptr;

    auto request = std::make_shared<pipeline::PipelineRequest>();
    request->mime_type = mime_type.value_or("application/octet-stream");
    request->direction = direction.value_or("request");
    request->api_user = api_user.value_or("DISABLED");
    request->api_id = api_id.value_or("DISABLED");
    request->obo_user = obo_user.value_or("");
    request->obo_api = obo_api.value_or("");
    request->dual_fp_mode = mode;
    request->keep_received_blocks = false;  // no part of the result shows them
    DLOG_DEBUG(kTarget,
               "stream_process_internal: api_user={}, api_id={}, obo_user={}, obo_api={}, dual_fp_mode={}, "
               "direction={}",
               request->api_user, request->api_id, request->obo_user, request->obo_api,
               pipeline::debug_name(mode), request->direction);

    auto source = InputSource::normalize(arg[0]);
    if (!source) return nullptr;
    auto config = config_snapshot();
    if (!config) return nullptr;
    const bool as_task = runs_as_task(*request, *config);
    auto stop = std::make_shared<std::optional<dodidod_types::InputError>>();
    request->block_source = std::make_unique<PythonBlockSource>(std::move(*source), stop, as_task);
    request->cancelled = work_cancelled;

    auto job = std::make_shared<StreamJob>(StreamJob{std::move(request), std::move(stop), std::move(config)});
    return run_pipeline_work([job] { return stream_work(job); }, as_task);
  });
}

PyObject* stream_process_text(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    static const char* const kNames[] = {"text", "api_user", "api_id"};
    PyObject* arg[3];
    if (!pyapi::parse_args({"stream_process_text", kNames, 3, 1}, args, kwargs, arg)) return nullptr;
    if (!PyUnicode_Check(arg[0])) return pyapi::extract_str(arg[0], "text"), nullptr;
    auto text = dodidod_types::HeldBytes::of_str_utf8(arg[0]);
    if (!text) return nullptr;
    auto buffer = std::make_shared<dodidod_types::HeldBytes>(std::move(*text));
    std::optional<std::string> api_user, api_id;
    if (!optional_text(arg[1], "api_user", api_user) || !optional_text(arg[2], "api_id", api_id)) return nullptr;
    if (!dodidod_types::ensure_runtime_initialized()) return nullptr;
    auto config = config_snapshot();
    if (!config) return nullptr;

    auto settings = std::make_shared<pipeline::PipelineSettings>();
    settings->mime_type = "text/plain";
    settings->keep_received_blocks = false;
    settings->api_user = api_user.value_or("DISABLED");
    settings->api_id = api_id.value_or("DISABLED");
    const bool as_task = runs_as_task(*settings, *config);
    auto job = std::make_shared<TextJob>(TextJob{std::move(settings), std::move(buffer), std::move(config)});
    return run_pipeline_work([job] { return text_work(job); }, as_task);
  });
}

// A sequence of integers in 0..2^64-1 (not a str); nothing with the error set.
std::optional<std::unordered_set<std::uint64_t>> target_nmer_set(PyObject* value) {
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    std::string got;
    if (!pyapi::type_name(value, got)) got = "object";
    pyapi::raise_argument_error("target_nmers", fmt::format("'{}' object cannot be converted to 'Sequence'", got));
    return std::nullopt;
  }
  std::unordered_set<std::uint64_t> nmers;
  Py_ssize_t hint = PySequence_Size(value);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    nmers.reserve(static_cast<std::size_t>(hint));
  }
  pyapi::Object iterator = pyapi::Object::steal(PyObject_GetIter(value));
  if (!iterator) return std::nullopt;
  while (pyapi::Object item = pyapi::Object::steal(PyIter_Next(iterator.get()))) {
    auto nmer = pyapi::extract_u64(item.get(), "target_nmers");
    if (!nmer) return std::nullopt;
    nmers.insert(*nmer);
  }
  if (PyErr_Occurred()) return std::nullopt;
  return nmers;
}

pyapi::Object nmer_chunks_to_py(const std::vector<pipeline::NmerChunk>& chunks) {
  pyapi::Object list = pyapi::Object::steal(PyList_New(0));
  if (!list) return {};
  for (const auto& chunk : chunks) {
    pyapi::Object dict = pyapi::Object::steal(PyDict_New());
    if (!dict) return {};
    const std::pair<const char*, pyapi::Object> items[] = {
        {"start_byte", pyapi::to_py_unsigned(chunk.start_byte)},
        {"end_byte", pyapi::to_py_unsigned(chunk.end_byte)},
        {"nmer_hash", pyapi::to_py_unsigned(chunk.nmer_hash)},
        {"chunk_bytes", pyapi::to_py_bytes(std::string_view(reinterpret_cast<const char*>(chunk.chunk_bytes.data()),
                                                            chunk.chunk_bytes.size()))},
    };
    for (const auto& [key, item] : items) {
      if (!item || PyDict_SetItemString(dict.get(), key, item.get()) != 0) return {};
    }
    if (PyList_Append(list.get(), dict.get()) != 0) return {};
  }
  return list;
}

PyObject* rehash_document(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    static const char* const kNames[] = {"doc_bytes", "target_nmers", "mime_type"};
    PyObject* arg[3];
    if (!pyapi::parse_args({"rehash_document", kNames, 3, 2}, args, kwargs, arg)) return nullptr;
    if (!PyBytes_Check(arg[0])) return pyapi::extract_bytes(arg[0], "doc_bytes"), nullptr;
    auto nmers = target_nmer_set(arg[1]);
    if (!nmers) return nullptr;
    std::optional<std::string> mime_type;
    if (!optional_text(arg[2], "mime_type", mime_type)) return nullptr;
    if (!dodidod_types::ensure_runtime_initialized()) return nullptr;
    if (PyBytes_Size(arg[0]) == 0 || nmers->empty()) return PyList_New(0);

    auto doc = dodidod_types::HeldBytes::of_bytes(arg[0]);
    if (!doc) return nullptr;
    auto config = config_snapshot();
    if (!config) return nullptr;
    struct Job {
      std::shared_ptr<const streaming_core::config::ProcessorConfig> config;
      dodidod_types::HeldBytes doc;
      std::string mime_type;
      std::unordered_set<std::uint64_t> nmers;
    };
    auto job = std::make_shared<Job>(Job{std::move(config), std::move(*doc),
                                         mime_type.value_or("text/plain"), std::move(*nmers)});
    return dodidod_types::run_async([job]() -> Outcome {
      pipeline::Bytes body = job->doc.copy();
      job->doc.reset();
      auto chunks = pipeline::rehash_document_core(*job->config, std::move(body),
                                                   std::move(job->mime_type), job->nmers, work_cancelled);
      if (!chunks) return failed_run(chunks.error());
      return Outcome::build([chunks = std::move(*chunks)] { return nmer_chunks_to_py(chunks); });
    });
  });
}

}  // namespace

PyMethodDef stream_process_def = {
    "stream_process", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_process)),
    METH_VARARGS | METH_KEYWORDS,
    "stream_process(input, mime_type=None, direction=None, api_user=None, api_id=None, obo_user=None, "
    "obo_api=None, dual_fingerprint=None)\n--\n\n" DODIDOD_DOC_stream_process};

PyMethodDef stream_process_text_def = {
    "stream_process_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_process_text)),
    METH_VARARGS | METH_KEYWORDS,
    "stream_process_text(text, api_user=None, api_id=None)\n--\n\n" DODIDOD_DOC_stream_process_text};

PyMethodDef rehash_document_def = {
    "rehash_document", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rehash_document)),
    METH_VARARGS | METH_KEYWORDS, "rehash_document(doc_bytes, target_nmers, mime_type=None)\n--\n\n" DODIDOD_DOC_rehash_document};

}  // namespace dodidod::dodidod_wrap_lib
