/*
 * Exposes Python-callable functions that post exchange events, WebSocket messages, redaction
 * events and stored objects to the back end, plus helpers for API ids, API names, xxhash64 and API
 * discovery. Each posting entry point records when Python called, then, with the interpreter lock
 * held, copies its arguments in parameter order into a shared post struct, stopping at the first
 * argument that fails. It then hands run_body a body that calls the events library with that post.
 * run_body runs the body either blocking or as an awaitable, and turns its PostResult into a
 * Python bool or a RuntimeError built from a per-function prefix. Every post reads the one
 * process-wide SystemDocumentEnvironment.
 */
#include "dodidod_wrap_lib/posting.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base_utils/log.hpp"
#include "base_utils/made_once.hpp"
#include "dodidod_types/async_utils.hpp"
#include "dodidod_wrap_lib/docstrings.hpp"
#include "dodidod_wrap_lib/py_json.hpp"
#include "dodidod_wrap_lib/py_vyr_results.hpp"
#include "pyapi/args.hpp"
#include "pyapi/convert.hpp"
#include "pyapi/errors.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/events/api_discovery.hpp"
#include "streaming_core/events/posting.hpp"

DODIDOD_LOG_MODULE("dodidod_wrap_lib::posting")

namespace dodidod::dodidod_wrap_lib {
namespace {

namespace events = streaming_core::events;
using dodidod_types::Outcome;

// Log target of this file's own messages, such as the warning for dropped metadata; it differs
// from the module name given above.
constexpr std::string_view kTarget = "dodidod::tazel_apis";

// ---- argument extraction: copies, in parameter order ---------------------------------

bool text_arg(PyObject* object, const char* name, std::string& out) {
  // On failure `out` is left untouched and false goes back, so the caller's `||` chain stops at
  // this argument.
  auto text = pyapi::extract_str(object, name);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

bool optional_text_arg(PyObject* object, const char* name, std::optional<std::string>& out) {
  // An argument that was not given leaves `out` as it was, so the field keeps its empty optional.
  if (!pyapi::given(object)) return true;
  auto text = pyapi::extract_str(object, name);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

// bytes (subclasses too) only; bytearray, memoryview and str are refused.
bool bytes_arg(PyObject* object, const char* name, std::string& out) {
  auto bytes = pyapi::extract_bytes(object, name);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

// A dict that cannot become JSON is dropped, with a warning saying why.
bool metadata_arg(PyObject* object, std::optional<nlohmann::json>& out) {
  if (!pyapi::given(object)) return true;
  // Only a dict is accepted; any other given value ends the call with an argument error naming its
  // type.
  if (!PyDict_Check(object)) {
    std::string got;
    if (!pyapi::type_name(object, got)) got = "object";
    pyapi::raise_argument_error("metadata", fmt::format("'{}' object cannot be converted to 'PyDict'", got));
    return false;
  }
  auto value = py_to_json(object);
  // Unlike a wrong type, a dict that py_to_json cannot convert does not fail the call: the post
  // goes ahead with `out` unset.
  if (!value) {
    DLOG_WARN(kTarget, "Metadata dropped: {}", value.error());
    return true;
  }
  out = std::move(*value);
  return true;
}

// The few fields of a result object that a post needs, copied out while the lock is held so the
// post owns them.
struct ResultCopy {
  std::string sha256;
  std::uint64_t input_bytes = 0;
  std::optional<streaming_core::obo::OboResult> obo;
};

bool result_arg(PyObject* object, const char* name, ResultCopy& out) {
  auto fields = borrow_vyr_posting_fields(object, name);
  if (!fields) return false;
  // The borrowed view's bytes are copied into an owned string, since the post outlives this call.
  out.sha256.assign(reinterpret_cast<const char*>(fields->sha256.data()), fields->sha256.size());
  out.input_bytes = fields->input_bytes;
  out.obo = std::move(fields->obo);
  return true;
}

// ---- running a body --------------------------------------------------------------------

// The process's own sources, read by every post: they hold nothing a post
// changes, so one serves them all rather than a copy kept by each waiting
// post.
events::DocumentEnvironment& system_environment() {
  // constinit makes the holder ready before any dynamic initialisation; the first call to get
  // builds the environment and every later call returns that same object.
  static constinit base_utils::MadeOnce<events::SystemDocumentEnvironment> shared;
  return shared.get([] { return new events::SystemDocumentEnvironment(); });
}

// Runs the body with the interpreter lock released: blocking, or as an
// awaitable when the calling thread runs an event loop, whose waits on the
// back end then hold no thread. The body's task borrows what the body holds
// (the post's arguments): the conversion of its result, which lives as long
// as the task, keeps them. Its requests' timeouts count from `called`, when
// Python called: reading the arguments is the call's time too.
template <typename Body>
PyObject* run_body(bool awaitable, std::string_view prefix, dodidod_types::CallTime called, Body body) {
  // `prefix` is a runtime string holding one `{}`, hence fmt::runtime; e.g. the prefix "Error
  // posting event: {}" with the error "timeout" gives "Error posting event: timeout". Every caller
  // passes a literal or a constexpr view, so the captured view stays valid.
  auto outcome = [prefix, body](events::PostResult&& result) {
    if (!result) return Outcome::error(PyExc_RuntimeError, fmt::format(fmt::runtime(prefix), result.error()));
    // The value is captured here and turned into a Python bool only when the Outcome is built.
    return Outcome::build([value = *result] { return pyapi::to_py_bool(value); });
  };
  // The environment is fetched when the work starts, so the first post to run is the one that
  // creates it.
  std::function<base_utils::Task<events::PostResult>()> work = [body] { return body(system_environment()); };
  return awaitable
             ? dodidod_types::run_async_task<events::PostResult>(std::move(work), std::move(outcome), called)
             : dodidod_types::run_task_as_sync<events::PostResult>(std::move(work), std::move(outcome), called);
}

// A steady clock, so wall-clock changes do not stretch or shrink a request's timeout.
dodidod_types::CallTime called_now() { return std::chrono::steady_clock::now(); }

// ---- post_event, post_normalized_event -------------------------------------------------

const char* const kExchangeNames[] = {"api_id",           "api_path",          "request_result",
                                      "response_result",  "request_raw_bytes", "response_raw_bytes",
                                      "api_host",         "from_host",         "request_content_type",
                                      "response_content_type", "metadata"};

// Eleven names, of which the first six (api_id through response_raw_bytes) are required; the rest
// default to nothing.
std::shared_ptr<events::ExchangePost> exchange_args(const char* function, PyObject* args, PyObject* kwargs) {
  PyObject* arg[11];
  // On a parse failure the error is already set, and nullptr goes back to the boundary.
  if (!pyapi::parse_args({function, kExchangeNames, 11, 6}, args, kwargs, arg)) return nullptr;
  auto post = std::make_shared<events::ExchangePost>();
  ResultCopy request, response;
  // Evaluated left to right, so the reported error belongs to the first bad argument in parameter
  // order.
  if (!text_arg(arg[0], "api_id", post->api_id) || !text_arg(arg[1], "api_path", post->api_path) ||
      !result_arg(arg[2], "request_result", request) || !result_arg(arg[3], "response_result", response) ||
      !bytes_arg(arg[4], "request_raw_bytes", post->request_raw) ||
      !bytes_arg(arg[5], "response_raw_bytes", post->response_raw) ||
      !optional_text_arg(arg[6], "api_host", post->api_host) ||
      !optional_text_arg(arg[7], "from_host", post->from_host) ||
      !optional_text_arg(arg[8], "request_content_type", post->request_content_type) ||
      !optional_text_arg(arg[9], "response_content_type", post->response_content_type) ||
      !metadata_arg(arg[10], post->metadata)) {
    return nullptr;
  }
  // Reached only once every argument has converted; the two result copies are then split into the
  // request and response fields.
  post->request_sha256 = std::move(request.sha256);
  post->response_sha256 = std::move(response.sha256);
  post->request_input_bytes = request.input_bytes;
  post->response_input_bytes = response.input_bytes;
  post->request_obo = std::move(request.obo);
  post->response_obo = std::move(response.obo);
  return post;
}

// The events function is a template argument, so each of the four entry points below gets its own
// instantiation of this one shape.
template <base_utils::Task<events::PostResult> (*Body)(const events::ExchangePost&, events::DocumentEnvironment&)>
PyObject* exchange_function(const char* function, bool awaitable, std::string_view prefix, PyObject* args,
                            PyObject* kwargs) {
  // Taken before the boundary and argument parsing, so those count toward the requests' timeouts.
  const auto called = called_now();
  return pyapi::boundary([&]() -> PyObject* {
    auto post = exchange_args(function, args, kwargs);
    if (!post) return nullptr;
    // The lambda holds the shared post, keeping it alive for as long as the body's task can read
    // it.
    return run_body(awaitable, prefix, called,
                    [post](events::DocumentEnvironment& env) { return Body(*post, env); });
  });
}

// Each prefix carries one `{}` slot, which receives the error text from the back end.
constexpr std::string_view kEventPrefix = "Error posting event: {}";
constexpr std::string_view kNormalizedPrefix = "Error posting normalized event: {}";

// The four exchange entry points differ only in the events function, the name used in argument
// errors, the awaitable flag and the prefix.
PyObject* post_event(PyObject*, PyObject* args, PyObject* kwargs) {
  return exchange_function<events::post_event_async>("post_event", false, kEventPrefix, args, kwargs);
}
PyObject* apost_event(PyObject*, PyObject* args, PyObject* kwargs) {
  return exchange_function<events::post_event_async>("apost_event", true, kEventPrefix, args, kwargs);
}
PyObject* post_normalized_event(PyObject*, PyObject* args, PyObject* kwargs) {
  return exchange_function<events::post_normalized_event_async>("post_normalized_event", false, kNormalizedPrefix, args,
                                                          kwargs);
}
PyObject* apost_normalized_event(PyObject*, PyObject* args, PyObject* kwargs) {
  return exchange_function<events::post_normalized_event_async>("apost_normalized_event", true, kNormalizedPrefix, args,
                                                          kwargs);
}

// ---- post_ws_message, post_normalized_ws_message ---------------------------------------

const char* const kWsNames[] = {"api_id",   "api_path",  "direction",    "event_time", "message_result",
                                "message_raw_bytes", "api_host", "from_host", "content_type", "metadata"};

std::shared_ptr<events::WsMessagePost> ws_args(const char* function, PyObject* args, PyObject* kwargs) {
  PyObject* arg[10];
  // Ten names, of which the first six (api_id through message_raw_bytes) are required; direction
  // and event_time are taken as plain text, with no check here.
  if (!pyapi::parse_args({function, kWsNames, 10, 6}, args, kwargs, arg)) return nullptr;
  auto post = std::make_shared<events::WsMessagePost>();
  ResultCopy message;
  if (!text_arg(arg[0], "api_id", post->api_id) || !text_arg(arg[1], "api_path", post->api_path) ||
      !text_arg(arg[2], "direction", post->direction) || !text_arg(arg[3], "event_time", post->event_time) ||
      !result_arg(arg[4], "message_result", message) || !bytes_arg(arg[5], "message_raw_bytes", post->raw) ||
      !optional_text_arg(arg[6], "api_host", post->api_host) ||
      !optional_text_arg(arg[7], "from_host", post->from_host) ||
      !optional_text_arg(arg[8], "content_type", post->content_type) || !metadata_arg(arg[9], post->metadata)) {
    return nullptr;
  }
  // The message's result copy fills the single set of hash, size and OBO fields.
  post->sha256 = std::move(message.sha256);
  post->input_bytes = message.input_bytes;
  post->obo = std::move(message.obo);
  return post;
}

template <base_utils::Task<events::PostResult> (*Body)(const events::WsMessagePost&, events::DocumentEnvironment&)>
PyObject* ws_function(const char* function, bool awaitable, std::string_view prefix, PyObject* args,
                      PyObject* kwargs) {
  // Same call-time rule as for exchanges: argument reading counts toward the timeouts.
  const auto called = called_now();
  return pyapi::boundary([&]() -> PyObject* {
    auto post = ws_args(function, args, kwargs);
    if (!post) return nullptr;
    return run_body(awaitable, prefix, called,
                    [post](events::DocumentEnvironment& env) { return Body(*post, env); });
  });
}

constexpr std::string_view kWsPrefix = "Error posting WS event: {}";
constexpr std::string_view kNormalizedWsPrefix = "Error posting normalized WS event: {}";

// Like the exchange entry points, these four differ only in events function, name, awaitable flag
// and prefix.
PyObject* post_ws_message(PyObject*, PyObject* args, PyObject* kwargs) {
  return ws_function<events::post_ws_message_async>("post_ws_message", false, kWsPrefix, args, kwargs);
}
PyObject* apost_ws_message(PyObject*, PyObject* args, PyObject* kwargs) {
  return ws_function<events::post_ws_message_async>("apost_ws_message", true, kWsPrefix, args, kwargs);
}
PyObject* post_normalized_ws_message(PyObject*, PyObject* args, PyObject* kwargs) {
  return ws_function<events::post_normalized_ws_message_async>("post_normalized_ws_message", false, kNormalizedWsPrefix,
                                                         args, kwargs);
}
PyObject* apost_normalized_ws_message(PyObject*, PyObject* args, PyObject* kwargs) {
  return ws_function<events::post_normalized_ws_message_async>("apost_normalized_ws_message", true, kNormalizedWsPrefix,
                                                         args, kwargs);
}

// ---- post_redaction_event --------------------------------------------------------------

// None, or a tuple (subclasses too) of exactly two str: (user name, API id).
bool obo_pair_arg(PyObject* object, std::optional<streaming_core::obo::OboResult>& out) {
  if (!pyapi::given(object)) return true;
  if (!PyTuple_Check(object)) {
    std::string got;
    if (!pyapi::type_name(object, got)) got = "object";
    pyapi::raise_argument_error("obo", fmt::format("'{}' object cannot be converted to 'PyTuple'", got));
    return false;
  }
  // The length is checked first, which is what makes reading items 0 and 1 below valid.
  const Py_ssize_t length = PyTuple_Size(object);
  if (length != 2) {
    pyapi::raise_argument_error("obo",
                                fmt::format("expected tuple of length 2, but got tuple of length {}", length));
    return false;
  }
  streaming_core::obo::OboResult obo;
  // Both items report errors under the one name "obo"; e.g. ("u", 5) fails on the second item, and
  // `out` stays empty.
  if (!text_arg(PyTuple_GetItem(object, 0), "obo", obo.user_name) ||
      !text_arg(PyTuple_GetItem(object, 1), "obo", obo.api_id)) {
    return false;
  }
  // `out` is set only after both strings have converted, so a half-read pair never reaches the
  // post.
  out = std::move(obo);
  return true;
}

PyObject* post_redaction_event(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"api_id",   "api_path",  "direction",    "redacted_sha256",
                                       "redacted_bytes", "redacted_input_bytes", "api_host", "from_host",
                                       "content_type",   "obo",      "metadata"};
  const auto called = called_now();
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* arg[11];
    // Eleven names, of which the first six (api_id through redacted_input_bytes) are required.
    if (!pyapi::parse_args({"post_redaction_event", kNames, 11, 6}, args, kwargs, arg)) return nullptr;
    auto post = std::make_shared<events::RedactionPost>();
    // redacted_sha256 is taken as bytes, not str, unlike the hashes that exchange posts copy from
    // result objects.
    if (!text_arg(arg[0], "api_id", post->api_id) || !text_arg(arg[1], "api_path", post->api_path) ||
        !text_arg(arg[2], "direction", post->direction) ||
        !bytes_arg(arg[3], "redacted_sha256", post->redacted_sha256) ||
        !bytes_arg(arg[4], "redacted_bytes", post->redacted_bytes)) {
      return nullptr;
    }
    // A count that fails to extract ends the call before any optional argument is read.
    auto count = pyapi::extract_u64(arg[5], "redacted_input_bytes");
    if (!count) return nullptr;
    post->redacted_input_bytes = *count;
    if (!optional_text_arg(arg[6], "api_host", post->api_host) ||
        !optional_text_arg(arg[7], "from_host", post->from_host) ||
        !optional_text_arg(arg[8], "content_type", post->content_type) || !obo_pair_arg(arg[9], post->obo) ||
        !metadata_arg(arg[10], post->metadata)) {
      return nullptr;
    }
    // Passing false always runs this post blocking: there is no awaitable redaction entry point
    // here.
    return run_body(false, "Error posting redaction event: {}", called,
                    [post](events::DocumentEnvironment& env) { return events::post_redaction_event_async(*post, env); });
  });
}

// ---- post_object, apost_object ---------------------------------------------------------

// The bytes of a read() result taken as a sequence of byte values.
bool byte_values(PyObject* value, std::string& out) {
  // bytes go through the same extraction as other byte arguments, and bytearray contents are
  // copied directly.
  if (PyBytes_Check(value)) return bytes_arg(value, "data", out);
  if (PyByteArray_Check(value)) {
    out.assign(PyByteArray_AsString(value), static_cast<std::size_t>(PyByteArray_Size(value)));
    return true;
  }
  // str is refused even though it is a sequence, so a text-mode file's read() result is rejected.
  if (PyUnicode_Check(value)) return pyapi::raise(PyExc_TypeError, "Can't extract `str` to `Vec`"), false;
  if (!PySequence_Check(value)) {
    std::string got;
    if (!pyapi::type_name(value, got)) got = "object";
    pyapi::raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", got));
    return false;
  }
  const Py_ssize_t length = PySequence_Size(value);
  // A negative length means the size call failed and its error is already set.
  if (length < 0) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    pyapi::Object item = pyapi::Object::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    pyapi::Object index = pyapi::Object::steal(PyNumber_Index(item.get()));
    if (!index) return false;
    // Every item goes through __index__, so True becomes 1 while 1.5 fails.
    int overflow = 0;
    const long long byte = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 with an error set is a real failure; a plain -1 value falls through to the range check
    // below.
    if (byte == -1 && PyErr_Occurred()) return false;
    // On overflow the call returns -1 without setting an error, so this range test covers it; e.g.
    // [1, 256] fails at the second item with OverflowError.
    if (overflow != 0 || byte < 0 || byte > 255) {
      return pyapi::raise(PyExc_OverflowError, "out of range integral type conversion attempted"), false;
    }
    out.push_back(static_cast<char>(byte));
  }
  return true;
}

// bytes, or the result of read(), before a local file; anything else is refused.
bool object_data_arg(PyObject* data, std::optional<std::string> copy_from, events::ObjectData& out) {
  // Given data wins: `copy_from` is then ignored, even when both were passed.
  if (pyapi::given(data)) {
    out.kind = events::ObjectData::Kind::Bytes;
    if (PyBytes_Check(data)) return bytes_arg(data, "data", out.bytes);
    // Anything other than bytes must have a read attribute.
    pyapi::Object read = pyapi::Object::steal(PyObject_GetAttrString(data, "read"));
    if (!read) {
      // Only a missing attribute becomes the "Unsupported data type" error; any other lookup
      // failure propagates as raised.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      return pyapi::raise(PyExc_RuntimeError, "Unsupported data type, must be bytes or file-like object"), false;
    }
    // read() is called with no arguments and its whole result is taken at once.
    pyapi::Object result = pyapi::Object::steal(PyObject_CallObject(read.get(), nullptr));
    if (!result) return false;
    return byte_values(result.get(), out.bytes);
  }
  if (copy_from) {
    out.kind = events::ObjectData::Kind::LocalFile;
    out.path = std::move(*copy_from);
  } else {
    // With neither data nor copy_from, the post carries no content.
    out.kind = events::ObjectData::Kind::Empty;
  }
  return true;
}

PyObject* object_function(const char* function, bool awaitable, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"output_path", "owner", "data", "copy_from", "from_host", "bucket",
                                       "bucket_host"};
  const auto called = called_now();
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* arg[7];
    // Seven names, of which only output_path and owner are required.
    if (!pyapi::parse_args({function, kNames, 7, 2}, args, kwargs, arg)) return nullptr;
    auto post = std::make_shared<events::ObjectPost>();
    std::optional<std::string> copy_from;
    if (!text_arg(arg[0], "output_path", post->output_path) || !text_arg(arg[1], "owner", post->owner) ||
        !optional_text_arg(arg[3], "copy_from", copy_from) ||
        !optional_text_arg(arg[4], "from_host", post->from_host) ||
        !optional_text_arg(arg[5], "bucket", post->bucket) ||
        !optional_text_arg(arg[6], "bucket_host", post->bucket_host)) {
      return nullptr;
    }
    // Only the awaitable form checks for credentials, and it does so before data is touched, so
    // read() is not called when the call would fail.
    if (awaitable && !streaming_core::backend::is_api_configured()) {
      return pyapi::raise(PyExc_RuntimeError,
                          "API functionality not available. Please call configure() with valid API credentials "
                          "first.");
    }
    // Data comes last because it may call read() and consume a file-like object; that happens only
    // after every other argument has converted.
    if (!object_data_arg(arg[2], std::move(copy_from), post->data)) return nullptr;
    return run_body(awaitable, "Error posting object: {}", called,
                    [post](events::DocumentEnvironment& env) { return events::post_object_async(*post, env); });
  });
}

PyObject* post_object(PyObject*, PyObject* args, PyObject* kwargs) {
  return object_function("post_object", false, args, kwargs);
}
PyObject* apost_object(PyObject*, PyObject* args, PyObject* kwargs) {
  return object_function("apost_object", true, args, kwargs);
}

// ---- API names, ids and discovery ------------------------------------------------------

PyObject* xxhash64(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"data"};
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* arg[1];
    if (!pyapi::parse_args({"xxhash64", kNames, 1, 1}, args, kwargs, arg)) return nullptr;
    // The argument must be a str, and the hash goes back as an unsigned Python int.
    auto data = pyapi::extract_str(arg[0], "data");
    if (!data) return nullptr;
    return pyapi::to_py_unsigned(events::xxhash64(*data)).release();
  });
}

PyObject* generate_api_id(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"api_name"};
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* arg[1];
    if (!pyapi::parse_args({"generate_api_id", kNames, 1, 1}, args, kwargs, arg)) return nullptr;
    // Only the conversion of the name and the result happen here; the id itself comes from the
    // events library.
    auto name = pyapi::extract_str(arg[0], "api_name");
    if (!name) return nullptr;
    return pyapi::to_py(events::generate_api_id(*name)).release();
  });
}

PyObject* build_api_name(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"host", "path"};
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* arg[2];
    if (!pyapi::parse_args({"build_api_name", kNames, 2, 2}, args, kwargs, arg)) return nullptr;
    // Both parts must be str; host is checked first, so its error is the one reported when both
    // are wrong.
    auto host = pyapi::extract_str(arg[0], "host");
    if (!host) return nullptr;
    auto path = pyapi::extract_str(arg[1], "path");
    if (!path) return nullptr;
    return pyapi::to_py(events::build_api_name(*host, *path)).release();
  });
}

// The shared input stays alive across the co_await because this coroutine holds its pointer.
base_utils::Task<Outcome> discovery_task(std::shared_ptr<events::ApiDiscoveryInput> input, std::string index_name) {
  auto reply = co_await events::emit_api_discovery_async(*input, std::move(index_name));
  // The back end's error text becomes the RuntimeError message as it is, with no prefix added.
  if (!reply) co_return Outcome::error(PyExc_RuntimeError, std::move(reply.error()));
  // The reply text is converted to a Python str only when the Outcome is built.
  co_return Outcome::build([text = std::move(*reply)] { return pyapi::to_py(text); });
}

PyObject* emit_api_discovery(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"api_host",    "api_path",  "method",    "scheme",
                                       "source_name", "timestamp", "index_name"};
  const auto called = called_now();
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* arg[7];
    // Seven names, of which the first six are required; index_name is optional.
    if (!pyapi::parse_args({"emit_api_discovery", kNames, 7, 6}, args, kwargs, arg)) return nullptr;
    auto input = std::make_shared<events::ApiDiscoveryInput>();
    // The default matches the one shown in the signature below.
    std::string index_name = "vyr_api_map";
    if (!text_arg(arg[0], "api_host", input->api_host) || !text_arg(arg[1], "api_path", input->api_path) ||
        !text_arg(arg[2], "method", input->method) || !text_arg(arg[3], "scheme", input->scheme) ||
        !text_arg(arg[4], "source_name", input->source_name) || !text_arg(arg[5], "timestamp", input->timestamp) ||
        (arg[6] != nullptr && !text_arg(arg[6], "index_name", index_name))) {
      return nullptr;
    }
    // Always run as an awaitable; discovery has no blocking form. The lambda copies index_name on
    // each call, so the stored work keeps its own copy.
    return dodidod_types::run_async_task(
        [input, index_name = std::move(index_name)] { return discovery_task(input, index_name); }, called);
  });
}

// The functions take (self, args, kwargs), which METH_KEYWORDS makes Python supply; the cast
// through a plain function pointer stores them in PyCFunction's slot.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Following CPython's text-signature convention, the part before "\n--\n\n" becomes the function's
// signature; these macros open with "(" so they are pasted right after the name literal.
#define DODIDOD_EXCHANGE_SIG                                                                               \
  "(api_id, api_path, request_result, response_result, request_raw_bytes, response_raw_bytes, api_host=None, " \
  "from_host=None, request_content_type=None, response_content_type=None, metadata=None)\n--\n\n"
#define DODIDOD_WS_SIG                                                                                        \
  "(api_id, api_path, direction, event_time, message_result, message_raw_bytes, api_host=None, from_host=None, " \
  "content_type=None, metadata=None)\n--\n\n"
#define DODIDOD_OBJECT_SIG \
  "(output_path, owner, data=None, copy_from=None, from_host=None, bucket=None, bucket_host=None)\n--\n\n"

}  // namespace

// Every function here accepts both positional and keyword arguments.
constexpr int kFlags = METH_VARARGS | METH_KEYWORDS;

// Each docstring is built by literal concatenation: function name, shared signature macro, then
// that function's documentation text.
PyMethodDef apost_object_def = {"apost_object", cfunction<apost_object>(), kFlags, "apost_object" DODIDOD_OBJECT_SIG DODIDOD_DOC_apost_object};
PyMethodDef post_object_def = {"post_object", cfunction<post_object>(), kFlags, "post_object" DODIDOD_OBJECT_SIG DODIDOD_DOC_post_object};
PyMethodDef apost_event_def = {"apost_event", cfunction<apost_event>(), kFlags, "apost_event" DODIDOD_EXCHANGE_SIG DODIDOD_DOC_apost_event};
PyMethodDef post_event_def = {"post_event", cfunction<post_event>(), kFlags, "post_event" DODIDOD_EXCHANGE_SIG DODIDOD_DOC_post_event};
PyMethodDef apost_ws_message_def = {"apost_ws_message", cfunction<apost_ws_message>(), kFlags,
                                    "apost_ws_message" DODIDOD_WS_SIG DODIDOD_DOC_apost_ws_message};
PyMethodDef post_ws_message_def = {"post_ws_message", cfunction<post_ws_message>(), kFlags,
                                   "post_ws_message" DODIDOD_WS_SIG DODIDOD_DOC_post_ws_message};
PyMethodDef apost_normalized_event_def = {"apost_normalized_event", cfunction<apost_normalized_event>(), kFlags,
                                          "apost_normalized_event" DODIDOD_EXCHANGE_SIG DODIDOD_DOC_apost_normalized_event};
PyMethodDef post_normalized_event_def = {"post_normalized_event", cfunction<post_normalized_event>(), kFlags,
                                         "post_normalized_event" DODIDOD_EXCHANGE_SIG DODIDOD_DOC_post_normalized_event};
PyMethodDef apost_normalized_ws_message_def = {"apost_normalized_ws_message",
                                               cfunction<apost_normalized_ws_message>(), kFlags,
                                               "apost_normalized_ws_message" DODIDOD_WS_SIG DODIDOD_DOC_apost_normalized_ws_message};
PyMethodDef post_normalized_ws_message_def = {"post_normalized_ws_message", cfunction<post_normalized_ws_message>(),
                                              kFlags, "post_normalized_ws_message" DODIDOD_WS_SIG DODIDOD_DOC_post_normalized_ws_message};
// Written out in full because no other function shares its argument list.
PyMethodDef post_redaction_event_def = {
    "post_redaction_event", cfunction<post_redaction_event>(), kFlags,
    "post_redaction_event(api_id, api_path, direction, redacted_sha256, redacted_bytes, redacted_input_bytes, "
    "api_host=None, from_host=None, content_type=None, obo=None, metadata=None)\n--\n\n" DODIDOD_DOC_post_redaction_event};
PyMethodDef generate_api_id_def = {"generate_api_id", cfunction<generate_api_id>(), kFlags,
                                   "generate_api_id(api_name)\n--\n\n" DODIDOD_DOC_generate_api_id};
PyMethodDef build_api_name_def = {"build_api_name", cfunction<build_api_name>(), kFlags,
                                  "build_api_name(host, path)\n--\n\n" DODIDOD_DOC_build_api_name};
// The default index name shown here has to match the one used in emit_api_discovery.
PyMethodDef emit_api_discovery_def = {
    "emit_api_discovery", cfunction<emit_api_discovery>(), kFlags,
    "emit_api_discovery(api_host, api_path, method, scheme, source_name, timestamp, index_name=\"vyr_api_map\")"
    "\n--\n\n" DODIDOD_DOC_emit_api_discovery};
// Its signature reads data, the name its argument errors report.
PyMethodDef xxhash64_def = {"xxhash64", cfunction<xxhash64>(), kFlags, "xxhash64(data)\n--\n\n" DODIDOD_DOC_xxhash64};

}  // namespace dodidod::dodidod_wrap_lib
