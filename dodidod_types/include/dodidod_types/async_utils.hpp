#pragma once
// The bridge between Python callers and native work. An entry point packs its
// work (owning everything it uses) and hands it to run_async, which returns an
// asyncio future when the calling thread runs an event loop and otherwise
// blocks in run_as_sync. The work runs without the interpreter lock and takes
// it (pyapi::Gil) only for its own Python steps.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base_utils/task.hpp"
#include "dodidod_types/runtime.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/object.hpp"

namespace dodidod::dodidod_types {

// What a work produces: a Python value, a builder that makes the value once
// the interpreter lock is held (on the loop thread, in the caller's context, for
// awaitables), or a Python error. Safe to drop on any thread.
class Outcome {
 public:
  using Builder = std::function<pyapi::Object()>;  // lock held; null Object = error set

  static Outcome value(pyapi::Object object);
  static Outcome build(Builder builder);
  // An error of a built-in exception type (e.g. PyExc_RuntimeError), made later.
  static Outcome error(PyObject* type, std::string message);
  // The Python error currently set (lock held), taken out of the interpreter.
  static Outcome current_error();
  // A Python error already taken out of the interpreter.
  static Outcome error_state(pyapi::PyErrorState error);
  // A C++ exception that escaped the work: MemoryError for bad_alloc, else
  // the panic exception.
  static Outcome native_error(std::exception_ptr error) noexcept;

  // Lock held: the result as a new reference, or null with the error set.
  PyObject* into_python();
  bool is_error() const;

 private:
  struct Deferred {
    PyObject* type;
    std::string message;
  };
  std::variant<pyapi::Object, Builder, Deferred, pyapi::PyErrorState, std::exception_ptr> state_;
};

using Work = std::function<Outcome()>;
// When an entry point was called, for a task whose waits' deadlines count
// from its call (TaskContext::ready_since); the epoch for any other.
using CallTime = std::chrono::steady_clock::time_point;
// Work that waits on peers (the back end): a task whose waits hold no thread.
using AsyncWork = std::function<base_utils::Task<Outcome>()>;

// Makes sure SYNC_RUNTIME exists and marks the process initialised; returns
// false with a Python error set on failure (it has none today).
bool ensure_runtime_initialized();

// The process-wide runtime of blocking calls, created on first use.
Runtime& sync_runtime();
// The runtime that awaitable work runs on, created on first use.
Runtime& bridge_runtime();

// The lock is held by the caller. A new reference, or null with an error set
// (RuntimeError or MemoryError when no thread or memory can be had for the
// work). Awaitable work's records reach Python on its loop's thread, in
// order, before its result.
// On the main thread run_as_sync's work, at its waits, runs pending signal
// handlers every 50 ms: an exception one raises (Ctrl-C's KeyboardInterrupt)
// cancels the work, and the call raises it once the work has stopped at its
// next wait.
PyObject* run_async(Work work);
PyObject* run_as_sync(Work work);
// The same for a task. Awaited, its steps run on the bridge runtime and its
// waits on the I/O loop; a cancelled future stops the wait in progress.
// Blocking, it runs on the calling thread as run_as_sync runs work.
PyObject* run_async_task(AsyncWork work, CallTime called = CallTime{});
PyObject* run_task_as_sync(AsyncWork work);

namespace bridge_detail {

// Hands an awaited call's outcome to its loop; from any thread, once.
class AwaitedFinish {
 public:
  explicit AwaitedFinish(std::shared_ptr<void> call) : call_(std::move(call)) {}
  void operator()(Outcome outcome) const noexcept;

 private:
  std::shared_ptr<void> call_;
};

// The lock is held. On a running loop, makes the call's future and context
// (its task wanted since `called`) and has `start` start its task; a new
// reference to the future, or null with an error set. Without a loop,
// `no_loop` is set and nothing is made.
PyObject* start_awaited(const std::function<void(base_utils::TaskContext, AwaitedFinish)>& start, bool& no_loop,
                        CallTime called);

// The outcome `convert` makes of a task's result; MemoryError when memory
// runs out on the way.
template <typename T, typename Convert>
Outcome converted(const Convert& convert, T&& value) noexcept {
  try {
    return convert(std::move(value));
  } catch (...) {
    return Outcome::native_error(base_utils::kept_current_exception());
  }
}

}  // namespace bridge_detail

// A task of any result, blocking, which `convert` (called with the result)
// makes the call's outcome.
template <typename T, typename Convert>
PyObject* run_task_as_sync(std::function<base_utils::Task<T>()> work, Convert convert,
                           CallTime called = CallTime{}) {
  return run_as_sync([work = std::move(work), convert = std::move(convert), called]() -> Outcome {
    return convert(base_utils::run_blocking(
        work(), [] { return cancellation_requested(); }, std::chrono::milliseconds(50),
        called != CallTime{} ? std::optional<CallTime>(called) : std::nullopt));
  });
}

// The same for a task of any result, which `convert` (called with the
// result, with no lock held) makes the call's outcome: no coroutine of the
// bridge's own waits around the task for its result.
template <typename T, typename Convert>
PyObject* run_async_task(std::function<base_utils::Task<T>()> work, Convert convert,
                         CallTime called = CallTime{}) {
  bool no_loop = false;
  PyObject* future = bridge_detail::start_awaited(
      [&](base_utils::TaskContext context, bridge_detail::AwaitedFinish finish) {
        base_utils::Task<T> body = work();
        work = nullptr;
        base_utils::start_detached<T>(
            std::move(body), std::move(context),
            [finish = std::move(finish), convert](std::optional<T> out, std::exception_ptr error) noexcept {
              finish(out ? bridge_detail::converted<T>(convert, std::move(*out)) : Outcome::native_error(error));
            });
      },
      no_loop, called);
  if (!no_loop) return future;
  return run_task_as_sync<T>(std::move(work), std::move(convert), called);
}

// For any other blocking wait on the calling thread: on the main thread
// (only there do Python's signal handlers run) makes `watch` a token whose
// cancelled(), asked with the lock released, runs pending handlers every
// 50 ms at most and is true from the first that raises, its exception kept
// in `raised`; elsewhere leaves `watch` empty.
void watch_signals(std::optional<CancelToken>& watch, pyapi::PyErrorState& raised);

namespace testing {
// For tests: the next `locks` times finished awaited tasks ask for the
// interpreter lock, the next `handovers` times they are handed to their
// loop, and the next `sets` times their loop sets their futures, fail as
// when no thread state or no memory can be had.
void fail_completions(int locks, int handovers, int sets = 0);
}  // namespace testing

}  // namespace dodidod::dodidod_types
