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

bool TaskGroup::lend(std::function<void()>& task) {
  HelperThreads* pool = helper_threads();
  if (pool == nullptr || !take_slot()) return false;
  auto work = std::make_shared<std::function<void()>>(std::move(task));
  // The helper's records go where the caller's go.
  std::function<void()> lent = [this, work, route = log::current_route()] {
    std::exception_ptr failure;
    try {
      log::RouteScope scope(route);
      (*work)();
      *work = nullptr;
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    if (failure && !failure_) failure_ = std::move(failure);
    --running_;
    // Notified under the lock: a waiter woken here may destroy the group as
    // soon as it sees the count drop.
    ended_.notify_all();
  };
  if (pool->try_lend(lent)) return true;
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  task = std::move(*work);
  return false;
}

bool TaskGroup::take_slot() {
  std::lock_guard lock(mutex_);
  if (running_ >= max_helpers_) return false;
  ++running_;
  return true;
}

void TaskGroup::wait_until(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return done(); });
}

void TaskGroup::wait_all() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return running_ == 0; });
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
