#pragma once
// The runtimes that run native work for Python callers: elastic thread pools
// with one core worker per CPU the process may use, growing by up to `max_blocking_threads` extra
// threads while every worker is busy (the work is blocking C++), so concurrent
// blocking calls do not queue behind each other. Waits on the back end run
// on the I/O loop and hold no worker. Plain C++: no Python here.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base_utils/fork_watch.hpp"
#include "base_utils/helper_threads.hpp"

namespace dodidod::dodidod_types {

// Asked by long-running work at its waits: true once its caller gave up on it.
class CancelToken {
 public:
  CancelToken() = default;
  // A token that, asked on the thread that made it, also runs `poll` at most
  // once per `interval` (the first time one interval after it was made) and
  // is cancelled from poll's first true answer on.
  CancelToken(std::function<bool()> poll, std::chrono::steady_clock::duration interval);
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const;

 private:
  mutable std::atomic<bool> cancelled_{false};
  std::function<bool()> poll_;
  std::chrono::steady_clock::duration interval_{};
  std::thread::id owner_;
  mutable std::chrono::steady_clock::time_point next_poll_{};
  mutable bool polling_ = false;
};

// The cancellation token of the work running on this thread, if any.
const CancelToken* current_cancel_token();
// True when the work running on this thread has been cancelled.
bool cancellation_requested();

// In a forked child a runtime has none of the parent's threads or queued
// work; its workers start again on its first use there.
class Runtime final : public base_utils::HelperThreads, private base_utils::ForkWatcher {
 public:
  struct Settings {
    std::size_t worker_threads = 0;  // 0: one per CPU the process may use
    std::size_t max_blocking_threads = 512;
  };

  Runtime(std::string name, Settings settings);
  // Stops accepting work, lets queued work finish and joins every thread.
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a task; it runs on a worker, a new extra thread when all are busy.
  // Throws base_utils::ThreadStartError, queueing nothing, when no thread
  // runs and none can be started.
  void spawn(std::function<void()> task);

  // Queues a task only when a worker is idle to take it at once; never
  // starts a thread.
  bool try_lend(std::function<void()>& task) override;

  // Runs f on the calling thread as part of this runtime: inside it the thread
  // counts as in a runtime context and current() is this runtime.
  template <typename F>
  decltype(auto) block_on(F&& f) {
    Enter enter(this);
    return std::forward<F>(f)();
  }

  const std::string& name() const { return name_; }
  std::size_t core_threads() const { return core_threads_; }
  // Threads alive now (core and extra).
  std::size_t thread_count() const;
  // Threads of this runtime waiting for work now.
  std::size_t idle_threads() const;

  // The runtime the calling thread works for, or null.
  static Runtime* current();
  // True on a worker of any runtime or inside any block_on.
  static bool inside_runtime();

  // Marks the calling thread as inside this runtime for its scope.
  class Enter {
   public:
    explicit Enter(Runtime* runtime);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Runtime* previous_;
  };

 private:
  void before_fork() override;
  void after_fork_in_parent() override;
  void after_fork_in_child() override;
  // True when queued work may get a new thread: the threads are below the limit.
  bool may_grow_locked() const;
  void start_core_threads_locked();
  // False when no thread could be started.
  bool start_thread_locked(bool core);
  void worker_loop(bool core);

  std::string name_;
  std::size_t core_threads_;
  std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_exited_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> core_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  bool core_pending_ = true;  // the core workers start on first use
};

// Runs task with the given cancellation token as current on this thread.
void run_with_cancel_token(const CancelToken* token, const std::function<void()>& task);

}  // namespace dodidod::dodidod_types
