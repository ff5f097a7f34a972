#include "base_utils/io_loop.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "base_utils/task.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "failing_allocations.hpp"
#include "forked_child.hpp"

namespace dodidod::base_utils {
namespace {

using namespace std::chrono_literals;
using Clock = IoLoop::Clock;
using test_support::in_forked_child;

IoLoop& loop() {
  auto got = IoLoop::get();
  EXPECT_TRUE(got) << got.error();
  return **got;
}

// Runs fn on the loop thread and waits for it.
template <typename F>
auto on_loop(F fn) {
  std::promise<decltype(fn())> done;
  loop().post([&] { done.set_value(fn()); });
  return done.get_future().get();
}

// Seeded schedules of timers, some cancelled before they are due: the others
// fire in the order of their times (ties in the order they were added), each
// no earlier than its time, and the cancelled ones never.
TEST(IoLoop, TimersFireInTheirOrderNeverEarlyAndCancelledOnesNever) {
  std::mt19937 random(47);
  for (int round = 0; round < 10; ++round) {
    struct Timer {
      Clock::time_point when;
      IoLoop::TimerId id = 0;
      bool cancelled = false;
    };
    const int count = 5 + static_cast<int>(random() % 40);
    std::vector<Timer> timers(static_cast<std::size_t>(count));
    std::mutex mutex;
    std::vector<std::pair<int, Clock::time_point>> fired;
    const auto base = Clock::now() + 5ms;
    for (auto& timer : timers) timer.when = base + std::chrono::milliseconds(random() % 30);
    for (auto& timer : timers) timer.cancelled = random() % 4 == 0;
    on_loop([&] {
      for (int i = 0; i < count; ++i) {
        timers[static_cast<std::size_t>(i)].id = loop().add_timer(timers[static_cast<std::size_t>(i)].when, [&, i] {
          std::lock_guard hold(mutex);
          fired.emplace_back(i, Clock::now());
        });
      }
      for (auto& timer : timers) {
        if (timer.cancelled) {
          EXPECT_TRUE(loop().cancel_timer(timer.id));
        }
      }
      return true;
    });
    std::this_thread::sleep_for(60ms);
    // The oracle: the kept timers sorted by time, then by the order added.
    std::vector<int> expected;
    for (int i = 0; i < count; ++i)
      if (!timers[static_cast<std::size_t>(i)].cancelled) expected.push_back(i);
    std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
      return timers[static_cast<std::size_t>(a)].when < timers[static_cast<std::size_t>(b)].when;
    });
    std::lock_guard hold(mutex);
    std::vector<int> order;
    for (const auto& [i, at] : fired) {
      order.push_back(i);
      EXPECT_GE(at, timers[static_cast<std::size_t>(i)].when) << "round " << round;
    }
    EXPECT_EQ(order, expected) << "round " << round;
    // A fired timer is gone.
    if (!order.empty()) {
      EXPECT_FALSE(on_loop([&] { return loop().cancel_timer(timers[static_cast<std::size_t>(order[0])].id); }));
    }
  }
}

TEST(IoLoop, PostsFromManyThreadsRunOnceEachOnTheLoopInTheirOrder) {
  constexpr int kThreads = 8;
  constexpr int kPosts = 500;
  std::mutex mutex;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> off_loop{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        loop().post([&, t, i] {
          if (!loop().on_loop_thread()) ++off_loop;
          std::lock_guard hold(mutex);
          seen[static_cast<std::size_t>(t)].push_back(i);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  on_loop([] { return true; });
  EXPECT_EQ(off_loop.load(), 0);
  for (const auto& list : seen) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kPosts));
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  }
}

// Work handed over from other threads while the loop runs its own: each is
// tried on the loop's thread, again on later turns while it says it is not
// done (as for want of memory), and dropped once done.
TEST(IoLoop, WorkHandedFromOtherThreadsIsTriedOnTheLoopUntilDone) {
  struct Work final : IoLoop::Retry {
    int fails = 0;  // before it is done
    std::atomic<int> attempts{0};
    std::atomic<bool> done{false};
    std::atomic<bool> off_loop{false};
    bool attempt() noexcept override {
      ++attempts;
      if (!loop().on_loop_thread()) off_loop = true;
      if (attempts <= fails) return false;
      done = true;
      return true;
    }
  };
  loop();  // work goes to a loop that runs
  std::mt19937 draw(56);
  std::vector<std::unique_ptr<Work>> works;
  for (int i = 0; i < 200; ++i) {
    works.push_back(std::make_unique<Work>());
    works.back()->fails = static_cast<int>(draw() % 4);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < works.size(); i += 4)
        EXPECT_TRUE(IoLoop::retry_soon(*works[i]));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto give_up = Clock::now() + 10s;
  while (Clock::now() < give_up &&
         !std::all_of(works.begin(), works.end(), [](const auto& work) { return work->done.load(); }))
    std::this_thread::sleep_for(1ms);
  on_loop([] { return true; });
  for (const auto& work : works) {
    EXPECT_TRUE(work->done);
    EXPECT_FALSE(work->off_loop);
    EXPECT_EQ(work->attempts, work->fails + 1);
  }
}

TEST(IoLoop, WatchesADescriptorUntilUnwatched) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::promise<std::uint32_t> ready;
  on_loop([&] {
    loop().watch(pair[0], EPOLLIN, [&](std::uint32_t events) {
      loop().unwatch(pair[0]);
      ready.set_value(events);
    });
    return true;
  });
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  auto events = ready.get_future();
  ASSERT_EQ(events.wait_for(5s), std::future_status::ready);
  EXPECT_NE(events.get() & EPOLLIN, 0u);
  ::close(pair[0]);
  ::close(pair[1]);
}

// A callback that throws (each kind the loop runs: posted, timer, ready) ends
// itself only: what was posted with it, later timers and other watches all
// run, and so does what is posted afterwards.
TEST(IoLoop, ACallbackThatThrowsEndsOnlyItself) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::promise<void> posted, timed, ready;
  on_loop([&] {
    loop().post([] { throw std::bad_alloc(); });
    loop().post([&] { posted.set_value(); });
    const auto soon = Clock::now() + 5ms;
    loop().add_timer(soon, [] { throw std::runtime_error("a timer failed"); });
    loop().add_timer(soon, [&] { timed.set_value(); });
    loop().watch(pair[0], EPOLLIN, [&](std::uint32_t) {
      loop().unwatch(pair[0]);
      loop().watch(pair[0], EPOLLIN, [&](std::uint32_t) {
        loop().unwatch(pair[0]);
        ready.set_value();
      });
      throw std::bad_alloc();
    });
    return true;
  });
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  EXPECT_EQ(posted.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(timed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ready.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(on_loop([] { return loop().on_loop_thread(); }));
  ::close(pair[0]);
  ::close(pair[1]);
}

// A watch or timer that cannot be had for lack of memory throws and changes
// nothing: the descriptor is not watched (nor left ready in epoll for ever)
// and the timer never fires; the loop then goes on.
TEST(IoLoop, AWatchOrTimerWithoutMemoryChangesNothing) {
  test_support::let_allocations_fail_on_the_loops();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::write(pair[1], "x", 1), 1);  // ready from the start
  std::atomic<int> readies{0}, fired{0};
  // Each allocation of a watch and of a timer in turn, until both are made.
  for (long skip = 0;; ++skip) {
    SCOPED_TRACE(testing::Message() << "the allocation after " << skip << " fails");
    const auto [watched, timed, failed] = on_loop([&] {
      test_support::fail_allocations(skip, 1);
      bool watch_made = true, timer_made = true;
      try {
        loop().watch(pair[0], EPOLLIN, [&](std::uint32_t) { ++readies; });
      } catch (const std::bad_alloc&) {
        watch_made = false;
      }
      try {
        loop().add_timer(Clock::now(), [&] { ++fired; });
      } catch (const std::bad_alloc&) {
        timer_made = false;
      }
      return std::make_tuple(watch_made, timer_made, test_support::stop_failing_allocations());
    });
    EXPECT_EQ(watched && timed, failed == 0);
    std::this_thread::sleep_for(20ms);
    on_loop([&] {
      loop().unwatch(pair[0]);
      return true;
    });
    EXPECT_EQ(readies.exchange(0) > 0, watched);
    EXPECT_EQ(fired.exchange(0), timed ? 1 : 0);
    if (failed == 0) {
      // Not at once: a watch and a timer each take memory more than once.
      EXPECT_GE(skip, 3);
      break;
    }
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

// A sleep whose timer cannot be had ends at once with bad_alloc, rather than
// waiting for good, and the next sleep works.
TEST(Task, ASleepWithoutMemoryForItsTimerEndsWithTheError) {
  test_support::let_allocations_fail_on_the_loops();
  test_support::fail_allocations(0, 1000);
  const auto start = Clock::now();
  EXPECT_THROW(run_blocking(sleep_until(Clock::now() + 10s), {}), std::bad_alloc);
  EXPECT_GT(test_support::stop_failing_allocations(), 0);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(run_blocking(sleep_until(Clock::now() + 5ms), {}));
}

// A forked child has none of the parent's threads: its first use starts a
// loop of its own, and the parent's loop goes on.
TEST(IoLoop, AForkedChildStartsALoopOfItsOwn) {
  IoLoop* parent = &loop();
  // Fork once the parent's loop thread runs its loop: under the sanitizer, a
  // thread still starting could hold its allocator's lock for good in the child.
  ASSERT_TRUE(on_loop([] { return loop().on_loop_thread(); }));
  EXPECT_EQ(in_forked_child([&] {
              auto child = IoLoop::get();
              if (!child) return false;
              std::promise<bool> done;
              (*child)->post([&] { done.set_value((*child)->on_loop_thread()); });
              auto ran = done.get_future();
              return ran.wait_for(5s) == std::future_status::ready && ran.get();
            }),
            0);
  EXPECT_EQ(&loop(), parent);
  EXPECT_TRUE(on_loop([] { return loop().on_loop_thread(); }));
}

// ---- tasks -----------------------------------------------------------------------------

Task<int> sleeps_then(int value, std::chrono::milliseconds delay) {
  const bool elapsed = co_await sleep_until(Clock::now() + delay);
  co_return elapsed ? value : -1;
}

TEST(Task, RunBlockingWaitsForTheTimerOnTheLoop) {
  const auto start = Clock::now();
  EXPECT_EQ(run_blocking(sleeps_then(7, 30ms), {}), 7);
  EXPECT_GE(Clock::now() - start, 30ms);
}

// A caller that gives up stops the wait at once (within a slice), not at
// the timer's time.
TEST(Task, AStoppedCallerEndsTheWaitInProgress) {
  const auto start = Clock::now();
  const auto stop_at = start + 100ms;
  EXPECT_EQ(run_blocking(sleeps_then(7, 30s), [&] { return Clock::now() >= stop_at; }, 20ms), -1);
  EXPECT_LT(Clock::now() - start, 2s);
}

// The executor of a test: steps wait here until the test runs them, on
// whichever thread it likes.
class Manual final : public Executor {
 public:
  void schedule(std::function<void()> step) override {
    std::lock_guard hold(mutex_);
    steps_.push_back(std::move(step));
  }
  // Runs what is queued; false when nothing was.
  bool run() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard hold(mutex_);
      batch.swap(steps_);
    }
    for (auto& step : batch) step();
    return !batch.empty();
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> steps_;
};

Task<std::string> masked_after_a_wait(std::string secret) {
  const KnownSecrets known({secret});
  co_await sleep_until(Clock::now() + 10ms);
  std::string text = "x " + secret;
  hide_known_secrets(text);
  co_return text;
}

// A task's secrets go with it from thread to thread: after a wait, on
// another thread, its texts still hide them, and ending there leaves that
// thread's own secrets as they were.
TEST(Task, SecretsGoWithTheTaskAcrossThreads) {
  auto executor = std::make_shared<Manual>();
  TaskContext context{executor, std::make_shared<TaskCancel>()};
  std::promise<std::string> result;
  start_detached<std::string>(masked_after_a_wait("task-secret"), context,
                              [&](std::optional<std::string> text, std::exception_ptr) { result.set_value(*text); });
  ASSERT_TRUE(executor->run());  // the first step, up to the wait, here
  auto text = result.get_future();
  std::thread other([&] {
    const KnownSecrets own({"thread-secret"});
    while (text.wait_for(1ms) != std::future_status::ready) executor->run();
    std::string line = "thread-secret task-secret";
    hide_known_secrets(line);
    // The task's secret left with the task; the thread's own stays.
    EXPECT_EQ(line, "**** task-secret");
  });
  other.join();
  EXPECT_EQ(text.get(), "x ****");
}

}  // namespace
}  // namespace dodidod::base_utils
