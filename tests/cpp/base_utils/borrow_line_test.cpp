#include "base_utils/borrow_line.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace dodidod::base_utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A wait that gives up at a deadline far beyond any wait these tests plan,
// so a call left waiting fails the test instead of hanging it; `on_poll`
// runs inside the wait, as a signal handler would.
class TestWait final : public BorrowWait {
 public:
  explicit TestWait(std::function<void()> on_poll = {}, std::chrono::milliseconds interval = 2ms)
      : on_poll_(std::move(on_poll)), interval_(interval) {}
  std::optional<std::chrono::milliseconds> poll_interval() const override { return interval_; }
  bool stop() override {
    ++polls;
    if (on_poll_) std::exchange(on_poll_, nullptr)();
    return Clock::now() > deadline_;
  }
  int polls = 0;

 private:
  std::function<void()> on_poll_;
  std::chrono::milliseconds interval_;
  Clock::time_point deadline_ = Clock::now() + 20s;
};

std::expected<Borrows, BorrowRefusal> take(std::initializer_list<BorrowNeed> needs,
                                           std::function<void()> on_poll = {}) {
  TestWait wait(std::move(on_poll));
  return Borrows::take(needs, wait);
}

// A borrow held on a thread of its own until let go.
class Holder {
 public:
  explicit Holder(BorrowNeed need) {
    thread_ = std::thread([this, need] {
      auto held = take({need});
      std::unique_lock lock(mutex_);
      held_ = held.has_value();
      changed_.notify_all();
      changed_.wait(lock, [this] { return release_; });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_.has_value(); });
  }
  ~Holder() { release(); }
  void release() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool held() const { return held_.value_or(false); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> held_;
  bool release_ = false;
  std::thread thread_;
};

std::optional<BorrowRefusal> refusal_of(const std::expected<Borrows, BorrowRefusal>& taken) {
  if (taken) return std::nullopt;
  return taken.error();
}

TEST(BorrowLine, UseOnOneThreadIsServedOrRefusedAsItsOwnHoldsSay) {
  BorrowCell a;
  BorrowCell b;
  struct Case {
    const char* name;
    BorrowNeed held;
    std::vector<BorrowNeed> asked;
    std::optional<BorrowRefusal> expected;
  };
  const std::vector<Case> cases = {
      {"shared inside shared", {&a, false}, {{&a, false}}, std::nullopt},
      {"exclusive inside shared", {&a, false}, {{&a, true}}, BorrowRefusal::kAlreadyBorrowed},
      {"shared inside exclusive", {&a, true}, {{&a, false}}, BorrowRefusal::kAlreadyMutablyBorrowed},
      {"exclusive inside exclusive", {&a, true}, {{&a, true}}, BorrowRefusal::kAlreadyBorrowed},
      {"another value inside exclusive", {&a, true}, {{&b, true}}, std::nullopt},
      {"a merge whose argument is held here", {&b, true}, {{&a, true}, {&b, false}},
       BorrowRefusal::kAlreadyMutablyBorrowed},
  };
  for (const Case& c : cases) {
    auto held = take({c.held});
    ASSERT_TRUE(held) << c.name;
    const auto asked = c.asked.size() == 1 ? take({c.asked[0]}) : take({c.asked[0], c.asked[1]});
    EXPECT_EQ(refusal_of(asked), c.expected) << c.name;
  }
  // A value as its own argument, and afterwards nothing is left held.
  EXPECT_EQ(refusal_of(take({{&a, true}, {&a, false}})), BorrowRefusal::kAlreadyMutablyBorrowed);
  EXPECT_TRUE(take({{&a, true}, {&b, true}}));
}

TEST(BorrowLine, AThreadThatHoldsABorrowIsRefusedWhereAnotherHoldsInsteadOfWaiting) {
  BorrowCell a;
  BorrowCell b;
  Holder other({&b, true});
  auto mine = take({{&a, false}});
  ASSERT_TRUE(mine);
  EXPECT_EQ(refusal_of(take({{&b, false}})), BorrowRefusal::kAlreadyMutablyBorrowed);
}

TEST(BorrowLine, ACallWaitsForAnotherThreadsHoldAndIsServedWhenItEnds) {
  BorrowCell a;
  auto other = std::make_unique<Holder>(BorrowNeed{&a, true});
  std::thread release([&] {
    std::this_thread::sleep_for(30ms);
    other->release();
  });
  const auto start = Clock::now();
  auto taken = take({{&a, false}});
  EXPECT_TRUE(taken);
  EXPECT_GE(Clock::now() - start, 25ms);
  release.join();
}

// The main thread waits for A while another thread holds it, and a later
// call of a third thread queues behind that wait. A call made inside the
// wait (a signal handler's) that conflicts with no hold is served at once:
// the later call cannot go before the wait it runs in.
TEST(BorrowLine, ACallMadeInsideAWaitDoesNotQueueBehindCallsThatCameAfterThatWait) {
  for (const bool nested_exclusive : {false, true}) {
    BorrowCell a;
    BorrowCell other_value;
    Holder reader({&a, false});
    std::thread later;
    std::atomic<bool> later_served{false};
    std::optional<BorrowRefusal> nested_outcome{BorrowRefusal::kStopped};
    Clock::duration nested_took{};
    {
      auto merge = take({{&a, true}}, [&] {
        later = std::thread([&] { later_served = take({{&a, true}}).has_value(); });
        std::this_thread::sleep_for(30ms);  // the later call is in line by now
        const auto start = Clock::now();
        if (nested_exclusive) {
          // The reader's hold conflicts: the call waits for that hold only.
          std::thread releaser([&] {
            std::this_thread::sleep_for(30ms);
            reader.release();
          });
          nested_outcome = refusal_of(take({{&a, true}}));
          releaser.join();
        } else {
          // No hold conflicts: served at once.
          nested_outcome = refusal_of(take({{&a, false}, {&other_value, false}}));
          reader.release();
        }
        nested_took = Clock::now() - start;
      });
      EXPECT_TRUE(merge) << nested_exclusive;
    }
    EXPECT_EQ(nested_outcome, std::nullopt) << nested_exclusive;
    EXPECT_LT(nested_took, 5s) << nested_exclusive;
    later.join();
    EXPECT_TRUE(later_served) << nested_exclusive;
  }
}

// Arrival order: a call waiting behind shared holds that renew without end
// gets its turn once the holds it found have ended.
TEST(BorrowLine, AnExclusiveCallGetsItsTurnBehindSharedHoldsThatOverlapWithoutEnd) {
  BorrowCell a;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto held = take({{&a, false}});
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::this_thread::sleep_for(10ms);
  for (int round = 0; round < 5; ++round) EXPECT_TRUE(take({{&a, true}})) << round;
  stop = true;
  for (auto& reader : readers) reader.join();
}

// Forks from inside a wait (as a signal handler may): the child has none of
// the parent's other threads, so their holds are gone and the wait is
// served; a borrow the forking thread held stays its own.
TEST(BorrowLine, AForkedChildsWaitIsServedAndKeepsOnlyTheForkingThreadsHolds) {
  BorrowCell a;
  BorrowCell mine;
  BorrowCell queued;
  Holder other({&a, true});
  // A third thread waits for `queued`, which a fourth holds: in the child
  // neither is there.
  Holder queued_holder({&queued, true});
  std::thread queued_waiter([&] { auto taken = take({{&queued, false}}); });
  std::this_thread::sleep_for(20ms);
  bool in_child = false;
  int child_status = -1;
  std::string child_failure;
  auto taken = take({{&a, false}}, [&] {
    auto held = take({{&mine, true}});
    const pid_t pid = ::fork();
    if (pid == 0) {
      in_child = true;
      ::alarm(10);
      if (refusal_of(take({{&mine, false}})) != BorrowRefusal::kAlreadyMutablyBorrowed)
        child_failure += "own hold lost; ";
      if (!take({{&queued, true}})) child_failure += "another thread's hold kept; ";
      return;
    }
    ::waitpid(pid, &child_status, 0);
    other.release();  // the parent's wait goes on until then
  });
  if (in_child) {
    const bool ok = taken && child_failure.empty() && take({{&mine, true}}).has_value();
    ::_exit(ok ? 0 : 1);
  }
  EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) << child_status;
  EXPECT_TRUE(taken);
  queued_holder.release();
  queued_waiter.join();
}

// Generated schedules against an oracle of their own: threads take one or
// two of three values, shared or exclusive, hold them a moment, and some
// calls run inside a wait or a hold of their thread (as signal handlers,
// finalisers and logging handlers do), some of which fork. Every call ends
// well within the deadline, holds never overlap in conflict, and each value's
// count equals that of a serial replay: one per exclusive hold that the
// oracle serves. A forked child (none of the parent's other threads there)
// finds every value free but what its thread holds, which it keeps, and the
// wait it was forked inside is served; it ends by itself within an alarm.
TEST(BorrowLine, GeneratedSchedulesEndAndAgreeWithASerialReplay) {
  struct Value {
    BorrowCell cell;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    int count = 0;  // changed only under the exclusive borrow
  };
  struct Op {
    int first;
    int second;  // -1: none
    bool exclusive;
    int hold_us;
    enum { kPlain, kInsideWait, kInsideHold, kForkInsideWait, kForkInsideHold } where;
    bool nested_exclusive;
  };
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    std::array<Value, 3> values;
    const int threads = 2 + static_cast<int>(rng() % 6);
    std::vector<std::vector<Op>> plans(threads);
    for (auto& plan : plans) {
      const int ops = 5 + static_cast<int>(rng() % 30);
      for (int i = 0; i < ops; ++i) {
        Op op{};
        op.first = static_cast<int>(rng() % 3);
        op.second = rng() % 3 == 0 ? static_cast<int>(rng() % 3) : -1;
        if (op.second == op.first && rng() % 2 == 0) op.second = (op.first + 1) % 3;
        op.exclusive = rng() % 2 == 0;
        op.hold_us = static_cast<int>(rng() % 400);
        op.where = static_cast<decltype(op.where)>(rng() % 5);
        op.nested_exclusive = rng() % 2 == 0;
        plan.push_back(op);
      }
    }

    std::mutex failures_mutex;
    std::vector<std::string> failures;
    const auto fail = [&](std::string text) {
      std::lock_guard lock(failures_mutex);
      failures.push_back(std::move(text));
    };
    // The serial replay: every plain call is served, a value's own argument
    // never; calls inside a wait run only when their thread waited, so they
    // are counted as they are made.
    int planned[3] = {0, 0, 0};
    for (const auto& plan : plans) {
      for (const Op& op : plan) {
        if (op.exclusive && op.second != op.first) ++planned[op.first];
      }
    }
    std::atomic<int> inside_waits[3] = {0, 0, 0};

    // Uses the values it took: checks that no hold conflicts, counts.
    const auto use = [&](const std::vector<std::pair<int, bool>>& held, int hold_us) {
      for (auto [v, exclusive] : held) {
        Value& value = values[v];
        if (exclusive) {
          if (value.writers.fetch_add(1) != 0 || value.readers.load() != 0) fail("exclusive hold overlapped");
          const int seen = value.count;
          std::this_thread::yield();
          value.count = seen + 1;
        } else {
          value.readers.fetch_add(1);
          if (value.writers.load() != 0) fail("shared hold met an exclusive one");
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(hold_us));
      for (auto [v, exclusive] : held) (exclusive ? values[v].writers : values[v].readers).fetch_sub(1);
    };
    const auto needs_of = [&](const Op& op) {
      std::vector<std::pair<int, bool>> needs{{op.first, op.exclusive}};
      if (op.second >= 0) needs.emplace_back(op.second, false);
      return needs;
    };
    const auto run_take = [&](const std::vector<std::pair<int, bool>>& needs, std::function<void()> on_poll) {
      TestWait wait(std::move(on_poll), 1ms);
      auto taken = needs.size() == 1
                       ? Borrows::take({{&values[needs[0].first].cell, needs[0].second}}, wait)
                       : Borrows::take({{&values[needs[0].first].cell, needs[0].second},
                                        {&values[needs[1].first].cell, needs[1].second}},
                                       wait);
      if (!taken && taken.error() == BorrowRefusal::kStopped) fail("a call waited past the deadline");
      return taken;
    };

    // In a forked child: each value is served at once but those its thread
    // holds, which are refused (a thread that holds never waits).
    const auto child_finds_its_own_holds = [&](const std::vector<std::pair<int, bool>>& held) {
      for (int v = 0; v < 3; ++v) {
        bool mine = false;
        for (auto [h, exclusive] : held) mine = mine || h == v;
        TestWait wait({}, 1ms);
        auto taken = Borrows::take({{&values[v].cell, true}}, wait);
        if (taken.has_value() == mine || (!taken && taken.error() == BorrowRefusal::kStopped)) return false;
      }
      return true;
    };
    const auto child_ended_well = [&](pid_t pid) {
      int status = -1;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a forked child failed or hung");
    };
    // Forks only once every worker runs: a thread still starting may hold
    // the sanitizer allocator's lock, for good in the child.
    std::latch all_running(threads);

    std::vector<std::thread> workers;
    for (const auto& plan : plans) {
      workers.emplace_back([&, plan] {
        all_running.arrive_and_wait();
        bool in_child = false;
        for (const Op& op : plan) {
          const auto needs = needs_of(op);
          const bool twice = op.second == op.first;
          // Inside a wait: a call of its own while the thread waits (if it
          // waits at all); served, whatever the holds of other threads.
          const std::vector<std::pair<int, bool>> nested{{(op.first + 1) % 3, op.nested_exclusive}};
          std::function<void()> inside_wait;
          if (op.where == Op::kForkInsideWait) {
            inside_wait = [&] {
              const pid_t pid = ::fork();
              if (pid == 0) {
                ::alarm(10);
                in_child = true;
                if (!child_finds_its_own_holds({})) ::_exit(1);
                return;  // the wait goes on in the child, and is served
              }
              child_ended_well(pid);
            };
          } else if (op.where == Op::kInsideWait) {
            inside_wait = [&, nested] {
              auto taken = run_take(nested, {});
              if (taken) {
                use(nested, 50);
                if (nested[0].second) inside_waits[nested[0].first].fetch_add(1);
              } else if (taken.error() != BorrowRefusal::kStopped) fail("a call inside a wait was refused");
            };
          }
          auto taken = run_take(needs, inside_wait);
          if (in_child) ::_exit(!twice && taken.has_value() && child_finds_its_own_holds(needs) ? 0 : 1);
          if (twice) {
            if (taken || taken.error() != BorrowRefusal::kAlreadyMutablyBorrowed) fail("own argument not refused");
            continue;
          }
          if (!taken) {
            if (taken.error() != BorrowRefusal::kStopped) fail("a plain call was refused");
            continue;
          }
          if (op.where == Op::kInsideHold) {
            // Inside a hold, on a value the thread holds: refused exactly
            // where the two conflict, served otherwise, never waiting.
            const std::vector<std::pair<int, bool>> again{{op.first, op.nested_exclusive}};
            auto inner = run_take(again, {});
            const bool conflicts = op.exclusive || op.nested_exclusive;
            if (inner.has_value() == conflicts) fail("a call inside a hold was served or refused wrongly");
            if (!inner && conflicts &&
                inner.error() != (op.nested_exclusive ? BorrowRefusal::kAlreadyBorrowed
                                                      : BorrowRefusal::kAlreadyMutablyBorrowed))
              fail("a call inside a hold got the wrong refusal");
          }
          if (op.where == Op::kForkInsideHold) {
            const pid_t pid = ::fork();
            if (pid == 0) {
              ::alarm(10);
              ::_exit(child_finds_its_own_holds(needs) ? 0 : 1);
            }
            child_ended_well(pid);
          }
          use(needs, op.hold_us);
        }
      });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_TRUE(failures.empty()) << "seed " << seed << ": " << failures.front();
    for (int v = 0; v < 3; ++v) EXPECT_EQ(values[v].count, planned[v] + inside_waits[v].load()) << "seed " << seed;
    // And nothing is left held or waiting.
    for (auto& value : values) EXPECT_TRUE(take({{&value.cell, true}})) << "seed " << seed;
  }
}

}  // namespace
}  // namespace dodidod::base_utils
