#include "dodidod_types/runtime.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "base_utils/allowed_cpus.hpp"
#include "base_utils/thread_start.hpp"

namespace dodidod::dodidod_types {
namespace {

thread_local Runtime* t_current = nullptr;
thread_local int t_depth = 0;
thread_local const CancelToken* t_cancel = nullptr;

// Extra threads end after this long without work.
constexpr auto kExtraIdle = std::chrono::seconds(10);

}  // namespace

CancelToken::CancelToken(std::function<bool()> poll, std::chrono::steady_clock::duration interval)
    : poll_(std::move(poll)),
      interval_(interval),
      owner_(std::this_thread::get_id()),
      next_poll_(std::chrono::steady_clock::now() + interval) {}

bool CancelToken::cancelled() const {
  if (cancelled_.load(std::memory_order_acquire)) return true;
  if (!poll_ || polling_ || std::this_thread::get_id() != owner_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_poll_) return false;
  next_poll_ = now + interval_;
  polling_ = true;  // a poll that asks its own token again gets the plain answer
  const bool stop = poll_();
  polling_ = false;
  if (stop) cancelled_.store(true, std::memory_order_release);
  return stop;
}

const CancelToken* current_cancel_token() { return t_cancel; }

bool cancellation_requested() { return t_cancel != nullptr && t_cancel->cancelled(); }

void run_with_cancel_token(const CancelToken* token, const std::function<void()>& task) {
  const CancelToken* previous = std::exchange(t_cancel, token);
  try {
    task();
  } catch (...) {
    t_cancel = previous;
    throw;
  }
  t_cancel = previous;
}

Runtime::Enter::Enter(Runtime* runtime) : previous_(std::exchange(t_current, runtime)) { ++t_depth; }

Runtime::Enter::~Enter() {
  --t_depth;
  t_current = previous_;
}

Runtime* Runtime::current() { return t_current; }

bool Runtime::inside_runtime() { return t_depth > 0; }

Runtime::Runtime(std::string name, Settings settings) : name_(std::move(name)) {
  core_threads_ = settings.worker_threads != 0 ? settings.worker_threads : base_utils::allowed_cpu_count();
  max_threads_ = core_threads_ + settings.max_blocking_threads;
  {
    std::lock_guard lock(mutex_);
    start_core_threads_locked();
  }
  base_utils::watch_forks(this);
}

Runtime::~Runtime() {
  base_utils::unwatch_forks(this);
  std::vector<std::thread> core;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    core.swap(core_);
  }
  for (auto& thread : core) thread.join();
  // Extra threads are detached; wait until the last has left the loop.
  std::unique_lock lock(mutex_);
  all_exited_.wait(lock, [this] { return alive_ == 0; });
}

std::size_t Runtime::thread_count() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

std::size_t Runtime::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

bool Runtime::may_grow_locked() const { return idle_ < queue_.size() && alive_ < max_threads_ && !stopping_; }

void Runtime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (core_pending_ && !stopping_) start_core_threads_locked();
  queue_.push_back(std::move(task));
  if (may_grow_locked() && !start_thread_locked(false) && alive_ == 0) {
    // No thread runs or can run it: the caller reports that, and the task
    // does not wait for a thread that may never come.
    queue_.pop_back();
    throw base_utils::ThreadStartError(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  wake_.notify_one();
}

bool Runtime::try_lend(std::function<void()>& task) {
  std::lock_guard lock(mutex_);
  if (core_pending_ && !stopping_) start_core_threads_locked();
  // Queued tasks are already promised to idle workers.
  if (stopping_ || idle_ <= queue_.size()) return false;
  queue_.push_back(std::move(task));
  wake_.notify_one();
  return true;
}

// Core threads that cannot be had now are started again on a later use.
void Runtime::start_core_threads_locked() {
  while (core_.size() < core_threads_ && start_thread_locked(true)) {
  }
  core_pending_ = core_.size() < core_threads_;
}

// Workers hold the lock only around the queue, so taking it here waits for
// no more than that, and the child copies a whole queue.
void Runtime::before_fork() { mutex_.lock(); }

void Runtime::after_fork_in_parent() { mutex_.unlock(); }

void Runtime::after_fork_in_child() {
  base_utils::renew_after_fork(mutex_);
  base_utils::renew_after_fork(wake_);
  base_utils::renew_after_fork(all_exited_);
  // The parent's threads are not here, and the work queued for them is the
  // parent's to do: their handles and tasks are left as they are, never
  // joined, run or destroyed.
  new (&core_) std::vector<std::thread>();
  new (&queue_) std::deque<std::function<void()>>();
  alive_ = 0;
  idle_ = 0;
  core_pending_ = true;
}

bool Runtime::start_thread_locked(bool core) {
  ++alive_;
  try {
    if (core) core_.reserve(core_.size() + 1);
    std::thread thread = base_utils::start_thread([this, core] { worker_loop(core); });
    if (core) {
      core_.push_back(std::move(thread));
    } else {
      thread.detach();
    }
    return true;
  } catch (const std::exception&) {
    // No thread or no memory to be had: queued work waits for a running
    // worker.
    --alive_;
    return false;
  }
}

void Runtime::worker_loop(bool core) {
  Enter enter(this);
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool have_work;
    if (core) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      have_work = !queue_.empty();
    } else {
      have_work = wake_.wait_for(lock, kExtraIdle, [this] { return stopping_ || !queue_.empty(); }) &&
                  !queue_.empty();
    }
    --idle_;
    if (!have_work) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
      lock.unlock();
    try {
      task();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      // Tasks report their own failures; one that escapes is a bug in the task.
      std::fprintf(stderr, "%s: task failed: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: task failed\n", name_.c_str());
    }
    task = nullptr;
    lock.lock();
  }
  --alive_;
  if (alive_ == 0) all_exited_.notify_all();
}

}  // namespace dodidod::dodidod_types
