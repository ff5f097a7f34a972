#include "base_utils/task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base_utils/log.hpp"
#include "base_utils/log_capture.hpp"
#include "record_mailbox.hpp"

DODIDOD_LOG_MODULE("base_utils::task_test")

namespace dodidod::base_utils {
namespace {

using namespace std::chrono_literals;

// An executor with one thread of its own, whose schedule() can be made to
// fail for want of memory, as a queue's growth would when none is left.
class Worker final : public Executor {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard hold(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  void schedule(std::function<void()> step) override {
    if (take_one(failures_)) throw std::bad_alloc();
    {
      std::lock_guard hold(mutex_);
      steps_.push_back(std::move(step));
    }
    ready_.notify_one();
  }

  void fail_next(int count) { failures_.store(count); }
  int failures_left() const { return failures_.load(); }
  std::thread::id thread() const { return thread_.get_id(); }

 private:
  static bool take_one(std::atomic<int>& count) {
    int left = count.load();
    while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }

  void run() {
    std::unique_lock hold(mutex_);
    for (;;) {
      ready_.wait(hold, [this] { return stopping_ || !steps_.empty(); });
      if (steps_.empty()) return;
      auto step = std::move(steps_.front());
      steps_.pop_front();
      hold.unlock();
      step();
      hold.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> steps_;
  bool stopping_ = false;
  std::atomic<int> failures_{0};
  std::thread thread_;
};

Task<int> waits_then(int value, int waits, std::chrono::milliseconds each) {
  for (int i = 0; i < waits; ++i) co_await sleep_until(std::chrono::steady_clock::now() + each);
  co_return value;
}

struct Ends {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> values;
  int errors = 0;

  void wait_for(std::size_t count) {
    std::unique_lock hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, 20s, [&] { return values.size() + static_cast<std::size_t>(errors) >= count; }))
        << "a task never ended";
  }
};

// Waits end on the I/O loop, whose thread queues the task's next step: when
// memory runs out there, the step is queued again once it is back, never
// lost (the task would wait for good) nor thrown on the loop's thread (the
// process would end). Seeded schedules of tasks, waits and failures; each
// task ends exactly once with its value.
TEST(Task, AStepTheLoopCannotQueueForWantOfMemoryIsQueuedAgain) {
  std::mt19937 random(47);
  for (int round = 0; round < 8; ++round) {
    auto executor = std::make_shared<Worker>();
    const int tasks = 1 + static_cast<int>(random() % 40);
    Ends ends;
    for (int i = 0; i < tasks; ++i) {
      TaskContext context{executor, std::make_shared<TaskCancel>()};
      start_detached<int>(waits_then(i, 1 + static_cast<int>(random() % 3), std::chrono::milliseconds(random() % 5)),
                          context, [&ends](std::optional<int> value, std::exception_ptr error) {
                            std::lock_guard hold(ends.mutex);
                            if (value) ends.values.push_back(*value);
                            if (error) ++ends.errors;
                            ends.changed.notify_all();
                          });
    }
    // Started: from here on the loop's schedules fail, a drawn number of times.
    executor->fail_next(1 + static_cast<int>(random() % 12));
    ends.wait_for(static_cast<std::size_t>(tasks));
    std::this_thread::sleep_for(10ms);  // none ends twice
    std::lock_guard hold(ends.mutex);
    EXPECT_EQ(ends.errors, 0);
    std::vector<int> sorted = ends.values;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> expected(static_cast<std::size_t>(tasks));
    for (int i = 0; i < tasks; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(sorted, expected) << "round " << round;
  }
}

// Threads a test starts and joins at its end.
class Helpers {
 public:
  ~Helpers() {
    for (auto& thread : threads_) thread.join();
  }
  void start(std::function<void()> body) {
    std::lock_guard hold(mutex_);
    threads_.emplace_back(std::move(body));
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

Task<int> fails_to_start_after_handing_over(Helpers& helpers, int completes_after_us, int throws_after_us) {
  try {
    auto waiting = wait_for<int>([&helpers, completes_after_us, throws_after_us](Completion<int> done) {
      helpers.start([done, completes_after_us] {
        std::this_thread::sleep_for(std::chrono::microseconds(completes_after_us));
        done(7);
      });
      std::this_thread::sleep_for(std::chrono::microseconds(throws_after_us));
      throw std::bad_alloc();
    });
    const int value = co_await waiting;
    co_return value;
  } catch (const std::bad_alloc&) {
    co_return -1;
  }
}

// A wait whose start hands its completion over and then fails for want of
// memory: the task goes on once, with the failure, or with the value when
// the completion came first; never resumed twice. Seeded timings put the
// completion before, at and after the failure.
TEST(Task, AWaitThatFailsToStartAfterHandingOverItsCompletionEndsItsTaskOnce) {
  std::mt19937 random(4747);
  auto executor = std::make_shared<Worker>();
  Helpers helpers;
  Ends ends;
  constexpr int kTasks = 60;
  for (int i = 0; i < kTasks; ++i) {
    TaskContext context{executor, std::make_shared<TaskCancel>()};
    start_detached<int>(fails_to_start_after_handing_over(helpers, static_cast<int>(random() % 400),
                                                          static_cast<int>(random() % 400)),
                        context, [&ends](std::optional<int> value, std::exception_ptr error) {
                          std::lock_guard hold(ends.mutex);
                          if (value) ends.values.push_back(*value);
                          if (error) ++ends.errors;
                          ends.changed.notify_all();
                        });
  }
  ends.wait_for(kTasks);
  std::this_thread::sleep_for(20ms);  // none ends twice
  std::lock_guard hold(ends.mutex);
  EXPECT_EQ(ends.errors, 0);
  EXPECT_EQ(ends.values.size(), static_cast<std::size_t>(kTasks));
  for (int value : ends.values) EXPECT_TRUE(value == 7 || value == -1) << value;
}

Task<int> holds(std::shared_ptr<int> kept) { co_return *kept; }

// A task whose first step cannot be queued for want of memory is never
// started: start_detached throws, `done` is never called, and the task and
// `done` are freed with what they hold (under the sanitizer, nothing leaks).
// The executor serves the next task as before.
TEST(Task, ATaskWhoseFirstStepCannotBeQueuedIsFreedUnstarted) {
  auto executor = std::make_shared<Worker>();
  auto in_task = std::make_shared<int>(5);
  auto in_done = std::make_shared<int>(6);
  const std::weak_ptr<int> task_held = in_task;
  const std::weak_ptr<int> done_held = in_done;
  Ends ends;
  const auto record = [&ends](std::optional<int> value, std::exception_ptr error) {
    std::lock_guard hold(ends.mutex);
    if (value) ends.values.push_back(*value);
    if (error) ++ends.errors;
    ends.changed.notify_all();
  };
  executor->fail_next(1);
  EXPECT_THROW(start_detached<int>(holds(std::move(in_task)), TaskContext{executor, std::make_shared<TaskCancel>()},
                                   [record, kept = std::move(in_done)](std::optional<int> value,
                                                                       std::exception_ptr error) {
                                     record(value ? std::optional<int>(*value + *kept) : std::nullopt, error);
                                   }),
               std::bad_alloc);
  EXPECT_TRUE(task_held.expired());
  EXPECT_TRUE(done_held.expired());
  start_detached<int>(holds(std::make_shared<int>(9)), TaskContext{executor, std::make_shared<TaskCancel>()}, record);
  ends.wait_for(1);
  std::this_thread::sleep_for(10ms);  // none ends twice
  std::lock_guard hold(ends.mutex);
  EXPECT_EQ(ends.errors, 0);
  EXPECT_EQ(ends.values, std::vector<int>{9});
}

using test_support::Mailbox;

Task<int> logs_around_waits(int waits) {
  for (int i = 0; i < waits; ++i) {
    DLOG_INFO("dodidod::test", "step {}", i);
    co_await sleep_until(std::chrono::steady_clock::now() + 1ms);
  }
  DLOG_INFO("dodidod::test", "last");
  co_return waits;
}

// The records of a task's steps go to its context's route whichever thread
// runs the steps (here the executor's, not the starter's), in order, and none
// to the sink; a thread's own route is back once a step ends.
TEST(Task, EveryStepsRecordsGoToTheRouteOfItsContext) {
  auto& sink = log::capture();
  auto executor = std::make_shared<Worker>();
  auto route = std::make_shared<Mailbox>();
  TaskContext context{executor, std::make_shared<TaskCancel>(), route};
  Ends ends;
  start_detached<int>(logs_around_waits(3), context, [&ends](std::optional<int> value, std::exception_ptr) {
    std::lock_guard hold(ends.mutex);
    ends.values.push_back(value.value_or(-1));
    ends.changed.notify_all();
  });
  ends.wait_for(1);
  EXPECT_EQ(route->taken(), (std::vector<std::string>{"step 0", "step 1", "step 2", "last"}));
  for (auto thread : route->threads()) EXPECT_EQ(thread, executor->thread());
  EXPECT_TRUE(sink.messages("dodidod::test").empty());
  // Between steps the executor's thread logs to the sink again.
  executor->schedule([] { DLOG_INFO("dodidod::test", "between"); });
  for (int i = 0; i < 200 && sink.messages("dodidod::test").empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sink.messages("dodidod::test"), std::vector<std::string>{"between"});
}

}  // namespace
}  // namespace dodidod::base_utils
