#include "base_utils/helper_threads.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "base_utils/log.hpp"

namespace dodidod::base_utils {
namespace {

std::atomic<HelperThreads*> g_pool{nullptr};

}  // namespace

void install_helper_threads(HelperThreads* pool) { g_pool.store(pool, std::memory_order_release); }

HelperThreads* helper_threads() { return g_pool.load(std::memory_order_acquire); }

// Shared by the group and the pool's queue: a task taken back by its caller
// stays queued in the pool, and the helper that comes to it later finds it
// claimed and leaves the group, which may be gone by then, alone.
struct TaskGroup::Lent {
  std::function<void()> work;
  std::atomic<bool> claimed{false};
};

bool TaskGroup::lend(std::function<void()>& task) {
  HelperThreads* pool = helper_threads();
  if (pool == nullptr || !take_slot()) return false;
  auto lent = std::make_shared<Lent>();
  lent->work = std::move(task);
  {
    std::lock_guard lock(mutex_);
    while (!lent_.empty() && lent_.front()->claimed.load(std::memory_order_acquire)) lent_.pop_front();
    lent_.push_back(lent);
  }
  // The helper's records go where the caller's go.
  std::function<void()> on_helper = [this, lent, route = log::current_route()] {
    if (lent->claimed.exchange(true, std::memory_order_acq_rel)) return;
    log::RouteScope scope(route);
    run_lent(*lent);
  };
  if (pool->try_lend(on_helper)) return true;
  lent->claimed.store(true, std::memory_order_relaxed);
  task = std::move(lent->work);
  std::lock_guard lock(mutex_);
  lent_.pop_back();
  --running_;
  return false;
}

void TaskGroup::run_lent(Lent& lent) {
  std::exception_ptr failure;
  try {
    lent.work();
  } catch (...) {
    failure = std::current_exception();
  }
  lent.work = nullptr;
  std::lock_guard lock(mutex_);
  if (failure && !failure_) failure_ = std::move(failure);
  --running_;
  // Notified under the lock: a waiter woken here may destroy the group as
  // soon as it sees the count drop.
  ended_.notify_all();
}

bool TaskGroup::run_unstarted() {
  std::shared_ptr<Lent> lent;
  {
    std::lock_guard lock(mutex_);
    while (!lent && !lent_.empty()) {
      std::shared_ptr<Lent> first = std::move(lent_.front());
      lent_.pop_front();
      if (!first->claimed.exchange(true, std::memory_order_acq_rel)) lent = std::move(first);
    }
  }
  if (!lent) return false;
  run_lent(*lent);
  return true;
}

bool TaskGroup::take_slot() {
  std::lock_guard lock(mutex_);
  if (running_ >= max_helpers_) return false;
  ++running_;
  return true;
}

void TaskGroup::wait_until(const std::function<bool()>& done) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (done()) return;
    }
    if (!run_unstarted()) break;
  }
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return done(); });
}

void TaskGroup::wait_all() {
  wait_until([this] { return running_ == 0; });
}

void TaskGroup::rethrow_failure() {
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    failure = std::exchange(failure_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace dodidod::base_utils
