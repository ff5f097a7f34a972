#include "base_utils/task.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include "base_utils/io_loop.hpp"

namespace dodidod::base_utils {
namespace {

thread_local const TaskContext* t_context = nullptr;

}  // namespace

// A stop that cannot be run for lack of memory leaves its wait to end by its
// own deadline; the one who cancels (a blocking caller giving up, a cancelled
// future's callback) never gets the exception.
void TaskCancel::run_stop(const std::function<void()>& stop) {
  try {
    stop();
  } catch (const std::bad_alloc&) {
  }
}

void TaskCancel::cancel() {
  std::function<void()> stop;
  {
    std::lock_guard hold(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    stop = std::move(stop_);
    stop_ = nullptr;
  }
  if (stop) run_stop(stop);
}

bool TaskCancel::cancelled() const {
  std::lock_guard hold(mutex_);
  return cancelled_;
}

void TaskCancel::arm(std::function<void()> stop, std::uint64_t wait) {
  std::function<void()> dropped;
  {
    std::lock_guard hold(mutex_);
    if (!cancelled_) {
      if (wait == ended_) {
        dropped.swap(stop);
      } else {
        stop_ = std::move(stop);
        armed_for_ = wait;
      }
      return;
    }
  }
  run_stop(stop);
}

void TaskCancel::disarm(std::uint64_t wait) {
  std::function<void()> dropped;
  std::lock_guard hold(mutex_);
  ended_ = wait;
  if (armed_for_ != wait) return;
  dropped.swap(stop_);
  armed_for_ = 0;
}

const TaskContext* current_task_context() { return t_context; }

TaskContextScope::TaskContextScope(const TaskContext* context) : previous_(std::exchange(t_context, context)) {
  if (context != nullptr && context->records) route_.emplace(context->records.get());
}

TaskContextScope::~TaskContextScope() { t_context = previous_; }

namespace task_detail {

std::uint64_t new_wait_id() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void until_done(const std::function<void()>& attempt) noexcept {
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    try {
      attempt();
      return;
    } catch (const std::bad_alloc&) {
    }
    std::this_thread::sleep_for(pause);
  }
}

void BlockingExecutor::schedule(std::function<void()> step) {
  std::lock_guard hold(mutex_);
  steps_.push_back(std::move(step));
  ready_.notify_one();
}

// Asked of the kernel: a forked child's is its own.
int process_id() { return static_cast<int>(::getpid()); }

void BlockingExecutor::run_for(std::chrono::milliseconds slice) {
  std::deque<std::function<void()>> batch;
  {
    std::unique_lock hold(mutex_);
    ready_.wait_for(hold, slice, [this] { return !steps_.empty(); });
    batch.swap(steps_);
  }
  for (auto& step : batch) step();
}

}  // namespace task_detail

namespace {

// The timer of one sleep, known to the loop thread only.
struct SleepTimer {
  IoLoop::TimerId id = 0;
};

}  // namespace

Task<bool> sleep_until(std::chrono::steady_clock::time_point when) {
  auto loop = IoLoop::get();
  if (!loop) co_return false;
  IoLoop* io = *loop;
  // A named awaiter: g++ 12 destroys a closure made inside a co_await
  // expression twice. It ends empty when there is no memory for the timer.
  auto waiting = wait_for<std::optional<bool>>([io, when](Completion<std::optional<bool>> done) {
    auto timer = std::make_shared<SleepTimer>();
    io->post([io, when, timer, done] {
      try {
        timer->id = io->add_timer(when, [done] { done(true); });
      } catch (const std::bad_alloc&) {
        done(std::nullopt);
      }
    });
    // Posted after the timer is added, so it finds it.
    done.on_cancel([io, timer, done] {
      io->post([io, timer, done] {
        if (io->cancel_timer(timer->id)) done(false);
      });
    });
  });
  const std::optional<bool> elapsed = co_await waiting;
  if (!elapsed) throw std::bad_alloc();
  co_return *elapsed;
}

}  // namespace dodidod::base_utils
