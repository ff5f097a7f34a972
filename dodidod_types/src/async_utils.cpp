#include "dodidod_types/async_utils.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base_utils/fork_watch.hpp"
#include "base_utils/log.hpp"
#include "base_utils/made_once.hpp"
#include "base_utils/no_memory.hpp"
#include "base_utils/thread_start.hpp"
#include "pyapi/gil.hpp"
#include "pyapi/types.hpp"

DODIDOD_LOG_MODULE("dodidod_types::async_utils")

namespace dodidod::dodidod_types {
namespace {

constexpr std::string_view kTarget = "dodidod::async_utils";

std::atomic<bool> g_runtime_initialized{false};

// The loop and context that awaitable work carries while it runs.
struct TaskLocals {
  PyObject* loop;
  PyObject* context;
};
thread_local const TaskLocals* t_task_locals = nullptr;

// A forked child starts with no loop of its parent's: one forked on a bridge
// worker (awaited work that pulled a generator which forked) awaits the
// module on its own loops, not the loop of the work it was forked inside.
struct ForgetParentsLoops final : base_utils::ForkWatcher {
  void after_fork_in_child() override { t_task_locals = nullptr; }
};
[[maybe_unused]] const bool g_loops_forgotten_in_children = (base_utils::watch_forks(new ForgetParentsLoops()), true);

Runtime::Settings runtime_settings() { return Runtime::Settings{0, 512}; }

// A runtime is built even when no thread can be started now (its threads
// start on a later use); memory running out leaves it unbuilt, the call that
// needed it fails with MemoryError, and a later call builds it.
Runtime* create_runtime(const char* name) { return new Runtime(name, runtime_settings()); }

std::atomic<bool> g_sync_logged{false};

// Modules kept for the life of the process (one reference each, never released).
PyObject* cached_module(PyObject*& slot, const char* name) {
  if (slot == nullptr) slot = PyImport_ImportModule(name);
  return slot;
}
PyObject* g_asyncio = nullptr;
PyObject* g_contextvars = nullptr;

// asyncio's running loop, or null with the error cleared. Asked on every
// call with the interpreter lock held, so through _get_running_loop, which
// answers None instead of raising an exception when there is no loop.
pyapi::Object running_loop() {
  static PyObject* get = nullptr;  // one reference, kept for the life of the process
  if (get == nullptr) {
    PyObject* asyncio = cached_module(g_asyncio, "asyncio");
    if (asyncio == nullptr) {
      PyErr_Clear();
      return {};
    }
    get = PyObject_GetAttrString(asyncio, "_get_running_loop");
    if (get == nullptr) {
      PyErr_Clear();
      get = PyObject_GetAttrString(asyncio, "get_running_loop");  // raises when there is none
    }
    if (get == nullptr) {
      PyErr_Clear();
      return {};
    }
  }
  pyapi::Object loop = pyapi::call(get, {});
  if (!loop) {
    PyErr_Clear();
    return {};
  }
  if (loop.get() == Py_None) return {};
  return loop;
}

// Runs work, turning an escaping C++ exception into its Python error
// (MemoryError for bad_alloc, else the panic exception).
Outcome run_guarded(Work& work) {
  try {
    return work();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const base_utils::ForkedDuringWait& forked) {
    // A child forked inside the call's wait: an error of the call, not a fault.
    return Outcome::error(PyExc_RuntimeError, forked.what());
  } catch (...) {
    return Outcome::native_error(base_utils::kept_current_exception());
  }
}

// ---- awaitable completion ----------------------------------------------------

// What stops an awaitable's work once its future is cancelled.
using OnCancelled = std::function<void()>;

// An awaited call's own: what stops its work, and the slot its task's
// outcome waits in for the loop. It lives inside the one Python object that
// is the future's done-callback and, with the call's context and future,
// the task's completion: made with the call, so that completing it later
// asks memory of nobody but the interpreter.
struct AwaitedCall {
  OnCancelled stop;
  Outcome result;
};

// The call also holds its future, for a forked child: the work stays in the
// parent, so nothing would ever end the future there, and a coroutine that
// awaits it (a handler forked inside the wait) would wait for good. Every
// call alive is in one list, which the child's first act walks to end the
// futures still pending with an error; the loop delivers it the next time it
// turns. A pending future holds its call as its done-callback, so the call
// lives as long as the future may need ending; the cycle the two make while
// it pends is the collector's to break should the future be dropped.
// Touched only under the interpreter lock.
struct CallObject {
  PyObject ob_base;
  PyObject* future;
  PyObject* context;
  CallObject* previous;
  CallObject* next;
  CallObject* again;  // in the queue of calls to complete again
  alignas(AwaitedCall) unsigned char call[sizeof(AwaitedCall)];
};

CallObject* g_calls = nullptr;

AwaitedCall& call_of(PyObject* object) {
  return *std::launder(reinterpret_cast<AwaitedCall*>(reinterpret_cast<CallObject*>(object)->call));
}

void unlink_call(CallObject* call) {
  if (call->previous != nullptr) call->previous->next = call->next;
  else if (g_calls == call) g_calls = call->next;
  if (call->next != nullptr) call->next->previous = call->previous;
}

void call_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  auto* call = reinterpret_cast<CallObject*>(self);
  unlink_call(call);
  std::destroy_at(&call_of(self));
  Py_CLEAR(call->future);
  Py_CLEAR(call->context);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

int call_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<CallObject*>(self)->future);
  Py_VISIT(reinterpret_cast<CallObject*>(self)->context);
  return 0;
}

int call_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<CallObject*>(self)->future);
  Py_CLEAR(reinterpret_cast<CallObject*>(self)->context);
  return 0;
}

// call(future): the future is done; a cancelled one stops the work.
PyObject* call_on_done(PyObject* self, PyObject* args, PyObject*) {
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* future = PyTuple_GetItem(args, 0);
    if (future == nullptr) return nullptr;
    pyapi::Object cancelled = pyapi::call_method(future, "cancelled", {});
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get())) call_of(self).stop();
    Py_RETURN_NONE;
  });
}

PyType_Slot g_call_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(call_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(call_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(call_clear)},
    {Py_tp_call, reinterpret_cast<void*>(call_on_done)},
    {0, nullptr},
};
PyType_Spec g_call_spec = {"dodidod_wrap._AwaitedCall", static_cast<int>(sizeof(CallObject)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, g_call_slots};
pyapi::TypeCell g_call_type(&g_call_spec);

// A new awaited call of `future`, completed in `context`, that `stop` stops;
// or null with the error set.
pyapi::Object new_call(PyObject* future, PyObject* context, OnCancelled stop) {
  PyTypeObject* type = g_call_type.get();
  if (type == nullptr) return {};
  pyapi::Object made =
      pyapi::Object::steal(reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0));
  if (!made) return made;
  auto* call = reinterpret_cast<CallObject*>(made.get());
  new (call->call) AwaitedCall{std::move(stop), Outcome()};
  Py_INCREF(future);
  call->future = future;
  Py_INCREF(context);
  call->context = context;
  call->again = nullptr;
  call->next = g_calls;
  if (g_calls != nullptr) g_calls->previous = call;
  g_calls = call;
  return made;
}

// Test seam: the next times a completion sets its future, it fails as for
// want of memory.
std::atomic<int> g_failed_sets{0};
bool take_one(std::atomic<int>& count);

PyObject* g_done_name = nullptr;
PyObject* g_remove_done_callback_name = nullptr;
PyObject* g_set_result_name = nullptr;
PyObject* g_set_exception_name = nullptr;
PyObject* g_run_name = nullptr;

// complete(future, call): runs on the loop thread in the caller's context.
// When the future cannot be set (memory ran out), the call keeps what it
// was to be set to, for the next try.
PyObject* complete_future(PyObject*, PyObject* args) {
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* future = PyTuple_GetItem(args, 0);
    PyObject* call = PyTuple_GetItem(args, 1);
    if (future == nullptr || call == nullptr) return nullptr;
    pyapi::Object done = pyapi::call_method_named(future, g_done_name, "done");
    if (!done) return nullptr;
    if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
    // A future completed here is never cancelled after: the callback that
    // watches for that goes, rather than cost the loop a turn of its own.
    if (!pyapi::call_method_named(future, g_remove_done_callback_name, "remove_done_callback", call)) return nullptr;
    Outcome& outcome = call_of(call).result;
    const auto set = [future](PyObject* name, const char* label, PyObject* argument) {
      return take_one(g_failed_sets) ? pyapi::Object::steal(PyErr_NoMemory())
                                     : pyapi::call_method_named(future, name, label, argument);
    };
    pyapi::Object value = pyapi::Object::steal(outcome.into_python());
    if (value) {
      if (set(g_set_result_name, "set_result", value.get())) Py_RETURN_NONE;
      outcome = Outcome::value(std::move(value));
      return nullptr;
    }
    pyapi::PyErrorState error = pyapi::PyErrorState::fetch();
    if (set(g_set_exception_name, "set_exception", error.value())) Py_RETURN_NONE;
    outcome = Outcome::error_state(std::move(error));
    return nullptr;
  });
}

PyMethodDef g_complete_def = {"_complete_future", complete_future, METH_VARARGS, nullptr};
PyObject* g_complete_fn = nullptr;

// ---- records of awaitable work ----------------------------------------------

constexpr const char* kRouteCapsule = "dodidod_types.LoopRoute";

// asyncio._set_running_loop, kept for the life of the process; null with the
// error cleared when it cannot be had.
PyObject* set_running_loop_fn() {
  static PyObject* fn = nullptr;
  if (fn == nullptr) {
    PyObject* asyncio = cached_module(g_asyncio, "asyncio");
    if (asyncio != nullptr) fn = PyObject_GetAttrString(asyncio, "_set_running_loop");
    if (fn == nullptr) PyErr_Clear();
  }
  return fn;
}

PyObject* drain_route(PyObject* self, PyObject* capsule);
class LoopRoute;
// Queues the route's drain with the completions of awaited calls.
void hand_over_route(std::shared_ptr<LoopRoute> route) noexcept;
PyMethodDef g_drain_def = {"_drain_records", drain_route, METH_O, nullptr};
PyObject* g_drain_fn = nullptr;

// The records of awaitable work go to the thread of the loop that awaits it,
// which the loop runs between its callbacks. The caller may be a logging
// handler that runs a loop of its own and awaits the work with its lock held:
// a worker handing the record to that handler would wait for the lock for
// good, while the loop's thread holds it already. They are handed to Python
// with no loop showing as running there, so a handler that calls the module
// gets a result, as it would have on a worker.
class LoopRoute final : public base_utils::log::RecordRoute {
 public:
  // The lock is held.
  LoopRoute(PyObject* loop, PyObject* context)
      : loop_(pyapi::Object::borrow(loop)), context_(pyapi::Object::borrow(context)) {}

  void take(base_utils::log::OwnedRecord record) override {
    {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(record));
      if (scheduled_) return;
      scheduled_ = true;
    }
    // The thread that delivers completions hands it to the loop: thousands
    // of calls logging at once do not each wait for the interpreter lock,
    // and a call's records still go before its completion.
    hand_over_route(shared_from_this());
  }

  // On the loop's thread, lock held, with no loop showing as running.
  void drain() {
    std::vector<base_utils::log::OwnedRecord> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(records_);
      scheduled_ = false;
    }
    for (auto& record : batch) {
      try {
        base_utils::log::emit_owned(std::move(record));
      } catch (const std::exception&) {
        // Memory running out loses a record, never the loop's callback.
      }
    }
  }

  // The lock is held. Drains in the call's context; false when it cannot
  // be entered (no memory), the records left as they are.
  bool drain_in_context(PyObject* capsule) {
    if (pyapi::call_method_named(context_.get(), g_run_name, "run", g_drain_fn, capsule)) return true;
    PyErr_Clear();
    return false;
  }

  // The lock is held. What keeps the route while its drain is queued;
  // null when memory ran out.
  pyapi::Object capsule() {
    try {
      auto* self = new std::shared_ptr<LoopRoute>(shared_from_this());
      pyapi::Object made = pyapi::Object::steal(PyCapsule_New(self, kRouteCapsule, [](PyObject* capsule) {
        delete static_cast<std::shared_ptr<LoopRoute>*>(PyCapsule_GetPointer(capsule, kRouteCapsule));
      }));
      if (!made) delete self;
      return made;
    } catch (const std::bad_alloc&) {
      return {};
    }
  }

  PyObject* loop() const { return loop_.get(); }

  // The loop cannot take them: they go to the sink from this thread, which
  // drops them when it cannot take the lock either.
  void emit_here() {
    std::vector<base_utils::log::OwnedRecord> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(records_);
      scheduled_ = false;
    }
    base_utils::log::RouteScope direct(nullptr);
    for (auto& record : batch) base_utils::log::emit_owned(std::move(record));
  }

  std::shared_ptr<LoopRoute> next;  // in the queue of routes to drain
  // What owns this route, set by whoever made it: the route may live in a
  // record of the call's with other parts of it.
  std::weak_ptr<LoopRoute> self;

 private:
  std::shared_ptr<LoopRoute> shared_from_this() const { return self.lock(); }

  pyapi::Object loop_;
  pyapi::Object context_;
  std::mutex mutex_;
  std::vector<base_utils::log::OwnedRecord> records_;
  bool scheduled_ = false;  // a drain is on the loop's queue
};

LoopRoute* route_of(PyObject* capsule) {
  auto* route = static_cast<std::shared_ptr<LoopRoute>*>(PyCapsule_GetPointer(capsule, kRouteCapsule));
  return route != nullptr ? route->get() : nullptr;
}

PyObject* drain_route(PyObject*, PyObject* capsule) {
  return pyapi::boundary([&]() -> PyObject* {
    LoopRoute* route = route_of(capsule);
    if (route == nullptr) return nullptr;
    route->drain();
    Py_RETURN_NONE;
  });
}

// drain_routes([capsule, ...]): on the loop's thread, the records of the
// routes in their order, each in its call's context (or, short of memory
// for that, outside it). One callback for every route of a handover: a
// thousand calls logging at once cost the loop one wake-up, not a thousand.
PyObject* drain_routes(PyObject*, PyObject* capsules) {
  return pyapi::boundary([&]() -> PyObject* {
    PyObject* set_running = set_running_loop_fn();
    pyapi::Object shown;
    pyapi::Object hidden;
    if (set_running != nullptr && (shown = running_loop())) {
      hidden = pyapi::call(set_running, {Py_None});
      if (!hidden) PyErr_Clear();
    }
    const Py_ssize_t n = PyList_Size(capsules);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* capsule = PyList_GetItem(capsules, i);
      LoopRoute* route = capsule != nullptr ? route_of(capsule) : nullptr;
      if (route != nullptr && !route->drain_in_context(capsule)) route->drain();
      PyErr_Clear();
    }
    if (hidden && !pyapi::call(set_running, {shown.get()})) PyErr_Clear();
    Py_RETURN_NONE;
  });
}
PyMethodDef g_drain_routes_def = {"_drain_routes", drain_routes, METH_O, nullptr};
PyObject* g_drain_routes_fn = nullptr;

// Hands a call whose future could not be completed for want of memory to
// its loop again, later, from another thread (the lock is held).
void complete_again(CallObject* call) noexcept;

// The error set completes the future in place of its outcome where it still
// can, rather than leave it pending; false when the future still waits.
bool fail_future(PyObject* future) {
  pyapi::PyErrorState error = pyapi::PyErrorState::fetch();
  pyapi::Object done = pyapi::call_method(future, "done", {});
  if (done && PyObject_IsTrue(done.get())) return true;
  if (done && error.value() != nullptr && !take_one(g_failed_sets) &&
      pyapi::call_method(future, "set_exception", {error.value()}))
    return true;
  const bool out_of_memory = !PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_MemoryError);
  PyErr_Clear();
  if (!out_of_memory && !error.empty()) {
    error.restore();
    pyapi::print_and_clear();
  }
  return false;
}

// complete_many([call, ...]): on the loop thread, each completion in its
// caller's context, as call_soon_threadsafe with that context would run it.
// One that memory running out keeps from its future ends with MemoryError,
// as any step of its call short of memory would, so that waiting on it never
// holds up what could give memory back; where not even that can be set now,
// it is tried again later, so none is left pending once memory is back.
PyObject* complete_many(PyObject*, PyObject* list) {
  const Py_ssize_t n = PyList_Size(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(list, i);
    auto* call = reinterpret_cast<CallObject*>(item);
    if (call->future == nullptr || call->context == nullptr) continue;  // only the collector clears them
    pyapi::Object future = pyapi::Object::borrow(call->future);
    pyapi::Object done =
        pyapi::call_method_named(call->context, g_run_name, "run", g_complete_fn, future.get(), item);
    if (done) continue;
    const bool out_of_memory = PyErr_ExceptionMatches(PyExc_MemoryError);
    if (!fail_future(future.get()) && out_of_memory) complete_again(call);
  }
  Py_RETURN_NONE;
}

struct AwaitableTask {
  pyapi::Object loop;
  pyapi::Object context;
  pyapi::Object future;
  std::shared_ptr<LoopRoute> records;  // a threaded call's; an awaited task's are in its record
  // What stops the work once the future is cancelled, as the future holds
  // it; an awaited task's completion too.
  pyapi::Object on_done;
  Outcome* result = nullptr;  // in on_done
  // A threaded call's: what hands it to its loop, made with it, so that
  // handing it over asks no memory of its own (a list holding on_done, and
  // the loop's call_soon_threadsafe).
  pyapi::Object completion;
  pyapi::Object call_soon;
  const base_utils::TaskCancel* stopped = nullptr;  // an awaited task's, in its record
  std::shared_ptr<AwaitableTask> next;  // in the queue of finished tasks
};

// What an awaited task's call is made of, in one allocation: its awaitable,
// the cancel of its task and the route of its records.
struct AwaitedTaskRecord {
  AwaitableTask task;
  base_utils::TaskCancel cancel;
  std::optional<LoopRoute> route;
};

// The lock is held.
std::shared_ptr<LoopRoute> new_route(PyObject* loop, PyObject* context) {
  auto route = std::make_shared<LoopRoute>(loop, context);
  route->self = route;
  return route;
}

// The lock is held. The future's answer to a question asked of it with no
// arguments (done, cancelled); false when it cannot be told.
bool future_says(PyObject* future, const char* question) {
  pyapi::Object answer = pyapi::call_method(future, question, {});
  if (!answer) {
    PyErr_Clear();
    return false;
  }
  return PyObject_IsTrue(answer.get()) == 1;
}

bool future_done(PyObject* future) { return future_says(future, "done"); }
bool future_cancelled(PyObject* future) { return future_says(future, "cancelled"); }

PyMethodDef g_complete_many_def = {"_complete_many", complete_many, METH_O, nullptr};
PyObject* g_complete_many_fn = nullptr;

// The lock is held. Schedules complete_many for `calls` (a list) with a
// loop's `call_soon_threadsafe` (null: with that of `loop`); false when
// memory ran out on the way. A closed loop takes them as handed over: nobody
// can await their results any more.
bool schedule_completions(PyObject* loop, PyObject* calls, PyObject* call_soon = nullptr) {
  if (g_complete_many_fn == nullptr) g_complete_many_fn = PyCFunction_NewEx(&g_complete_many_def, nullptr, nullptr);
  pyapi::Object method = call_soon != nullptr ? pyapi::Object::borrow(call_soon)
                                              : pyapi::getattr(loop, "call_soon_threadsafe");
  pyapi::Object scheduled;
  if (method && g_complete_many_fn != nullptr) scheduled = pyapi::call(method.get(), {g_complete_many_fn, calls});
  if (scheduled) return true;
  const bool out_of_memory = !PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_MemoryError);
  PyErr_Clear();
  return !out_of_memory;
}

// The lock is held. False when memory ran out on the way; the outcome stays
// with the call for the next try.
bool deliver(AwaitableTask& task, bool cancelled) {
  if (cancelled || future_cancelled(task.future.get())) return true;
  return schedule_completions(task.loop.get(), task.completion.get(), task.call_soon.get());
}

// A work's own token and the work itself go with its step, not in the
// record: an awaited task has neither.
void run_awaitable(AwaitableTask& task, Work& work, const CancelToken& cancel) {
  TaskLocals locals{task.loop.get(), task.context.get()};
  const TaskLocals* previous = std::exchange(t_task_locals, &locals);
  Outcome outcome;
  try {
    base_utils::log::RouteScope route(task.records.get());
    run_with_cancel_token(&cancel, [&] { outcome = run_guarded(work); });
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    outcome = Outcome::native_error(base_utils::kept_current_exception());
  }
  t_task_locals = previous;
  work = nullptr;

  // The awaitable is completed whatever it takes: a thread state or memory
  // that cannot be had now is asked for again, as long as the interpreter
  // runs. The outcome waits in the call, made with it.
  *task.result = std::move(outcome);
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    {
      auto gil = pyapi::Gil::acquire();
      if (!gil && pyapi::finalizing()) return;  // nothing is delivered any more
      if (gil && deliver(task, cancel.cancelled())) {
        task.completion.reset();
        task.call_soon.reset();
        task.on_done.reset();
        task.future.reset();
        task.context.reset();
        task.loop.reset();
        return;
      }
    }
    std::this_thread::sleep_for(pause);
  }
}

// ---- nested calls ------------------------------------------------------------

// The records of a nested call, from its thread (and the helpers it lends
// work to) to the thread that waits for it, in the order they were made.
class RecordMailbox final : public base_utils::log::RecordRoute {
 public:
  void take(base_utils::log::OwnedRecord record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    changed_.notify_one();
  }

  // Called once the nested call's thread makes no more records.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_one();
  }

  // On the waiting thread, without the interpreter lock: emits the records as
  // they come (each forwarding takes the lock for itself) until close().
  void forward_until_closed() {
    std::vector<base_utils::log::OwnedRecord> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return closed_ || !records_.empty(); });
        if (records_.empty()) return;
        batch.swap(records_);
      }
      for (auto& record : batch) {
        // The thread is joined after this: a record that cannot be forwarded
        // (memory running out) is lost, never the join.
        try {
          base_utils::log::emit_owned(std::move(record));
        } catch (const std::exception&) {
        }
      }
      batch.clear();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<base_utils::log::OwnedRecord> records_;
  bool closed_ = false;
};

// ---- blocking calls on the main thread --------------------------------------

// Only the main thread runs Python's signal handlers, so only there does a
// blocking call's work ask for them, this often at most.
constexpr auto kSignalCheck = std::chrono::milliseconds(50);

// True on the process's first thread, which is the interpreter's main thread
// (in a forked child, the one that forked). Asked of the kernel, not of
// Python: Python code run here could run a pending signal's handler, and its
// KeyboardInterrupt belongs to the caller.
bool on_main_thread() {
  thread_local pid_t known_pid = 0;
  thread_local bool main = false;
  const pid_t pid = ::getpid();
  if (pid != known_pid) {
    known_pid = pid;
    main = ::gettid() == pid;
  }
  return main;
}

// The poll of a blocking call's token on the main thread: runs pending signal
// handlers with the lock taken back, and keeps the exception one raises
// (Ctrl-C's KeyboardInterrupt), which cancels the work.
std::function<bool()> signal_poll(pyapi::PyErrorState& raised) {
  return [&raised] {
    auto gil = pyapi::Gil::acquire();
    if (!gil || PyErr_CheckSignals() == 0) return false;
    raised = pyapi::PyErrorState::fetch();
    return true;
  };
}

}  // namespace

// ---- Outcome -------------------------------------------------------------------

Outcome Outcome::value(pyapi::Object object) {
  Outcome outcome;
  outcome.state_ = std::move(object);
  return outcome;
}

Outcome Outcome::build(Builder builder) {
  Outcome outcome;
  outcome.state_ = std::move(builder);
  return outcome;
}

Outcome Outcome::error(PyObject* type, std::string message) {
  Outcome outcome;
  outcome.state_ = Deferred{type, std::move(message)};
  return outcome;
}

Outcome Outcome::native_error(std::exception_ptr error) noexcept {
  Outcome outcome;
  outcome.state_ = std::move(error);
  return outcome;
}

Outcome Outcome::current_error() {
  Outcome outcome;
  outcome.state_ = pyapi::PyErrorState::fetch();
  return outcome;
}

Outcome Outcome::error_state(pyapi::PyErrorState error) {
  Outcome outcome;
  outcome.state_ = std::move(error);
  return outcome;
}

bool Outcome::is_error() const {
  return std::holds_alternative<Deferred>(state_) || std::holds_alternative<pyapi::PyErrorState>(state_) ||
         std::holds_alternative<std::exception_ptr>(state_);
}

PyObject* Outcome::into_python() {
  if (auto* object = std::get_if<pyapi::Object>(&state_)) {
    if (*object) return object->release();
    return pyapi::raise(PyExc_SystemError, "native work produced no result");
  }
  if (auto* builder = std::get_if<Builder>(&state_)) {
    Builder run = std::move(*builder);
    state_ = pyapi::Object();
    pyapi::Object result;
    try {
      result = run();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return pyapi::raise_native(std::current_exception());
    }
    if (!result && !PyErr_Occurred()) return pyapi::raise(PyExc_SystemError, "native work produced no result");
    return result.release();
  }
  if (auto* deferred = std::get_if<Deferred>(&state_)) return pyapi::raise(deferred->type, deferred->message);
  if (auto* native = std::get_if<std::exception_ptr>(&state_)) return pyapi::raise_native(*native);
  auto& error = std::get<pyapi::PyErrorState>(state_);
  if (error.empty()) return pyapi::raise(PyExc_SystemError, "native work failed without an error");
  error.restore();
  return nullptr;
}

// ---- runtimes --------------------------------------------------------------------

Runtime& sync_runtime() {
  if (!g_sync_logged.exchange(true)) {
    DLOG_DEBUG(kTarget, "create_sync_runtime: creating the standalone runtime for synchronous execution");
  }
  static constinit base_utils::MadeOnce<Runtime> runtime;
  return runtime.get([] { return create_runtime("SYNC_RUNTIME"); });
}

Runtime& bridge_runtime() {
  static constinit base_utils::MadeOnce<Runtime> runtime;
  return runtime.get([] { return create_runtime("bridge"); });
}

bool ensure_runtime_initialized() {
  if (g_runtime_initialized.load(std::memory_order_acquire)) return true;
  sync_runtime();
  if (running_loop()) {
    DLOG_DEBUG(kTarget,
               "ensure_runtime_initialized: asyncio event loop detected; awaitables will run on the bridge runtime");
  } else {
    DLOG_DEBUG(kTarget, "ensure_runtime_initialized: no asyncio event loop; SYNC_RUNTIME ready for run_as_sync()");
  }
  if (g_runtime_initialized.exchange(true, std::memory_order_acq_rel)) {
    pyapi::raise_panic("Failed to set runtime initialized flag");
    return false;
  }
  return true;
}

namespace {

// In a forked child: ends the parent's calls' futures still pending.
PyObject* end_parents_futures(PyObject*, PyObject*) {
  CallObject* parents = std::exchange(g_calls, nullptr);  // the child's own start anew
  pyapi::Object futures = pyapi::Object::steal(PyList_New(0));
  for (CallObject* call = parents; futures && call != nullptr; call = call->next)
    if (call->future != nullptr && PyList_Append(futures.get(), call->future) != 0) futures = pyapi::Object();
  const Py_ssize_t count = futures ? PyList_Size(futures.get()) : 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* future = PyList_GetItem(futures.get(), i);
    pyapi::Object done = pyapi::call_method(future, "done", {});
    if (!done || PyObject_IsTrue(done.get()) != 0) continue;
    pyapi::Object error = pyapi::Object::steal(PyObject_CallFunction(
        PyExc_RuntimeError, "s", "the process forked while this call was awaited: its work stays in the parent"));
    if (error) (void)pyapi::call_method(future, "set_exception", {error.get()});
    PyErr_Clear();  // a closed loop: nobody awaits it any more
  }
  PyErr_Clear();
  Py_RETURN_NONE;
}
PyMethodDef g_end_parents_futures_def = {"_end_parents_futures", end_parents_futures, METH_NOARGS, nullptr};

// Has a forked child end the parent's calls' futures. False with a Python
// error set.
bool watch_forks() {
  static bool watching_forks = false;
  if (watching_forks) return true;
  pyapi::Object os = pyapi::import_module("os");
  pyapi::Object register_at_fork = os ? pyapi::getattr(os.get(), "register_at_fork") : pyapi::Object();
  pyapi::Object hook = pyapi::Object::steal(PyCFunction_NewEx(&g_end_parents_futures_def, nullptr, nullptr));
  pyapi::Object kwargs = pyapi::Object::steal(PyDict_New());
  if (!register_at_fork || !hook || !kwargs || PyDict_SetItemString(kwargs.get(), "after_in_child", hook.get()) != 0 ||
      !pyapi::call(register_at_fork.get(), {}, kwargs.get()))
    return false;
  watching_forks = true;
  return true;
}

// The future of an awaitable call on the running loop, with `on_cancelled`
// called once it ends cancelled; the task it is for carries the loop and
// context to complete it in. False with a Python error set on failure.
bool make_awaitable(AwaitableTask& task, pyapi::Object loop, OnCancelled on_cancelled) {
  if (t_task_locals != nullptr) {
    task.loop = pyapi::Object::borrow(t_task_locals->loop);
    task.context = pyapi::Object::borrow(t_task_locals->context);
  } else {
    task.loop = std::move(loop);
    PyObject* contextvars = cached_module(g_contextvars, "contextvars");
    if (contextvars == nullptr) return false;
    task.context = pyapi::call_method(contextvars, "copy_context", {});
    if (!task.context) return false;
  }
  if (g_complete_fn == nullptr) {
    g_complete_fn = PyCFunction_NewEx(&g_complete_def, nullptr, nullptr);
    if (g_complete_fn == nullptr) return false;
  }
  task.future = pyapi::call_method(task.loop.get(), "create_future", {});
  if (!task.future || !watch_forks()) return false;
  pyapi::Object callback = new_call(task.future.get(), task.context.get(), std::move(on_cancelled));
  if (!callback) return false;
  // In the call's own context: without one, every future would copy the
  // current context for a callback that reads none.
  pyapi::Object add = pyapi::getattr(task.future.get(), "add_done_callback");
  pyapi::Object kwargs = pyapi::Object::steal(PyDict_New());
  if (!add || !kwargs || PyDict_SetItemString(kwargs.get(), "context", task.context.get()) != 0) return false;
  if (!pyapi::call(add.get(), {callback.get()}, kwargs.get())) return false;
  task.on_done = std::move(callback);
  return true;
}

// Test seam: the next lock acquisitions and handovers of completions fail
// as on a thread state or memory that cannot be had.
std::atomic<int> g_refused_locks{0};
std::atomic<int> g_failed_handovers{0};

bool take_one(std::atomic<int>& count) {
  int left = count.load(std::memory_order_relaxed);
  while (left > 0 && !count.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left > 0;
}

// Finished tasks waiting for their futures to be completed. The thread that
// finds none being delivered takes the interpreter lock once and delivers
// every one that comes meanwhile: thousands of calls ending at once cost a
// few handovers of the lock, not one each. Queueing a finished task asks for
// no memory (what its completion needs was made with the call), and one that
// cannot be handed to its loop now (no lock, no memory) is handed over again
// until it is, so no future is left pending while the interpreter runs.
class Completions {
 public:
  void add(std::shared_ptr<AwaitableTask> task, Outcome outcome) noexcept {
    *task->result = std::move(outcome);
    {
      std::lock_guard hold(mutex_);
      queue_.push(std::move(task));
      if (delivering_) return;
      delivering_ = true;
    }
    deliver_all();
  }

  void add_route(std::shared_ptr<LoopRoute> route) noexcept {
    {
      std::lock_guard hold(mutex_);
      LoopRoute* last = route.get();
      (routes_last_ != nullptr ? routes_last_->next : routes_) = std::move(route);
      routes_last_ = last;
      if (delivering_) return;
      delivering_ = true;
    }
    deliver_all();
  }

  // The lock is held, on an event loop's thread, which must not wait for
  // memory: `call` could not be completed for want of it, and is handed to
  // its loop again from a worker, which an I/O loop's turn asks for (asking
  // needs no memory), until it is.
  void again(CallObject* call) noexcept {
    Py_INCREF(reinterpret_cast<PyObject*>(call));
    {
      std::lock_guard hold(mutex_);
      call->again = nullptr;
      (again_last_ != nullptr ? again_last_->again : again_) = call;
      again_last_ = call;
    }
    // Not asked for: the next delivery takes it.
    if (!redelivery_.armed.exchange(true) && !base_utils::IoLoop::retry_soon(redelivery_))
      redelivery_.armed.store(false);
  }

  void renew_after_fork() {
    base_utils::renew_after_fork(mutex_);
    // The parent's queue is the parent's to deliver: left as it is.
    new (&queue_) Chain();
    new (&routes_) std::shared_ptr<LoopRoute>();
    routes_last_ = nullptr;
    again_ = again_last_ = nullptr;
    redelivery_.armed.store(false);
    delivering_ = false;
  }

 private:
  // Asked of an I/O loop's turn, made with the table: a worker delivers.
  struct Redelivery final : base_utils::IoLoop::Retry {
    explicit Redelivery(Completions* table) : owner(table) {}
    Completions* owner;
    std::atomic<bool> armed{false};

    bool attempt() noexcept override {
      // One pointer: held without allocating.
      std::function<void()> job = [owner = owner] { owner->deliver_again(); };
      try {
        if (!bridge_runtime().try_lend(job)) bridge_runtime().spawn(std::move(job));
        return true;
      } catch (...) {
        return false;
      }
    }
  };

  void deliver_again() noexcept {
    redelivery_.armed.store(false);
    {
      std::lock_guard hold(mutex_);
      if (delivering_) return;  // that delivery takes them
      delivering_ = true;
    }
    deliver_all();
  }

  // A queue of tasks linked through their own `next`.
  struct Chain {
    std::shared_ptr<AwaitableTask> head;
    AwaitableTask* tail = nullptr;

    void push(std::shared_ptr<AwaitableTask> task) noexcept {
      AwaitableTask* last = task.get();
      (tail != nullptr ? tail->next : head) = std::move(task);
      tail = last;
    }
    std::shared_ptr<AwaitableTask> pop() noexcept {
      std::shared_ptr<AwaitableTask> task = std::move(head);
      if (task) head = std::move(task->next);
      if (!head) tail = nullptr;
      return task;
    }
    // `front` goes before what is queued.
    void put_back(Chain front) noexcept {
      if (!front.head) return;
      if (head) front.tail->next = std::move(head);
      else tail = front.tail;
      head = std::move(front.head);
    }
    // One by one, not by a chain of destructors as deep as the queue.
    void clear() noexcept {
      while (head) pop();
    }
  };

  void deliver_all() noexcept {
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
      {
        auto gil = take_one(g_refused_locks) ? std::nullopt : pyapi::Gil::acquire();
        if (!gil && pyapi::finalizing()) {
          // Nobody can await the results any more; the records go to the
          // sink, which drops them.
          std::shared_ptr<LoopRoute> routes;
          {
            std::lock_guard hold(mutex_);
            queue_.clear();
            routes = take_routes();
            again_ = again_last_ = nullptr;  // left to the interpreter's end
            delivering_ = false;
          }
          drain_here(std::move(routes));
          return;
        }
        while (gil) {
          Chain batch;
          std::shared_ptr<LoopRoute> routes;
          CallObject* again = nullptr;
          {
            std::lock_guard hold(mutex_);
            if (!queue_.head && !routes_ && again_ == nullptr) {
              delivering_ = false;
              return;
            }
            std::swap(batch, queue_);
            routes = take_routes();
            again = std::exchange(again_, nullptr);
            again_last_ = nullptr;
          }
          // First: a call's records go before its completion.
          hand_over_routes(std::move(routes));
          Chain left = hand_over(batch);
          CallObject* left_again = hand_over_again(again);
          if (!left.head && left_again == nullptr) continue;
          std::lock_guard hold(mutex_);
          queue_.put_back(std::move(left));
          put_back_again(left_again);
          break;
        }
      }
      std::this_thread::sleep_for(pause);
    }
  }

  std::shared_ptr<LoopRoute> take_routes() {
    routes_last_ = nullptr;
    return std::move(routes_);
  }

  // The lock is held. One call_soon_threadsafe per event loop for its
  // routes, as for completions. A loop that cannot take a route's records
  // (closed, or no memory to hand them over) leaves them to the sink, from
  // this thread.
  static void hand_over_routes(std::shared_ptr<LoopRoute> routes) noexcept {
    while (routes) {
      PyObject* loop = routes->loop();
      std::shared_ptr<LoopRoute> others;
      LoopRoute* others_last = nullptr;
      std::vector<std::shared_ptr<LoopRoute>> mine;
      pyapi::Object capsules = pyapi::Object::steal(PyList_New(0));
      while (routes) {
        std::shared_ptr<LoopRoute> route = std::exchange(routes, std::move(routes->next));
        if (route->loop() != loop) {
          LoopRoute* last = route.get();
          (others_last != nullptr ? others_last->next : others) = std::move(route);
          others_last = last;
          continue;
        }
        pyapi::Object capsule = capsules ? route->capsule() : pyapi::Object();
        if (!capsule || PyList_Append(capsules.get(), capsule.get()) != 0) {
          PyErr_Clear();
          emit_here(*route);
          continue;
        }
        try {
          mine.push_back(std::move(route));
        } catch (const std::bad_alloc&) {
          // Its capsule keeps it: only its fallback is lost.
        }
      }
      routes = std::move(others);
      if (capsules && PyList_Size(capsules.get()) > 0 && !schedule_drains(loop, capsules.get())) {
        for (auto& route : mine) emit_here(*route);
      }
    }
  }

  // The lock is held; false when the loop cannot take them.
  static bool schedule_drains(PyObject* loop, PyObject* capsules) noexcept {
    if (g_drain_fn == nullptr) g_drain_fn = PyCFunction_NewEx(&g_drain_def, nullptr, nullptr);
    if (g_drain_routes_fn == nullptr) g_drain_routes_fn = PyCFunction_NewEx(&g_drain_routes_def, nullptr, nullptr);
    pyapi::Object method = pyapi::getattr(loop, "call_soon_threadsafe");
    if (g_drain_fn != nullptr && g_drain_routes_fn != nullptr && method &&
        pyapi::call(method.get(), {g_drain_routes_fn, capsules}))
      return true;
    PyErr_Clear();
    return false;
  }

  static void drain_here(std::shared_ptr<LoopRoute> routes) noexcept {
    while (routes) emit_here(*std::exchange(routes, std::move(routes->next)));
  }

  static void emit_here(LoopRoute& route) noexcept {
    try {
      route.emit_here();
    } catch (const std::exception&) {
      // Memory running out loses the records, never a completion.
    }
  }

  // The lock is held. One call_soon_threadsafe per event loop for the whole
  // batch, not one per call: each wakes the loop and hands the interpreter
  // lock over. Returns those that memory running out kept from their loop.
  static Chain hand_over(Chain& batch) noexcept {
    Chain left;
    while (batch.head) {
      PyObject* loop = batch.head->loop.get();
      Chain mine, others;
      while (auto task = batch.pop()) {
        if (task->loop.get() != loop) others.push(std::move(task));
        else if (task->stopped->cancelled() || future_cancelled(task->future.get())) release(*task);
        else mine.push(std::move(task));
      }
      batch = std::move(others);
      if (!mine.head) continue;
      bool handed = false;
      try {
        handed = schedule(loop, mine);
      } catch (const std::bad_alloc&) {
        PyErr_Clear();
      }
      if (handed) {
        while (auto task = mine.pop()) release(*task);
      } else {
        left.put_back(std::move(mine));
      }
    }
    return left;
  }

  // False when memory ran out on the way; a closed loop means nobody can
  // await the results any more, and takes them as handed over.
  static bool schedule(PyObject* loop, const Chain& tasks) {
    pyapi::Object list = pyapi::Object::steal(PyList_New(0));
    bool made = static_cast<bool>(list);
    for (AwaitableTask* task = tasks.head.get(); made && task != nullptr; task = task->next.get())
      made = PyList_Append(list.get(), task->on_done.get()) == 0;
    if (!made || take_one(g_failed_handovers)) {
      PyErr_Clear();
      return false;
    }
    return schedule_completions(loop, list.get());
  }

  // The lock is held. Each to its loop, as memory is short anyway; returns
  // those it still kept from their loops.
  static CallObject* hand_over_again(CallObject* chain) noexcept {
    CallObject* left = nullptr;
    CallObject** left_end = &left;
    while (chain != nullptr) {
      CallObject* call = std::exchange(chain, chain->again);
      call->again = nullptr;
      if (call->future == nullptr || future_done(call->future) || handed_again(call)) {
        Py_DECREF(reinterpret_cast<PyObject*>(call));
        continue;
      }
      *left_end = call;
      left_end = &call->again;
    }
    return left;
  }

  // The lock is held. False when memory ran out on the way.
  static bool handed_again(CallObject* call) noexcept {
    pyapi::Object loop = pyapi::call_method(call->future, "get_loop", {});
    pyapi::Object calls = loop ? pyapi::Object::steal(PyList_New(0)) : pyapi::Object();
    if (!calls || PyList_Append(calls.get(), reinterpret_cast<PyObject*>(call)) != 0 || take_one(g_failed_handovers)) {
      PyErr_Clear();
      return false;
    }
    return schedule_completions(loop.get(), calls.get());
  }

  // The table's lock is held; `chain` goes before what came meanwhile.
  void put_back_again(CallObject* chain) noexcept {
    if (chain == nullptr) return;
    CallObject* last = chain;
    while (last->again != nullptr) last = last->again;
    last->again = again_;
    if (again_ == nullptr) again_last_ = last;
    again_ = chain;
  }

  static void release(AwaitableTask& task) noexcept {
    task.on_done.reset();
    task.future.reset();
    task.context.reset();
    task.loop.reset();
  }

  std::mutex mutex_;
  Chain queue_;
  // Routes with records for their loops, linked through their own `next`.
  std::shared_ptr<LoopRoute> routes_;
  LoopRoute* routes_last_ = nullptr;
  // Calls to complete again, linked through their own `again`, a reference
  // held for each.
  CallObject* again_ = nullptr;
  CallObject* again_last_ = nullptr;
  Redelivery redelivery_{this};
  bool delivering_ = false;
};

Completions& completions() {
  static constinit base_utils::MadeOnce<Completions> made;
  return made.get([] { return base_utils::renewed_in_forked_children(new Completions()); });
}

void hand_over_route(std::shared_ptr<LoopRoute> route) noexcept { completions().add_route(std::move(route)); }

void complete_again(CallObject* call) noexcept { completions().again(call); }

// Runs the steps of awaited tasks (short CPU work between their waits) on
// at most as many bridge workers as it has core threads: a burst of
// thousands of calls queues its steps here instead of starting a thread for
// each.
class BridgeExecutor final : public base_utils::Executor {
  static constexpr std::size_t kBacklogPerDrainer = 8;

 public:
  void schedule(std::function<void()> step) override {
    std::size_t drainers;
    {
      std::lock_guard hold(mutex_);
      steps_.push_back(std::move(step));
      drainers = drainers_;
      // Another drainer only for a queue the running ones leave behind:
      // waking a thread costs more than most steps.
      if (drainers >= bridge_runtime().core_threads() || steps_.size() <= kBacklogPerDrainer * drainers) return;
      ++drainers_;
    }
    // A drainer goes to an idle worker; only when none drains yet may one
    // start a thread, so a burst never grows the runtime past one thread.
    std::function<void()> drainer = [this] { drain(); };
    if (lent(drainer)) return;
    if (drainers == 0) {
      try {
        bridge_runtime().spawn(std::move(drainer));
        return;
      } catch (const base_utils::ThreadStartError&) {
      } catch (const std::bad_alloc&) {
      }
      // No thread runs the steps, and none can be started: this thread
      // does, or they would wait for good.
      drain();
      return;
    }
    std::lock_guard hold(mutex_);
    --drainers_;
  }

  // Forked child: the parent's drainers are not there; its steps are the
  // parent's tasks and are left as they are.
  void renew_after_fork() {
    base_utils::renew_after_fork(mutex_);
    new (&steps_) std::deque<std::function<void()>>();
    drainers_ = 0;
  }

 private:
  static bool lent(std::function<void()>& drainer) noexcept {
    try {
      return bridge_runtime().try_lend(drainer);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Takes a few steps at a time, so drainers and schedulers seldom meet at
  // the lock; into room it has, as memory may be short.
  void drain() {
    constexpr std::size_t kSteps = 16;
    std::array<std::function<void()>, kSteps> taken;
    for (;;) {
      std::size_t n;
      {
        std::lock_guard hold(mutex_);
        if (steps_.empty()) {
          --drainers_;
          return;
        }
        n = std::min(kSteps, std::max<std::size_t>(1, steps_.size() / drainers_));
        for (std::size_t i = 0; i < n; ++i) {
          taken[i] = std::move(steps_.front());
          steps_.pop_front();
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        try {
          taken[i]();
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          // Steps end their tasks' failures themselves; one that escapes
          // costs no other step its drainer.
        }
        taken[i] = nullptr;
      }
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> steps_;
  std::size_t drainers_ = 0;
};

}  // namespace

PyObject* run_async(Work work) {
  if (!ensure_runtime_initialized()) return nullptr;
  pyapi::Object loop = running_loop();
  if (!loop) {
    DLOG_DEBUG(kTarget, "run_async: No asyncio loop, using synchronous execution");
    return run_as_sync(std::move(work));
  }
  completions();  // its records go there, where nothing may throw
  auto task = std::make_shared<AwaitableTask>();
  auto cancel = std::make_shared<CancelToken>();
  if (!make_awaitable(*task, std::move(loop), [token = cancel] { token->cancel(); })) return nullptr;
  task->result = &call_of(task->on_done.get()).result;
  task->completion = pyapi::Object::steal(PyList_New(1));
  if (!task->completion) return nullptr;
  PyList_SetItem(task->completion.get(), 0, task->on_done.clone().release());
  task->call_soon = pyapi::getattr(task->loop.get(), "call_soon_threadsafe");
  if (!task->call_soon) return nullptr;
  task->records = new_route(task->loop.get(), task->context.get());
  pyapi::Object future = task->future.clone();
  try {
    bridge_runtime().spawn([task, work = std::move(work), cancel]() mutable { run_awaitable(*task, work, *cancel); });
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // No thread or memory for the work: the call fails, and nobody has the
    // future it would have completed.
    return pyapi::raise_native(std::current_exception());
  }
  return future.release();
}

PyObject* bridge_detail::start_awaited(const std::function<void(base_utils::TaskContext, AwaitedFinish)>& start,
                                      bool& no_loop, CallTime called) {
  if (!ensure_runtime_initialized()) return nullptr;
  pyapi::Object loop = running_loop();
  if (!loop) {
    DLOG_DEBUG(kTarget, "run_async: No asyncio loop, using synchronous execution");
    no_loop = true;
    return nullptr;
  }
  static constinit base_utils::MadeOnce<const std::shared_ptr<BridgeExecutor>> made;
  const std::shared_ptr<BridgeExecutor>& executor = made.get([] {
    return new std::shared_ptr<BridgeExecutor>(base_utils::renewed_in_forked_children(new BridgeExecutor()),
                                               [](BridgeExecutor*) {});
  });
  // Made here, where memory running out is the call's MemoryError: the
  // task's end hands its outcome over where nothing may throw.
  completions();
  auto record = std::make_shared<AwaitedTaskRecord>();
  std::shared_ptr<AwaitableTask> task(record, &record->task);
  base_utils::TaskContext context{executor, std::shared_ptr<base_utils::TaskCancel>(record, &record->cancel)};
  context.ready_since = called;
  // Held weakly by the future's callback, which the record holds: a task
  // that ended has nothing left to stop.
  if (!make_awaitable(*task, std::move(loop), [weak = std::weak_ptr<AwaitedTaskRecord>(record)] {
        if (auto kept = weak.lock()) kept->cancel.cancel();
      }))
    return nullptr;
  task->result = &call_of(task->on_done.get()).result;
  task->stopped = &record->cancel;
  // Every step's records go to the loop that awaits the task, as run_async's do.
  record->route.emplace(task->loop.get(), task->context.get());
  std::shared_ptr<LoopRoute> route(record, &*record->route);
  route->self = route;
  context.records = std::move(route);
  pyapi::Object future = task->future.clone();
  // Between its steps the task is parked on the I/O loop: no thread waits
  // for it. Its last step completes the future.
  start(std::move(context), AwaitedFinish(std::move(task)));
  return future.release();
}

void bridge_detail::AwaitedFinish::operator()(Outcome outcome) const noexcept {
  completions().add(std::static_pointer_cast<AwaitableTask>(call_), std::move(outcome));
}

PyObject* run_async_task(AsyncWork work, CallTime called) {
  return run_async_task<Outcome>(std::move(work), [](Outcome outcome) { return outcome; }, called);
}

PyObject* run_task_as_sync(AsyncWork work) {
  return run_task_as_sync<Outcome>(std::move(work), [](Outcome outcome) { return outcome; });
}

PyObject* run_as_sync(Work work) {
  sync_runtime();
  Outcome outcome;
  if (Runtime::inside_runtime()) {
    DLOG_DEBUG(kTarget, "run_as_sync called from within an async context - potential deadlock avoided");
    bool spawned = true;
    bool panicked = false;
    pyapi::without_gil([&] {
      // The nested call's records reach Python from this thread, which waits
      // for it: a logging handler that made the call holds its own lock here.
      RecordMailbox mailbox;
      try {
        std::thread thread = base_utils::start_thread([&] {
          struct Closer {
            RecordMailbox& mailbox;
            ~Closer() { mailbox.close(); }
          } closer{mailbox};
          base_utils::log::RouteScope route(&mailbox);
          // run_in_nested_runtime: a runtime of the same settings, for this call only.
          try {
            Runtime nested("nested", runtime_settings());
            outcome = nested.block_on([&] { return work(); });
          } catch (abi::__forced_unwind&) {
            throw;
          } catch (const std::bad_alloc&) {
            outcome = Outcome::native_error(base_utils::kept_current_exception());
          } catch (...) {
            panicked = true;
          }
        });
        mailbox.forward_until_closed();
        thread.join();
      } catch (const base_utils::ThreadStartError&) {
        spawned = false;
      } catch (const std::bad_alloc&) {
        outcome = Outcome::native_error(base_utils::kept_current_exception());
      }
    });
    work = nullptr;
    // A thread that cannot be had fails this call, not the process.
    if (!spawned) return pyapi::raise(PyExc_RuntimeError, "failed to spawn thread");
    if (panicked) return pyapi::raise(PyExc_RuntimeError, "Thread panic in nested runtime");
    return outcome.into_python();
  }
  // On the main thread the work's waits run pending signal handlers; one
  // that raises stops the work as a cancelled awaitable's is stopped, and
  // the call raises that exception in place of the work's result.
  pyapi::PyErrorState raised;
  std::optional<CancelToken> watch;
  watch_signals(watch, raised);
  pyapi::without_gil([&] {
    outcome = sync_runtime().block_on([&] {
      if (!watch) return run_guarded(work);
      Outcome result;
      run_with_cancel_token(&*watch, [&] { result = run_guarded(work); });
      return result;
    });
    // What the work still holds goes before the lock is taken back.
    work = nullptr;
  });
  // References the work let go of without the lock (a body it copied) are
  // released now, not at some later thread's next pull.
  pyapi::drain_pending_decrefs();
  if (!raised.empty()) {
    outcome = Outcome();
    raised.restore();
    return nullptr;
  }
  return outcome.into_python();
}

void watch_signals(std::optional<CancelToken>& watch, pyapi::PyErrorState& raised) {
  if (on_main_thread()) watch.emplace(signal_poll(raised), kSignalCheck);
}

void testing::fail_completions(int locks, int handovers, int sets) {
  g_refused_locks.store(locks, std::memory_order_relaxed);
  g_failed_handovers.store(handovers, std::memory_order_relaxed);
  g_failed_sets.store(sets, std::memory_order_relaxed);
}

}  // namespace dodidod::dodidod_types
