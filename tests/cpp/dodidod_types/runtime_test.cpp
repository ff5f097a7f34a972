#include "dodidod_types/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "base_utils/allowed_cpus.hpp"
#include "forked_child.hpp"
#include "held_to_cpus.hpp"
#include "fake_cgroups.hpp"

namespace dodidod::dodidod_types {
namespace {

using namespace std::chrono_literals;

// Blocks tasks until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(Runtime, WorkersRunInsideTheRuntime) {
  Runtime runtime("test", {2, 4});
  EXPECT_FALSE(Runtime::inside_runtime());
  EXPECT_EQ(Runtime::current(), nullptr);
  std::promise<std::pair<bool, Runtime*>> seen;
  runtime.spawn([&] { seen.set_value({Runtime::inside_runtime(), Runtime::current()}); });
  auto [inside, current] = seen.get_future().get();
  EXPECT_TRUE(inside);
  EXPECT_EQ(current, &runtime);
  EXPECT_EQ(runtime.core_threads(), 2u);
}

// A runtime sized by the machine has a core worker per CPU the process may
// use: one where it is held to one CPU, not one per CPU of the machine.
TEST(Runtime, CoreWorkersAreTheCpusTheProcessMayUse) {
  EXPECT_EQ(Runtime("whole", {0, 0}).core_threads(), base_utils::allowed_cpu_count());
  const test_support::HeldToCpus held(1);
  ASSERT_EQ(held.held(), 1u);
  EXPECT_EQ(Runtime("held", {0, 0}).core_threads(), 1u);
}

// In a process whose cgroup holds it to a CPU quota (a v1 CFS quota on a
// hybrid host, a v2 cpu.max; the cgroup named by a long path), a runtime
// sized by the machine starts a worker per core of the quota.
TEST(Runtime, CoreWorkersFollowTheCgroupCpuQuota) {
  std::string deep;
  for (int i = 0; i < 30; ++i) deep += "/nested-" + std::to_string(i);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::size_t workers;
  } cases[] = {
      {"v1, one CPU",
       {{"proc/self/cgroup", "4:cpu,cpuacct:" + deep + "\n0::/\n"},
        {"sys/fs/cgroup/cpu,cpuacct" + deep + "/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct" + deep + "/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1, one and a half CPUs",
       {{"proc/self/cgroup", "1:cpu:/a\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "150000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v2, one CPU", {{"proc/self/cgroup", "0::" + deep + "\n"}, {"sys/fs/cgroup" + deep + "/cpu.max", "100000 100000\n"}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::FakeCgroups tree(c.files);
    ASSERT_FALSE(tree.root().empty());
    // The limit is read once per process: a child of its own reads this one.
    EXPECT_EQ(test_support::in_forked_child([&] {
                base_utils::reread_cgroup_cpu_limit(tree.root());
                Runtime runtime("limited", {0, 0});
                std::promise<void> ran;
                runtime.spawn([&] { ran.set_value(); });
                if (ran.get_future().wait_for(5s) != std::future_status::ready) return false;
                cpu_set_t mask;
                if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return false;
                const std::size_t workers = std::min<std::size_t>(c.workers, CPU_COUNT(&mask));
                return runtime.core_threads() == workers && runtime.thread_count() == workers;
              }),
              0);
  }
}

TEST(Runtime, BlockOnMarksTheCallingThreadAndRestores) {
  Runtime outer("outer", {1, 0});
  Runtime inner("inner", {1, 0});
  int value = outer.block_on([&] {
    EXPECT_TRUE(Runtime::inside_runtime());
    EXPECT_EQ(Runtime::current(), &outer);
    inner.block_on([&] { EXPECT_EQ(Runtime::current(), &inner); });
    EXPECT_EQ(Runtime::current(), &outer);
    return 7;
  });
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(Runtime::inside_runtime());
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Runtime, GrowsBeyondCoreWorkersForBlockingWork) {
  // Every task blocks until all of them run at once: only possible when the
  // pool adds threads beyond its two core workers.
  Runtime runtime("elastic", {2, 16});
  constexpr int kTasks = 12;
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn([&] {
      gate.wait();
      ++done;
    });
  }
  ASSERT_TRUE(gate.wait_for_waiting(kTasks));
  EXPECT_GE(runtime.thread_count(), static_cast<std::size_t>(kTasks));
  gate.open();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done < kTasks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), kTasks);
}

TEST(Runtime, ExtraThreadsAreCappedAndQueuedWorkStillRuns) {
  Runtime runtime("capped", {1, 2});
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    runtime.spawn([&] {
      gate.wait();
      ++done;
    });
  }
  ASSERT_TRUE(gate.wait_for_waiting(3));
  EXPECT_LE(runtime.thread_count(), 3u);
  gate.open();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 6);
}

TEST(Runtime, DestructionRunsQueuedWorkAndJoins) {
  std::atomic<int> done{0};
  {
    Runtime runtime("drain", {1, 0});
    for (int i = 0; i < 20; ++i) {
      runtime.spawn([&] {
        std::this_thread::sleep_for(100us);
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 20);
}

TEST(Runtime, EscapingExceptionDoesNotKillTheWorker) {
  Runtime runtime("throws", {1, 0});
  runtime.spawn([] { throw std::runtime_error("task bug"); });
  std::promise<int> after;
  runtime.spawn([&] { after.set_value(1); });
  EXPECT_EQ(after.get_future().get(), 1);
}

// A lent task that runs out of memory ends as a task: the group's wait sees
// it end, and the failure reaches the caller once, by rethrow_failure.
TEST(Runtime, ALentTaskThatThrowsEndsAndItsFailureReachesTheCaller) {
  Runtime runtime("lender", {2, 0});
  base_utils::install_helper_threads(&runtime);
  base_utils::TaskGroup group(1);
  std::function<void()> task = [] { throw std::bad_alloc(); };
  while (!group.lend(task)) std::this_thread::sleep_for(1ms);
  group.wait_all();
  EXPECT_EQ(group.running(), 0u);
  EXPECT_THROW(group.rethrow_failure(), std::bad_alloc);
  EXPECT_NO_THROW(group.rethrow_failure());

  // The group lends on as before.
  std::atomic<bool> ran{false};
  task = [&] { ran = true; };
  while (!group.lend(task)) std::this_thread::sleep_for(1ms);
  group.wait_all();
  EXPECT_TRUE(ran.load());
  EXPECT_NO_THROW(group.rethrow_failure());
  base_utils::install_helper_threads(nullptr);
}

TEST(Runtime, AForkedChildRunsItsWorkOnWorkersOfItsOwn) {
  // At the fork one worker of the parent is busy and one idle; neither
  // exists in the child.
  Runtime runtime("forked", {2, 4});
  Gate gate;
  runtime.spawn([&] { gate.wait(); });
  ASSERT_TRUE(gate.wait_for_waiting(1));
  // Every other thread the spawn started is waiting for work first: one
  // still starting may hold the sanitizer allocator's lock, which a forked
  // child would never see released.
  const auto settled = std::chrono::steady_clock::now() + 10s;
  while (runtime.idle_threads() + 1 < runtime.thread_count()) {
    ASSERT_LT(std::chrono::steady_clock::now(), settled);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(test_support::in_forked_child([&] {
              std::promise<void> spawned;
              runtime.spawn([&] { spawned.set_value(); });
              if (spawned.get_future().wait_for(5s) != std::future_status::ready) return false;
              // A lend is taken only by an idle worker of the child, and runs.
              std::promise<void> lent;
              std::function<void()> task = [&] { lent.set_value(); };
              const auto deadline = std::chrono::steady_clock::now() + 5s;
              while (!runtime.try_lend(task)) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(1ms);
              }
              return lent.get_future().wait_for(5s) == std::future_status::ready;
            }),
            0);
  // The parent's workers and queue are as they were.
  std::promise<void> after;
  runtime.spawn([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  gate.open();
}

TEST(CancelToken, IsCurrentOnlyWhileItsTaskRuns) {
  CancelToken token;
  EXPECT_FALSE(cancellation_requested());
  run_with_cancel_token(&token, [&] {
    EXPECT_EQ(current_cancel_token(), &token);
    EXPECT_FALSE(cancellation_requested());
    token.cancel();
    EXPECT_TRUE(cancellation_requested());
  });
  EXPECT_EQ(current_cancel_token(), nullptr);
  EXPECT_FALSE(cancellation_requested());
}

TEST(CancelToken, AsksItsPollOnItsOwnThreadWhenDueUntilItAnswersTrue) {
  int polls = 0;
  bool answer = false;
  CancelToken token([&] { ++polls; return answer; }, 0s);
  EXPECT_FALSE(token.cancelled());
  EXPECT_EQ(polls, 1);
  std::thread([&] { EXPECT_FALSE(token.cancelled()); }).join();  // only its own thread polls
  EXPECT_EQ(polls, 1);
  answer = true;
  EXPECT_TRUE(token.cancelled());
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(polls, 2);  // cancelled for good: no more polls
  std::thread([&] { EXPECT_TRUE(token.cancelled()); }).join();

  CancelToken not_due([&] { ++polls; return true; }, 1h);
  EXPECT_FALSE(not_due.cancelled());
  EXPECT_EQ(polls, 2);

  // A poll that asks its own token again gets the plain answer.
  CancelToken* self = nullptr;
  CancelToken reentrant([&] { ++polls; return self->cancelled(); }, 0s);
  self = &reentrant;
  EXPECT_FALSE(reentrant.cancelled());
  EXPECT_EQ(polls, 3);
}

}  // namespace
}  // namespace dodidod::dodidod_types
