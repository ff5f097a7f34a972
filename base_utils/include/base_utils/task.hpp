#pragma once
// Native work that waits on peers without holding a thread: a Task is a lazy
// coroutine; it runs on an executor, and at each wait (a transfer, a timer)
// it is parked until the I/O loop completes the wait, then resumed on its
// executor again. A blocking caller runs a task with run_blocking (the task
// runs on the caller's thread, which sleeps between its steps); an awaitable
// one with start_detached (the task runs on a pool in short CPU steps).
//
// A task's context (executor and cancellation) is carried from step to step
// on the thread that runs it. Parameters of a task are best owned; a task
// that takes references must be awaited (or run) at once by their owner.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base_utils/io_loop.hpp"
#include "base_utils/log.hpp"
#include "base_utils/no_memory.hpp"

namespace dodidod::base_utils {

// Where a parked task's next step runs.
class Executor {
 public:
  virtual void schedule(std::function<void()> step) = 0;

 protected:
  ~Executor() = default;
};

// The cancellation of one task: cancel() marks it and stops the wait in
// progress, whose completion then reports the stop.
class TaskCancel {
 public:
  void cancel();
  bool cancelled() const;
  // The wait now in progress, `wait`, stops by `stop` (run once, on
  // cancel(), or at once when already cancelled).
  void arm(std::function<void()> stop, std::uint64_t wait);
  // `wait` ended: its stop goes, and one armed for it later (the wait may end
  // before its starter arms it) is dropped, as it would hold the wait's
  // completion, and so this task, for good.
  void disarm(std::uint64_t wait);

 private:
  static void run_stop(const std::function<void()>& stop);

  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> stop_;
  std::uint64_t armed_for_ = 0;
  std::uint64_t ended_ = 0;
};

struct TaskContext {
  std::shared_ptr<Executor> executor;
  std::shared_ptr<TaskCancel> cancel;
  // Where the records of the task's steps go, whichever thread runs them
  // (null: wherever the running thread's go).
  std::shared_ptr<log::RecordRoute> records = nullptr;
  // For a task whose waits' deadlines count from its call (a post): since
  // when the running step's work has been wanted, the call for the first
  // step and the end of the wait before it for the others; so a step that
  // was queued behind others, or slow before its wait, spends its wait's
  // time, not its caller's. The epoch for any other task: its waits count
  // from when they start.
  std::chrono::steady_clock::time_point ready_since{};
};

// The context of the task running on this thread, or null.
const TaskContext* current_task_context();

class TaskContextScope {
 public:
  explicit TaskContextScope(const TaskContext* context);
  ~TaskContextScope();
  TaskContextScope(const TaskContextScope&) = delete;
  TaskContextScope& operator=(const TaskContextScope&) = delete;

 private:
  const TaskContext* previous_;
  std::optional<log::RouteScope> route_;
};

template <typename T>
class Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> continuation;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
        auto next = self.promise().continuation;
        return next ? next : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    template <typename V>
    void return_value(V&& v) {
      value.emplace(std::forward<V>(v));
    }
    void unhandled_exception() { error = kept_current_exception(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    handle_.promise().continuation = caller;
    return handle_;
  }
  T await_resume() {
    auto& promise = handle_.promise();
    if (promise.error) std::rethrow_exception(promise.error);
    return std::move(*promise.value);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

namespace task_detail {

// An eager coroutine that frees itself when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// A number no other wait of the process has.
std::uint64_t new_wait_id();

template <typename T>
struct Slot final : IoLoop::Retry {
  // Where the result goes: in the awaiter, which lives as long as its task
  // waits, and the task waits until the one completion that claims the
  // slot has put the result there.
  std::optional<T>* value = nullptr;
  std::coroutine_handle<> handle;
  TaskContext context;
  std::uint64_t id = new_wait_id();
  std::atomic<bool> claimed{false};  // by the completion, or by a start that failed
  // The slot itself, from its completion until its step runs: the step is
  // then one pointer, which a std::function holds without allocating.
  std::shared_ptr<Slot> queued;

  // Queues the step that resumes the task; false for want of memory.
  bool attempt() noexcept override {
    try {
      context.executor->schedule([self = this] {
        const auto kept = std::move(self->queued);
        TaskContextScope scope(&kept->context);
        kept->handle.resume();
      });
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
};

// Runs `attempt` until it ends without bad_alloc, pausing longer each time.
void until_done(const std::function<void()>& attempt) noexcept;

class BlockingExecutor final : public Executor {
 public:
  void schedule(std::function<void()> step) override;
  // Runs the queued steps, first waiting up to `slice` for one.
  void run_for(std::chrono::milliseconds slice);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> steps_;
};

}  // namespace task_detail

// Handed to the code that starts a wait; called exactly once, from any
// thread, with the wait's result.
template <typename T>
class Completion {
 public:
  explicit Completion(std::shared_ptr<task_detail::Slot<T>> slot) : slot_(std::move(slot)) {}

  // How the wait stops when its task is cancelled first.
  void on_cancel(std::function<void()> stop) const { slot_->context.cancel->arm(std::move(stop), slot_->id); }

  void operator()(T value) const {
    auto slot = slot_;
    if (slot->claimed.exchange(true, std::memory_order_acq_rel)) return;
    if (slot->context.ready_since != std::chrono::steady_clock::time_point{})
      slot->context.ready_since = std::chrono::steady_clock::now();
    slot->value->emplace(std::move(value));
    slot->context.cancel->disarm(slot->id);
    slot->queued = slot;
    // A step that cannot be queued for want of memory is queued again once
    // some is back, or the task would wait for good: on an I/O loop's thread
    // by the loop's later turns, elsewhere by this thread.
    if (slot->attempt() || IoLoop::retry_here(*slot)) return;
    task_detail::until_done([&] {
      if (!slot->attempt()) throw std::bad_alloc();
    });
  }

 private:
  std::shared_ptr<task_detail::Slot<T>> slot_;
};

// The result of one wait, for an awaiter to hold: park() parks the awaiting
// task until `start` (called with a Completion<T>) has it completed, take()
// hands the result over once it is resumed. An awaiter made of it can sit in
// its caller's frame, where a coroutine of its own would add a frame. Not
// moved once parked.
template <typename T>
class Parking {
 public:
  template <typename Start>
  void park(std::coroutine_handle<> handle, Start start) {
    const TaskContext* context = current_task_context();
    if (context == nullptr) throw std::logic_error("a task waited outside run_blocking or start_detached");
    auto slot = std::make_shared<task_detail::Slot<T>>();
    slot->value = &value_;
    slot->handle = handle;
    slot->context = *context;
    // The task may be resumed, and this frame freed, before start returns.
    try {
      start(Completion<T>(slot));
    } catch (...) {
      // The wait failed to start (memory ran out on the way), perhaps after
      // handing its completion over: the task goes on with the exception,
      // and the completion, should it come, does nothing; unless it came
      // first, and resumes the task itself.
      if (slot->claimed.exchange(true, std::memory_order_acq_rel)) return;
      slot->context.cancel->disarm(slot->id);
      throw;
    }
  }
  T take() { return std::move(*value_); }
  // A result had without waiting: the awaiter is ready with it.
  template <typename V>
  void settle(V&& value) {
    value_.emplace(std::forward<V>(value));
  }
  bool settled() const noexcept { return value_.has_value(); }

 private:
  std::optional<T> value_;
};

// Parks the awaiting task until `start` (called with a Completion<T>) has it
// completed.
template <typename T, typename Start>
class WaitFor {
 public:
  explicit WaitFor(Start start) : start_(std::move(start)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) { parking_.park(handle, std::move(start_)); }
  T await_resume() { return parking_.take(); }

 private:
  Start start_;
  Parking<T> parking_;
};

template <typename T, typename Start>
WaitFor<T, Start> wait_for(Start start) {
  return WaitFor<T, Start>(std::move(start));
}

// Thrown by run_blocking in a child that `should_stop` forked (a signal
// handler it ran): the task's steps are resumed by the parent's threads, so
// in the child it is left as it is, never resumed, cancelled or freed.
class ForkedDuringWait : public std::runtime_error {
 public:
  ForkedDuringWait() : std::runtime_error("the process forked during this call: its work stays in the parent") {}
};

namespace task_detail {
int process_id();
}  // namespace task_detail

// Runs the task on the calling thread, which sleeps between its steps and
// asks `should_stop` (with no lock held) every `slice` while it waits: once
// it answers true the task is cancelled, and its wait in progress stops.
// `called`, when given, is when its caller called, from which the task's
// first waits count (TaskContext::ready_since).
template <typename T>
T run_blocking(Task<T> task, const std::function<bool()>& should_stop,
               std::chrono::milliseconds slice = std::chrono::milliseconds(50),
               std::optional<std::chrono::steady_clock::time_point> called = std::nullopt) {
  const int process = task_detail::process_id();
  auto executor = std::make_shared<task_detail::BlockingExecutor>();
  TaskContext context{executor, std::make_shared<TaskCancel>()};
  if (called) context.ready_since = *called;
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  {
    TaskContextScope scope(&context);
    [](Task<T> inner, std::optional<T>& out, std::exception_ptr& failed, bool& finished) -> task_detail::Detached {
      try {
        out.emplace(co_await inner);
      } catch (...) {
        failed = kept_current_exception();
      }
      finished = true;
    }(std::move(task), result, error, done);
  }
  while (!done) {
    executor->run_for(slice);
    if (!done && should_stop && !context.cancel->cancelled()) {
      const bool stop = should_stop();
      if (task_detail::process_id() != process) throw ForkedDuringWait();
      if (stop) context.cancel->cancel();
    }
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

namespace task_detail {

// A coroutine that waits to be resumed once, and frees itself when it ends.
struct Driver {
  struct promise_type {
    Driver get_return_object() noexcept { return Driver{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

}  // namespace task_detail

// Starts the task on its executor; `done` (called as done(std::optional<T>,
// std::exception_ptr)) gets its result or the exception that ended it, on
// the thread of its last step. `done` must not throw. Throws, starting
// nothing, when there is no memory for the task's driver or its first step
// cannot be queued.
template <typename T, typename Done>
void start_detached(Task<T> task, TaskContext context, Done done) {
  // The task and `done` live in the driver's frame, the one allocation
  // that outlives the first step.
  auto driver = [](Task<T> run, Done finish) -> task_detail::Driver {
    std::optional<T> out;
    std::exception_ptr failed;
    try {
      out.emplace(co_await run);
    } catch (...) {
      failed = kept_current_exception();
    }
    finish(std::move(out), failed);
  }(std::move(task), std::move(done));
  auto executor = context.executor;
  try {
    executor->schedule([handle = driver.handle, context = std::move(context)] {
      TaskContextScope scope(&context);
      handle.resume();
    });
  } catch (...) {
    driver.handle.destroy();
    throw;
  }
}

// Waits on the I/O loop until `when`: true when the time came, false when the
// task was cancelled first or there is no loop to wait on. Throws
// std::bad_alloc when the loop has no memory for the timer.
Task<bool> sleep_until(std::chrono::steady_clock::time_point when);

}  // namespace dodidod::base_utils
