#pragma once
// A pool of helper threads whose tasks start when the test says, as those
// of helpers whose cores are busy with other work start late or not at all.
// Held: every task is taken and held, unstarted, until release(). Random
// (seeded): each task is refused, started at once on a thread of its own, or
// held, and at every lend a few held tasks, chosen at random, start. First
// held: the first tasks are held, every later one starts at once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base_utils/helper_threads.hpp"

namespace dodidod::test_support {

class HeldHelpers final : public base_utils::HelperThreads {
 public:
  struct HoldFirst {
    std::size_t tasks;
  };

  HeldHelpers() = default;
  explicit HeldHelpers(std::uint64_t seed) : random_(true), rng_(seed) {}
  explicit HeldHelpers(HoldFirst first) : hold_first_(first.tasks) {}
  ~HeldHelpers() override { release(); }
  HeldHelpers(const HeldHelpers&) = delete;
  HeldHelpers& operator=(const HeldHelpers&) = delete;

  bool try_lend(std::function<void()>& task) override {
    std::lock_guard lock(mutex_);
    if (hold_first_ && taken_ >= *hold_first_) {
      ++taken_;
      start_locked(std::move(task));
      return true;
    }
    if (random_) {
      while (!held_.empty() && rng_() % 3 == 0) {
        const std::size_t i = rng_() % held_.size();
        std::swap(held_[i], held_.back());
        start_locked(std::move(held_.back()));
        held_.pop_back();
      }
      switch (rng_() % 4) {
        case 0:
          return false;
        case 1:
          ++taken_;
          start_locked(std::move(task));
          return true;
        default:
          break;
      }
    }
    ++taken_;
    held_.push_back(std::move(task));
    return true;
  }

  // Starts every held task and waits for every task started to end.
  void release() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (auto& task : held_) start_locked(std::move(task));
      held_.clear();
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

  // Tasks taken so far, and those held now.
  std::size_t taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  void start_locked(std::function<void()> task) { threads_.emplace_back(std::move(task)); }

  bool random_ = false;
  std::optional<std::size_t> hold_first_;
  std::mt19937_64 rng_;
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> held_;
  std::vector<std::thread> threads_;
  std::size_t taken_ = 0;
};

// Runs `wait` on a thread of its own. A wait that would only end once held
// tasks start (which no helper on a busy core may do for long) fails the
// test; the held tasks are then started, so the test ends either way.
inline void expect_ends_without_held_tasks(HeldHelpers& pool, const std::function<void()>& wait) {
  std::future<void> waited = std::async(std::launch::async, wait);
  if (waited.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the caller waited for tasks no helper had started";
    pool.release();
  }
  waited.get();
}

}  // namespace dodidod::test_support
