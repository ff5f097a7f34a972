/*
 * Python entry points for OBO decisions and for redaction explanations. request_obo, response_obo
 * and original_call_terminated validate and convert their arguments while holding the lock, pack
 * them into a shared job and hand a coroutine to run_async_task. Each coroutine gets an OboContext
 * from obo_context, awaits the streaming_core operation, releases the processor and builds its
 * Python result through an Outcome. explain_redaction runs synchronously: it looks up one hash in
 * dicts the caller supplies and returns a dict that ends with a readable explanation.
 */
#include "dodidod_wrap_lib/obo.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dodidod_types/async_utils.hpp"
#include "dodidod_wrap_lib/docstrings.hpp"
#include "pyapi/args.hpp"
#include "pyapi/convert.hpp"
#include "pyapi/errors.hpp"
#include "streaming_core/config/global_state.hpp"
#include "streaming_core/obo/obo_operations.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"

namespace dodidod::dodidod_wrap_lib {
namespace {

using dodidod_types::Outcome;
namespace obo = streaming_core::obo;
namespace config = streaming_core::config;

// Falls back to "object" when the type name cannot be read.
std::string type_of(PyObject* value) {
  std::string got;
  if (!pyapi::type_name(value, got)) got = "object";
  return got;
}

// Raises an argument error naming the parameter and the type that was passed.
bool require_dict(PyObject* value, const char* name) {
  if (PyDict_Check(value)) return true;
  pyapi::raise_argument_error(name, fmt::format("'{}' object cannot be converted to 'PyDict'", type_of(value)));
  return false;
}

// A text argument: `fallback` when absent or None; nothing with the error set.
std::optional<std::string> text_or(PyObject* value, const char* name, std::string_view fallback) {
  if (!pyapi::given(value)) return std::string(fallback);
  return pyapi::extract_str(value, name);
}

// A key as an nmer: 0..2^64-1 as itself, -2^63..-1 by its bit pattern.
std::optional<std::uint64_t> nmer_key(PyObject* key) {
  pyapi::Object index = pyapi::Object::steal(PyNumber_Index(key));
  if (!index) return PyErr_Clear(), std::nullopt;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // -1 with an error set means the value is negative or too large, so the signed reading is tried
  // next.
  if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return value;
  PyErr_Clear();
  long long negative = PyLong_AsLongLong(index.get());
  if (negative == -1 && PyErr_Occurred()) return PyErr_Clear(), std::nullopt;
  return static_cast<std::uint64_t>(negative);
}

// The chunk and its map, copied for the work; nothing with the error set.
struct ChunkArgs {
  std::vector<std::uint8_t> chunk;
  obo::FingerprintMap chunk_dict;
};

std::optional<ChunkArgs> chunk_args(const char* function, PyObject* chunk, PyObject* chunk_dict) {
  auto bytes = pyapi::extract_bytes(chunk, "chunk");
  if (!bytes) return std::nullopt;
  // The chunk's bytes are copied into the job's vector.
  ChunkArgs out{std::vector<std::uint8_t>(bytes->begin(), bytes->end()), {}};
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next hands out borrowed key and value references.
  while (PyDict_Next(chunk_dict, &pos, &key, &value)) {
    auto nmer = nmer_key(key);
    if (!nmer) {
      pyapi::raise(PyExc_RuntimeError, fmt::format("{}: Invalid key type in chunk_dict", function));
      return std::nullopt;
    }
    if (!PyBytes_Check(value)) {
      pyapi::raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyBytes'", type_of(value)));
      return std::nullopt;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value, &data, &size) != 0) return std::nullopt;
    // Keys that convert to the same nmer, such as -1 and 2**64-1, collapse into one entry, and the
    // later one in dict order wins.
    out.chunk_dict.insert_or_assign(
        *nmer, streaming_core::pipeline::ChunkView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)));
  }
  return out;
}

// The shared processor and a configuration copy for a work, or the error that
// ends it. No processor is reported before the configuration is asked for, so
// a call before `configure` says what is missing.
struct OboContext {
  // Holds the installed processor or the fallback; whoever ends the work hands it to obo::release.
  obo::OboProcessor processor;
  config::ProcessorConfig config;
};

// With `deciding`, a configuration that has OBO on but no started processor
// (its start failed) still gives a context: the process-wide fallback
// processor, or none usable, and the decision then goes on without the
// database rather than letting anything through. A start of the fallback
// under way is waited for until the database wait has passed, holding no
// thread.
base_utils::Task<std::expected<OboContext, Outcome>> obo_context(bool deciding) {
  // Taken before any await, so the fallback deadline counts from the call.
  const auto called = std::chrono::steady_clock::now();
  auto shared = config::get_global_obo_processor();
  if (!shared) co_return std::unexpected(Outcome::error(PyExc_RuntimeError, shared.error()));
  // True only when a processor is installed in the global state.
  const bool installed = shared->has_value();
  auto copied = config::get_global_config();
  // Before `configure`, or with OBO off, there is nothing to decide.
  if (!installed && (!deciding || !copied || copied->obo.enable_obo != true))
    co_return std::unexpected(Outcome::error(PyExc_RuntimeError, "OBO processor not available"));
  // Without an installed processor a default one stands in, which the fallback may replace further
  // down.
  OboContext context{installed ? std::move(**shared) : obo::OboProcessor(), {}};
  if (!copied) {
    // The processor taken above is released before this error return.
    obo::release(context.processor);
    co_return std::unexpected(Outcome::error(PyExc_RuntimeError, copied.error()));
  }
  context.config = std::move(*copied);
  if (!installed) {
    // Deadline is the call time plus the acquire timeout read from the environment.
    const auto deadline = called + obo::pool_settings_from_environment().acquire_timeout;
    auto starting = streaming_core::pipeline::fallback_obo_processor_async(context.config, deadline);
    // A failed or late start leaves the default processor in place.
    if (auto fallback = co_await starting) context.processor = std::move(*fallback);
  }
  co_return context;
}

// Keys are "obo.user.name", "obo.api.id" and "obo.redact.nmers"; any failed conversion or insert
// returns an empty Object with the error set.
pyapi::Object obo_result_to_dict(const obo::OboResult& result) {
  pyapi::Object dict = pyapi::Object::steal(PyDict_New());
  if (!dict) return {};
  pyapi::Object nmers = pyapi::Object::steal(PyList_New(static_cast<Py_ssize_t>(result.redact_nmers.size())));
  if (!nmers) return {};
  for (std::size_t i = 0; i < result.redact_nmers.size(); ++i) {
    pyapi::Object item = pyapi::to_py_unsigned(result.redact_nmers[i]);
    if (!item) return {};
    // PyList_SetItem steals the reference, hence release.
    PyList_SetItem(nmers.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  const std::pair<const char*, pyapi::Object> items[] = {
      {"obo.user.name", pyapi::to_py(result.user_name)},
      {"obo.api.id", pyapi::to_py(result.api_id)},
      {"obo.redact.nmers", std::move(nmers)},
  };
  for (const auto& [key, item] : items) {
    if (!item || PyDict_SetItemString(dict.get(), key, item.get()) != 0) return {};
  }
  return dict;
}

// The result is moved into the lambda; Outcome::build runs it to produce the dict.
Outcome decision_outcome(obo::OboResult result) {
  return Outcome::build([result = std::move(result)] { return obo_result_to_dict(result); });
}

// obo_user and obo_api stay empty for request decisions.
struct DecisionJob {
  ChunkArgs args;
  std::string mime_type;
  std::string api_user;
  std::string api_id;
  std::string obo_user;
  std::string obo_api;
};

// The decisions as tasks: their database waits park on the I/O loop. Each
// owns its job and context for as long as it runs.
base_utils::Task<Outcome> request_obo_work(std::shared_ptr<DecisionJob> job) {
  auto contexting = obo_context(true);
  auto context = co_await contexting;
  if (!context) co_return std::move(context.error());
  // The chunk map is moved into the call, so the job's map is not usable afterwards.
  auto deciding = obo::request_obo_async(job->args.chunk, std::move(job->args.chunk_dict), job->mime_type,
                                         job->api_user, job->api_id, context->processor, context->config, true);
  obo::OboOutcome outcome = co_await deciding;
  // Released after the decision; this awaited decision is the only step between fetching and
  // releasing the processor.
  obo::release(context->processor);
  co_return decision_outcome(std::move(outcome.result));
}

base_utils::Task<Outcome> response_obo_work(std::shared_ptr<DecisionJob> job) {
  auto contexting = obo_context(true);
  auto context = co_await contexting;
  if (!context) co_return std::move(context.error());
  auto deciding = obo::response_obo_async(job->args.chunk, std::move(job->args.chunk_dict), job->mime_type,
                                          job->api_user, job->api_id, job->obo_user, job->obo_api,
                                          context->processor, context->config, true);
  obo::OboOutcome outcome = co_await deciding;
  obo::release(context->processor);
  co_return decision_outcome(std::move(outcome.result));
}

base_utils::Task<Outcome> terminated_work(std::shared_ptr<std::pair<std::string, std::string>> job) {
  // With deciding false there is no fallback, so a call made before configuration, or without an
  // installed processor, fails.
  auto contexting = obo_context(false);
  auto context = co_await contexting;
  if (!context) co_return std::move(context.error());
  auto terminating = obo::original_call_terminated_async(context->processor, job->first, job->second);
  const std::int32_t ended = co_await terminating;
  obo::release(context->processor);
  co_return Outcome::build([ended] { return pyapi::to_py(static_cast<std::int64_t>(ended)); });
}

PyObject* request_obo(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    static const char* const kNames[] = {"chunk", "chunk_dict", "mime_type", "api_user", "api_id"};
    PyObject* arg[5];
    // Five names, and chunk and chunk_dict are required.
    if (!pyapi::parse_args({"request_obo", kNames, 5, 2}, args, kwargs, arg)) return nullptr;
    if (!PyBytes_Check(arg[0])) return pyapi::extract_bytes(arg[0], "chunk"), nullptr;
    if (!require_dict(arg[1], "chunk_dict")) return nullptr;
    // Absent or None mime_type, api_user and api_id fall back to these texts.
    auto mime_type = text_or(arg[2], "mime_type", "application/octet-stream");
    if (!mime_type) return nullptr;
    auto api_user = text_or(arg[3], "api_user", "anonymous");
    if (!api_user) return nullptr;
    auto api_id = text_or(arg[4], "api_id", "default");
    if (!api_id) return nullptr;
    // Text arguments are checked before the map is converted, so their errors are reported first.
    auto converted = chunk_args("request_obo", arg[0], arg[1]);
    if (!converted) return nullptr;
    if (!dodidod_types::ensure_runtime_initialized()) return nullptr;
    auto job = std::make_shared<DecisionJob>(
        DecisionJob{std::move(*converted), std::move(*mime_type), std::move(*api_user), std::move(*api_id), {}, {}});
    // The lambda captures the shared job, keeping it alive for as long as the coroutine runs.
    return dodidod_types::run_async_task([job] { return request_obo_work(job); });
  });
}

PyObject* response_obo(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    static const char* const kNames[] = {"chunk", "chunk_dict", "mime_type", "api_user",
                                         "api_id", "obo_user", "obo_api"};
    PyObject* arg[7];
    if (!pyapi::parse_args({"response_obo", kNames, 7, 2}, args, kwargs, arg)) return nullptr;
    if (!PyBytes_Check(arg[0])) return pyapi::extract_bytes(arg[0], "chunk"), nullptr;
    if (!require_dict(arg[1], "chunk_dict")) return nullptr;
    // Entry i is the default for kNames[i + 2], that is mime_type through obo_api.
    static constexpr std::string_view kDefaults[] = {"application/octet-stream", "anonymous", "default", "anonymous",
                                                     "default"};
    std::string text[5];
    for (std::size_t i = 0; i < 5; ++i) {
      auto value = text_or(arg[i + 2], kNames[i + 2], kDefaults[i]);
      if (!value) return nullptr;
      text[i] = std::move(*value);
    }
    auto converted = chunk_args("response_obo", arg[0], arg[1]);
    if (!converted) return nullptr;
    if (!dodidod_types::ensure_runtime_initialized()) return nullptr;
    auto job = std::make_shared<DecisionJob>(DecisionJob{std::move(*converted), std::move(text[0]),
                                                         std::move(text[1]), std::move(text[2]),
                                                         std::move(text[3]), std::move(text[4])});
    return dodidod_types::run_async_task([job] { return response_obo_work(job); });
  });
}

PyObject* original_call_terminated(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    static const char* const kNames[] = {"api_user", "api_id"};
    PyObject* arg[2];
    // Both arguments are optional and default like those of request_obo.
    if (!pyapi::parse_args({"original_call_terminated", kNames, 2, 0}, args, kwargs, arg)) return nullptr;
    auto api_user = text_or(arg[0], "api_user", "anonymous");
    if (!api_user) return nullptr;
    auto api_id = text_or(arg[1], "api_id", "default");
    if (!api_id) return nullptr;
    if (!dodidod_types::ensure_runtime_initialized()) return nullptr;
    auto job = std::make_shared<std::pair<std::string, std::string>>(std::move(*api_user), std::move(*api_id));
    return dodidod_types::run_async_task([job] { return terminated_work(job); });
  });
}

// ---- explain_redaction ------------------------------------------------------------

// The sequence's items as texts; nothing with the error set.
std::optional<std::vector<std::string>> edge_ids(PyObject* value) {
  // A str is itself a sequence, so it is rejected explicitly.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    pyapi::raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", type_of(value)));
    return std::nullopt;
  }
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) return std::nullopt;
  std::vector<std::string> ids;
  for (Py_ssize_t i = 0; i < size; ++i) {
    pyapi::Object item = pyapi::Object::steal(PySequence_GetItem(value, i));
    if (!item) return std::nullopt;
    if (!PyUnicode_Check(item.get())) {
      pyapi::raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyString'", type_of(item.get())));
      return std::nullopt;
    }
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item.get(), &length);
    if (text == nullptr) return std::nullopt;
    ids.emplace_back(text, static_cast<std::size_t>(length));
  }
  return ids;
}

// A member of an authorisation record that counts only when it is a str.
std::optional<std::string> str_member(PyObject* record, const char* name) {
  PyObject* value = PyDict_GetItemString(record, name);  // borrowed; lookup errors count as absent
  if (value == nullptr || !PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &length);
  if (text == nullptr) return PyErr_Clear(), std::nullopt;
  return std::string(text, static_cast<std::size_t>(length));
}

// Example: edge e1 with {"decision": "deny", "auth.owner": "a", "auth.allow": "a", "reason": "r"}
// gives "Content matches edge e1 (decision: deny), owner: a. Reason: r"; allowed is left out
// because it equals the owner.
std::string describe_record(const std::string& edge, PyObject* record) {
  const auto decision = str_member(record, "decision");
  std::string out = fmt::format("Content matches edge {} (decision: {})", edge, decision.value_or("unknown"));
  const auto owner = str_member(record, "auth.owner");
  if (auto source = str_member(record, "source.name")) out += fmt::format(", source: {}", *source);
  if (owner) out += fmt::format(", owner: {}", *owner);
  // With no owner the allow value is compared with "", so any non-empty allow is printed.
  if (auto allow = str_member(record, "auth.allow"); allow && *allow != owner.value_or(""))
    out += fmt::format(", allowed: {}", *allow);
  if (auto reason = str_member(record, "reason")) out += fmt::format(". Reason: {}", *reason);
  if (auto rule = str_member(record, "rule_id")) out += fmt::format(" (policy: {})", *rule);
  return out;
}

PyObject* explain_redaction(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    static const char* const kNames[] = {"nmer_hash", "nmer_to_edges", "edge_to_auth", "nmer_to_json_paths",
                                         "obo_redact_nmers"};
    PyObject* arg[5];
    // Five names, and the first three are required.
    if (!pyapi::parse_args({"explain_redaction", kNames, 5, 3}, args, kwargs, arg)) return nullptr;
    auto nmer = pyapi::extract_u64(arg[0], "nmer_hash");
    if (!nmer) return nullptr;
    if (!require_dict(arg[1], "nmer_to_edges") || !require_dict(arg[2], "edge_to_auth")) return nullptr;
    // json_paths stays null when the argument is not given, and the path lookup is then skipped.
    PyObject* json_paths = pyapi::given(arg[3]) ? arg[3] : nullptr;
    if (json_paths != nullptr && !require_dict(json_paths, "nmer_to_json_paths")) return nullptr;
    std::optional<std::vector<std::uint64_t>> redact;
    if (pyapi::given(arg[4])) {
      PyObject* list = arg[4];
      if (PyUnicode_Check(list) || !PySequence_Check(list)) {
        return pyapi::raise_argument_error(
            "obo_redact_nmers", fmt::format("'{}' object cannot be converted to 'Sequence'", type_of(list)));
      }
      pyapi::Object iterator = pyapi::Object::steal(PyObject_GetIter(list));
      if (!iterator) return nullptr;
      redact.emplace();
      // The loop ends when PyIter_Next returns null; the check after it tells exhaustion apart
      // from an iteration error.
      while (pyapi::Object item = pyapi::Object::steal(PyIter_Next(iterator.get()))) {
        auto value = pyapi::extract_u64(item.get(), "obo_redact_nmers");
        if (!value) return nullptr;
        redact->push_back(*value);
      }
      if (PyErr_Occurred()) return nullptr;
    }

    // The hash as a Python int serves as the key for both lookups and is returned as nmer_hash.
    pyapi::Object key = pyapi::to_py_unsigned(*nmer);
    if (!key) return nullptr;
    std::vector<std::string> edges;
    // A hash missing from nmer_to_edges leaves the edge list empty.
    if (PyObject* found = PyDict_GetItemWithError(arg[1], key.get())) {
      auto ids = edge_ids(found);
      if (!ids) return nullptr;
      edges = std::move(*ids);
    } else if (PyErr_Occurred()) {
      return nullptr;
    }

    std::optional<std::string> json_path;
    if (json_paths != nullptr) {
      // A missing or non-str path, or a lookup error, just leaves json_path empty.
      PyObject* found = PyDict_GetItemWithError(json_paths, key.get());
      if (found == nullptr) {
        PyErr_Clear();
      } else if (PyUnicode_Check(found)) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(found, &length);
        if (text == nullptr) {
          PyErr_Clear();
        } else {
          json_path.emplace(text, static_cast<std::size_t>(length));
        }
      }
    }
    // True only when obo_redact_nmers was given and contains this hash.
    const bool obo_triggered = redact && std::find(redact->begin(), redact->end(), *nmer) != redact->end();

    pyapi::Object decisions = pyapi::Object::steal(PyList_New(0));
    if (!decisions) return nullptr;
    std::vector<std::string> descriptions;
    for (const std::string& edge : edges) {
      pyapi::Object edge_key = pyapi::to_py(edge);
      if (!edge_key) return nullptr;
      PyObject* record = PyDict_GetItemWithError(arg[2], edge_key.get());
      // An edge with no auth record adds None to decisions and a placeholder description.
      if (record == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        if (PyList_Append(decisions.get(), Py_None) != 0) return nullptr;
        descriptions.push_back(fmt::format("Content matches edge {} (no auth data available)", edge));
        continue;
      }
      if (PyList_Append(decisions.get(), record) != 0) return nullptr;
      // A non-dict record is still listed in decisions but gets no description.
      if (PyDict_Check(record)) descriptions.push_back(describe_record(edge, record));
    }

    std::string explanation = json_path ? fmt::format("Content at JSON path '{}' was redacted. ", *json_path)
                                        : std::string("Content was redacted. ");
    if (obo_triggered) explanation += "This was triggered by OBO (On-Behalf-Of) policy enforcement. ";
    // If every record was a non-dict there are no descriptions, and the "did not match" text
    // appears even though edges were found. Example: path "$.a", triggered, one description D
    // gives "Content at JSON path '$.a' was redacted. This was triggered by OBO (On-Behalf-Of)
    // policy enforcement. D."
    if (descriptions.empty()) {
      explanation += fmt::format("Nmer hash {} did not match any known edges.", *nmer);
    } else {
      explanation += fmt::format("{}.", fmt::join(descriptions, ". "));
    }

    pyapi::Object result = pyapi::Object::steal(PyDict_New());
    if (!result) return nullptr;
    pyapi::Object path_value = json_path ? pyapi::to_py(*json_path) : pyapi::Object::borrow(Py_None);
    const std::pair<const char*, pyapi::Object> items[] = {
        {"nmer_hash", std::move(key)},
        {"edges", pyapi::to_py_list(edges)},
        {"json_path", std::move(path_value)},
        {"obo_triggered", pyapi::to_py_bool(obo_triggered)},
        {"auth_decisions", std::move(decisions)},
        {"explanation", pyapi::to_py(explanation)},
    };
    for (const auto& [name, item] : items) {
      if (!item || PyDict_SetItemString(result.get(), name, item.get()) != 0) return nullptr;
    }
    return result.release();
  });
}

}  // namespace

// Every optional text argument shows as None in the signature and takes its fallback text at run
// time.
PyMethodDef request_obo_def = {
    "request_obo", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(request_obo)),
    METH_VARARGS | METH_KEYWORDS,
    "request_obo(chunk, chunk_dict, mime_type=None, api_user=None, api_id=None)\n--\n\n" DODIDOD_DOC_request_obo};

PyMethodDef response_obo_def = {
    "response_obo", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(response_obo)),
    METH_VARARGS | METH_KEYWORDS,
    "response_obo(chunk, chunk_dict, mime_type=None, api_user=None, api_id=None, obo_user=None, obo_api=None)"
    "\n--\n\n" DODIDOD_DOC_response_obo};

PyMethodDef original_call_terminated_def = {
    "original_call_terminated",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(original_call_terminated)),
    METH_VARARGS | METH_KEYWORDS, "original_call_terminated(api_user=None, api_id=None)\n--\n\n"
    DODIDOD_DOC_original_call_terminated};

PyMethodDef explain_redaction_def = {
    "explain_redaction", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(explain_redaction)),
    METH_VARARGS | METH_KEYWORDS,
    "explain_redaction(nmer_hash, nmer_to_edges, edge_to_auth, nmer_to_json_paths=None, obo_redact_nmers=None)"
    "\n--\n\n" DODIDOD_DOC_explain_redaction};

}  // namespace dodidod::dodidod_wrap_lib
