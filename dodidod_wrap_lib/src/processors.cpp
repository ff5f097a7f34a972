/*
 * Exposes three asynchronous Python entry points, `process_sha256`, `process_json` and
 * `Fingerprinter.ae`, each taking one `input` argument. Each one calls `prepare` to parse the
 * argument, normalize it into an `InputSource` and read the global configuration, then moves that
 * into a shared `Prepared` for a job started by `run_async`. The job feeds blocks through `drain`
 * into a SHA-256, JSON or AE-chunking processor, finalizes it and turns the result into bytes or a
 * dict. A failure or cancellation at any step becomes an `Outcome` error instead of a value.
 */
#include "dodidod_wrap_lib/processors.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "dodidod_types/async_utils.hpp"
#include "dodidod_types/normalize_generator.hpp"
#include "dodidod_wrap_lib/docstrings.hpp"
#include "dodidod_wrap_lib/py_json.hpp"
#include "dodidod_wrap_lib/py_vyr_results.hpp"
#include "pyapi/args.hpp"
#include "pyapi/convert.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/gil.hpp"
#include "streaming_core/config/global_state.hpp"
#include "streaming_core/pipeline/ae_chunker.hpp"
#include "streaming_core/pipeline/json_processor.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"
#include "streaming_core/pipeline/sha256_processor.hpp"

namespace dodidod::dodidod_wrap_lib {
namespace {

using dodidod_types::InputSource;
using dodidod_types::Outcome;
namespace pipeline = streaming_core::pipeline;
using streaming_core::config::ProcessorConfig;

// The shared calling order: one `input` argument, its source, the configuration.
struct Prepared {
  InputSource source;
  ProcessorConfig config;
};

// Returns nullopt if argument parsing or normalization fails. A configuration failure is raised as
// RuntimeError through the comma expression, which also yields nullopt.
std::optional<Prepared> prepare(const char* function, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"input"};
  PyObject* arg[1];
  if (!pyapi::parse_args({function, kNames, 1, 1}, args, kwargs, arg)) return std::nullopt;
  auto source = InputSource::normalize(arg[0]);
  if (!source) return std::nullopt;
  auto config = streaming_core::config::get_global_config();
  if (!config) return pyapi::raise(PyExc_RuntimeError, config.error()), std::nullopt;
  return Prepared{std::move(*source), std::move(*config)};
}

// Pulls every block into `consume` (which may end the work with an outcome);
// nothing at the end of input, else the outcome that ended it.
template <typename Consume>
std::optional<Outcome> drain(InputSource& source, Consume&& consume) {
  for (;;) {
    // A cancelled awaitable's work stops before its next pull; nobody awaits the outcome.
    if (dodidod_types::cancellation_requested())
      return Outcome::error(PyExc_RuntimeError, std::string(pipeline::kCancelledMessage));
    // `pull` carries either an error or an optional block; an empty optional means the input is
    // exhausted.
    auto pull = source.next_chunk();
    if (!pull) return std::move(pull.error()).into_outcome();
    if (!*pull) return std::nullopt;
    // A non-empty result from `consume` stops the loop at once, so no later blocks are pulled.
    if (auto stop = consume(std::move(**pull))) return stop;
  }
}

PyObject* process_sha256(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    auto prepared = prepare("process_sha256", args, kwargs);
    if (!prepared) return nullptr;
    // The job captures this shared_ptr by value, so the source and configuration stay alive after
    // this call has returned its awaitable.
    auto state = std::make_shared<Prepared>(std::move(*prepared));
    return dodidod_types::run_async([state]() -> Outcome {
      pipeline::Sha256Processor processor;
      auto failed = drain(state->source, [&](const dodidod_types::Block& block) -> std::optional<Outcome> {
        if (auto fed = processor.process_chunk(block); !fed) {
          return Outcome::error(PyExc_RuntimeError, fmt::format("SHA256 processing error: {}", fed.error().display()));
        }
        return std::nullopt;
      });
      if (failed) return std::move(*failed);
      // Runs only after every block was fed without error, since an earlier failure has already
      // returned.
      auto digest = processor.finalize();
      if (!digest) {
        return Outcome::error(PyExc_RuntimeError, fmt::format("SHA256 finalization error: {}", digest.error().display()));
      }
      // The digest bytes are reinterpreted as chars only to build a Python `bytes`; the Python
      // object is made later, in `build`.
      return Outcome::build([digest = std::move(*digest)] {
        return pyapi::to_py_bytes(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
      });
    });
  });
}

// First value seen for a key wins; non-objects and empty objects add nothing.
void merge_first_wins(std::unordered_map<std::string, nlohmann::json>& into, const nlohmann::json& value) {
  if (!value.is_object()) return;
  // `try_emplace` never overwrites, so feeding {"a":1} and then {"a":2,"b":3} leaves a=1 and b=3.
  for (const auto& [key, member] : value.items()) into.try_emplace(key, member);
}

PyObject* process_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    auto prepared = prepare("process_json", args, kwargs);
    if (!prepared) return nullptr;
    auto state = std::make_shared<Prepared>(std::move(*prepared));
    return dodidod_types::run_async([state]() -> Outcome {
      // The buffer and minimum-length limits come from the configuration snapshot taken in
      // `prepare`.
      pipeline::JsonProcessor processor(state->config.json.max_buffer_size, state->config.json.min_object_length);
      std::unordered_map<std::string, nlohmann::json> merged;
      auto failed = drain(state->source, [&](const dodidod_types::Block& block) -> std::optional<Outcome> {
        auto result = processor.process_chunk(block);
        if (!result) {
          return Outcome::error(PyExc_RuntimeError, fmt::format("JSON processing error: {}", result.error().display()));
        }
        // The block's value is every pair kept so far; merging only the pairs
        // this block stored gives the same first-wins map in linear time.
        merge_first_wins(merged, result->changed);
        return std::nullopt;
      });
      if (failed) return std::move(*failed);
      // The values from `finalize` are merged after every block's pairs, so a key already kept
      // from a block keeps its earlier value.
      for (const auto& value : std::move(processor).finalize()) merge_first_wins(merged, value);
      return Outcome::build([merged = std::move(merged)]() -> pyapi::Object {
        // Any failure returns an empty Object, which drops the partly built dict along with it.
        pyapi::Object dict = pyapi::Object::steal(PyDict_New());
        if (!dict) return {};
        for (const auto& [key, value] : merged) {
          // Keys are handed back as Python `bytes`, not `str`.
          pyapi::Object py_key = pyapi::to_py_bytes(key);
          pyapi::Object py_value = pyapi::Object::steal(json_to_py(value));
          if (!py_key || !py_value || PyDict_SetItem(dict.get(), py_key.get(), py_value.get()) != 0) return {};
        }
        return dict;
      });
    });
  });
}

// ---- Fingerprinter ------------------------------------------------------------------

struct FingerprinterObject {
  // Holds only the object header, so instances carry no state and `ae` ignores its `self`.
  PyObject_HEAD
};

PyObject* fingerprinter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    if (!pyapi::parse_args({"Fingerprinter", nullptr, 0, 0}, args, kwargs, nullptr)) return nullptr;
    // Allocates through the type's own `tp_alloc` slot, which works for a heap type built from a
    // spec.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return alloc(type, 0);
  });
}

void fingerprinter_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  // Instances of a heap type hold a reference to their type, so it is dropped here after the
  // memory is freed.
  Py_DECREF(type);
}

PyObject* fingerprinter_ae(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    auto prepared = prepare("ae", args, kwargs);
    if (!prepared) return nullptr;
    auto state = std::make_shared<Prepared>(std::move(*prepared));
    return dodidod_types::run_async([state]() -> Outcome {
      pipeline::AeChunker chunker(state->config.chunker.ae_window, state->config.chunker.key_bits);
      pipeline::FingerprintMap result;
      auto failed = drain(state->source, [&](const dodidod_types::Block& block) -> std::optional<Outcome> {
        // Fingerprints are merged only when `process` returns some for this block.
        if (auto settled = chunker.process(block)) pipeline::merge_fingerprints(result, std::move(*settled));
        return std::nullopt;
      });
      if (failed) return std::move(*failed);
      // `finalize` consumes the chunker and may yield the fingerprints still held after the last
      // block.
      if (auto tail = std::move(chunker).finalize()) pipeline::merge_fingerprints(result, std::move(*tail));
      // The dict of a large body takes long to build: it is built here, with
      // the lock handed to others as it goes, not on the caller's event loop.
      auto gil = pyapi::Gil::acquire();
      // The dict cannot be built without the interpreter lock, so this failure becomes an error
      // outcome.
      if (!gil) return Outcome::error(PyExc_RuntimeError, "the interpreter is shutting down");
      pyapi::Object dict = pyapi::Object::steal(fingerprints_to_dict(result));
      // If `fingerprints_to_dict` returns null, the job reports through `Outcome::current_error`.
      if (!dict) return Outcome::current_error();
      return Outcome::value(std::move(dict));
    });
  });
}

// The cast through `void (*)()` lets a three-argument keyword function be stored as a
// `PyCFunction`; the all-null entry ends the table.
PyMethodDef g_fingerprinter_methods[] = {
    {"ae", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fingerprinter_ae)),
     METH_VARARGS | METH_KEYWORDS, "ae($self, input)\n--\n\n" DODIDOD_DOC_Fingerprinter_ae},
    {nullptr, nullptr, 0, nullptr},
};

// The "name(...)\n--\n\n" prefix is the docstring form Python reads as the text signature.
PyType_Slot g_fingerprinter_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(fingerprinter_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(fingerprinter_dealloc)},
    {Py_tp_methods, g_fingerprinter_methods},
    {Py_tp_doc, const_cast<char*>("Fingerprinter()\n--\n\n" DODIDOD_DOC_Fingerprinter)},
    {0, nullptr},
};
// Instances are exactly `FingerprinterObject` in size, with no variable-length items.
PyType_Spec g_fingerprinter_spec = {"dodidod_wrap.Fingerprinter", sizeof(FingerprinterObject), 0,
                                    Py_TPFLAGS_DEFAULT, g_fingerprinter_slots};
pyapi::TypeCell g_fingerprinter_type(&g_fingerprinter_spec);

}  // namespace

// Gives other code access to the type cell that holds the Fingerprinter type spec.
pyapi::TypeCell& fingerprinter_type() { return g_fingerprinter_type; }

// These definitions are visible outside the anonymous namespace and use the same cast and
// signature-docstring form as `ae`.
PyMethodDef process_sha256_def = {"process_sha256",
                                  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(process_sha256)),
                                  METH_VARARGS | METH_KEYWORDS, "process_sha256(input)\n--\n\n" DODIDOD_DOC_process_sha256};
PyMethodDef process_json_def = {"process_json",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(process_json)),
                                METH_VARARGS | METH_KEYWORDS, "process_json(input)\n--\n\n" DODIDOD_DOC_process_json};

}  // namespace dodidod::dodidod_wrap_lib
