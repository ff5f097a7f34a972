#include "base_utils/fork_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base_utils/made_once.hpp"
#include "base_utils/rwlock.hpp"
#include "forked_child.hpp"

namespace dodidod::base_utils {
namespace {

using test_support::in_forked_child;

struct Recorder final : ForkWatcher {
  void before_fork() override { calls += "before "; }
  void after_fork_in_parent() override { calls += "parent "; }
  void after_fork_in_child() override { calls += "child "; }
  std::string calls;
};

TEST(ForkWatch, EachSideHearsOfTheForkAndAnUnwatchedPartNothing) {
  Recorder watched;
  Recorder unwatched;
  watch_forks(&watched);
  watch_forks(&unwatched);
  unwatch_forks(&unwatched);
  EXPECT_EQ(in_forked_child([&] { return watched.calls == "before child " && unwatched.calls.empty(); }), 0);
  EXPECT_EQ(watched.calls, "before parent ");
  EXPECT_TRUE(unwatched.calls.empty());
  unwatch_forks(&watched);
}

// Holds a lock on a thread of its own until told to let go.
class Holder {
 public:
  explicit Holder(std::function<void()> hold) {
    thread_ = std::thread([this, hold = std::move(hold)] { hold(); });
  }
  ~Holder() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // Called by the hold function once it holds the lock; returns when told.
  void hold_until_released() {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return release_; });
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool release_ = false;
  std::thread thread_;
};

TEST(ForkWatch, AChildTakesALockThatAThreadOfTheParentHeld) {
  // Lives as long as the process, as the parts that use this do.
  static auto* slot = renewed_in_forked_children(new PoisonableRwLock<int>(7));
  {
    Holder writer([&] {
      auto guard = slot->write();
      if (guard) **guard = 8;
      writer.hold_until_released();
    });
    writer.wait_until_held();
    EXPECT_EQ(in_forked_child([&] {
                auto guard = slot->write();
                return guard && **guard == 8;
              }),
              0);
  }
  auto guard = slot->read();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 8);
}

// A part settled around forks: its lock is taken just before the fork (it
// waits for the holder, whose change the child then sees whole) and let go
// of on both sides afterwards.
struct Settled {
  void lock_for_fork() { mutex.lock(); }
  void unlock_after_fork() { mutex.unlock(); }
  void renew_after_fork() { renew_after_fork_called = true; }
  std::mutex mutex;
  int value = 0;
  bool renew_after_fork_called = false;
};

TEST(ForkWatch, ASettledPartIsWholeInTheChildAndUnlockedOnBothSides) {
  static auto* part = settled_around_forks(new Settled());
  std::unique_lock held(part->mutex);
  std::thread forker([&] {
    EXPECT_EQ(in_forked_child([&] {
                const bool renewed = part->renew_after_fork_called && part->value == 2;
                part->mutex.unlock();  // the forking thread took it
                return renewed;
              }),
              0);
  });
  // The fork waits for the change under way.
  part->value = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  part->value = 2;
  held.unlock();
  forker.join();
  EXPECT_TRUE(part->mutex.try_lock());
  part->mutex.unlock();
  EXPECT_FALSE(part->renew_after_fork_called);
}

// A part that starts watching while a fork is under way (its first use came
// then) neither waits for the fork nor is missed by the child.
TEST(ForkWatch, APartStartsWatchingWhileAForkIsUnderWay) {
  struct Late final : ForkWatcher {
    void before_fork() override { calls += "before "; }
    void after_fork_in_parent() override { calls += "parent "; }
    void after_fork_in_child() override { calls += "child "; }
    std::string calls;
  };
  struct Starter final : ForkWatcher {
    Late* late = nullptr;
    bool started = false;
    void before_fork() override {
      // Another thread's first use, while the fork waits on its way.
      std::thread other([this] {
        watch_forks(late);
        done.store(true);
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      started = done.load();
      other.detach();
    }
    void after_fork_in_child() override {}
    std::atomic<bool> done{false};
  };
  static auto* late = new Late();
  static auto* starter = new Starter();
  starter->late = late;
  watch_forks(starter);
  const int child = in_forked_child([&] { return late->calls == "child "; });
  EXPECT_TRUE(starter->started);
  EXPECT_EQ(child, 0);
  EXPECT_EQ(late->calls, "");
  unwatch_forks(starter);
  unwatch_forks(late);
}

// A part whose making a fork cuts short is made anew in the child; the
// parent's maker goes on and every thread of the parent gets its part.
TEST(MadeOnce, APartWhoseMakingAForkCutIsMadeAnewInTheChild) {
  static constinit MadeOnce<int> part;
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  std::thread maker([&] {
    part.get([&] {
      std::unique_lock lock(mutex);
      inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      return new int(1);
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inside; });
  }
  EXPECT_EQ(in_forked_child([] {
              return part.get([] { return new int(2); }) == 2 && part.get([] { return new int(3); }) == 2;
            }),
            0);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(part.get([] { return new int(4); }), 1);
  maker.join();
  EXPECT_EQ(part.get([] { return new int(5); }), 1);
}

}  // namespace
}  // namespace dodidod::base_utils
