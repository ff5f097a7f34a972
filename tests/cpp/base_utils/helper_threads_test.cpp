#include "base_utils/helper_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "held_helpers.hpp"

namespace dodidod::base_utils {
namespace {

using test_support::expect_ends_without_held_tasks;
using test_support::HeldHelpers;

// Where each task ran, once each.
struct Runs {
  explicit Runs(std::size_t n) : on(n), count(n) {}
  std::function<void()> task(std::size_t i) {
    return [this, i] {
      on[i] = std::this_thread::get_id();
      ++count[i];
    };
  }
  std::vector<std::thread::id> on;
  std::vector<std::atomic<int>> count;
};

TEST(TaskGroup, TheCallerRunsWhatNoHelperStarted) {
  HeldHelpers pool;
  install_helper_threads(&pool);
  constexpr std::size_t kTasks = 6;
  Runs runs(kTasks);
  std::thread::id caller;
  expect_ends_without_held_tasks(pool, [&] {
    caller = std::this_thread::get_id();
    TaskGroup group(4);
    for (std::size_t i = 0; i < kTasks; ++i) {
      std::function<void()> task = runs.task(i);
      if (!group.lend(task)) task();  // past the group's four
    }
    EXPECT_EQ(group.running(), 4u);
    group.wait_all();
    EXPECT_EQ(group.running(), 0u);
  });
  EXPECT_EQ(pool.taken(), 4u);
  // The pool starts what it held: each finds its task taken back.
  pool.release();
  install_helper_threads(nullptr);
  for (std::size_t i = 0; i < kTasks; ++i) {
    EXPECT_EQ(runs.count[i].load(), 1) << i;
    EXPECT_EQ(runs.on[i], caller) << i;
  }
}

// A pool whose first task starts at once and the others are held.
class FirstStarts final : public HelperThreads {
 public:
  ~FirstStarts() override { held_.release(); }
  bool try_lend(std::function<void()>& task) override {
    if (!started_) {
      started_ = true;
      thread_ = std::thread(std::move(task));
      return true;
    }
    return held_.try_lend(task);
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  HeldHelpers held_;

 private:
  bool started_ = false;
  std::thread thread_;
};

// A task a helper started runs there to its end: the caller waits for it
// only, and runs the others; the started one ends only once they have run.
TEST(TaskGroup, AStartedTaskRunsOnItsHelperToItsEnd) {
  FirstStarts pool;
  install_helper_threads(&pool);
  std::mutex mutex;
  std::condition_variable changed;
  int others_done = 0;
  std::thread::id started_on;
  std::thread::id caller;
  std::atomic<int> runs_of_started{0};
  expect_ends_without_held_tasks(pool.held_, [&] {
    caller = std::this_thread::get_id();
    TaskGroup group(3);
    bool begun = false;
    std::function<void()> started = [&] {
      ++runs_of_started;
      started_on = std::this_thread::get_id();
      std::unique_lock lock(mutex);
      begun = true;
      changed.notify_all();
      changed.wait(lock, [&] { return others_done == 2; });
    };
    ASSERT_TRUE(group.lend(started));
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return begun; });
    }
    for (int i = 0; i < 2; ++i) {
      std::function<void()> other = [&] {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        std::lock_guard lock(mutex);
        ++others_done;
        changed.notify_all();
      };
      ASSERT_TRUE(group.lend(other));
    }
    group.wait_all();
  });
  pool.join();
  pool.held_.release();
  install_helper_threads(nullptr);
  EXPECT_EQ(runs_of_started.load(), 1);
  EXPECT_NE(started_on, caller);
  EXPECT_EQ(others_done, 2);
}

// Tasks refused, started at once, held, and started later at random: every
// task runs exactly once, and each wait, for some of them or for all, ends
// with what it waits for done.
TEST(TaskGroup, EveryTaskRunsOnceWhoeverRunsIt) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    HeldHelpers pool(seed);
    install_helper_threads(&pool);
    std::mt19937_64 rng(seed * 7919);
    const std::size_t tasks = 1 + rng() % 40;
    Runs runs(tasks);
    std::vector<std::atomic<bool>> done(tasks);
    expect_ends_without_held_tasks(pool, [&] {
      TaskGroup group(1 + rng() % 6);
      for (std::size_t i = 0; i < tasks; ++i) {
        std::function<void()> task = [&, i, inner = runs.task(i)] {
          inner();
          done[i].store(true);
        };
        if (!group.lend(task)) task();
        if (rng() % 5 == 0) {
          // A wait for one task lent so far.
          const std::size_t awaited = rng() % (i + 1);
          group.wait_until([&] { return done[awaited].load(); });
          EXPECT_TRUE(done[awaited].load());
        }
      }
      group.wait_all();
      for (std::size_t i = 0; i < tasks; ++i) EXPECT_TRUE(done[i].load()) << i;
    });
    pool.release();
    install_helper_threads(nullptr);
    for (std::size_t i = 0; i < tasks; ++i) EXPECT_EQ(runs.count[i].load(), 1) << i;
  }
}

}  // namespace
}  // namespace dodidod::base_utils
