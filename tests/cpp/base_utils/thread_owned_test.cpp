#include "base_utils/thread_owned.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace dodidod::base_utils {
namespace {

std::atomic<int> g_made{0};
std::atomic<int> g_destroyed{0};
std::atomic<bool> g_refuse{false};

// Counts its lives, and has its allocation refused on request, as memory
// running out would.
struct Counted {
  Counted() noexcept { g_made.fetch_add(1); }
  ~Counted() { g_destroyed.fetch_add(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return g_refuse.load() ? nullptr : std::malloc(size);
  }
  static void operator delete(void* object) noexcept { std::free(object); }

  int value = 0;
};

TEST(ThreadOwned, EachThreadHasItsOwnObjectMadeOnFirstUseAndDestroyedWhenItEnds) {
  static ThreadOwned<Counted> owned;
  g_made = 0;
  g_destroyed = 0;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (owned.find() != nullptr) wrong.fetch_add(1);
      if (i % 2 == 1) return;  // a thread that never asks has none made
      Counted& mine = owned.get();
      mine.value = i;
      for (int round = 0; round < 100; ++round) {
        if (&owned.get() != &mine || owned.find() != &mine || mine.value != i) wrong.fetch_add(1);
        std::this_thread::yield();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(g_made.load(), kThreads / 2);
  EXPECT_EQ(g_destroyed.load(), kThreads / 2);
}

TEST(ThreadOwned, AnObjectThatCannotBeMadeIsAnErrorAndIsMadeOnceMemoryIsBack) {
  static ThreadOwned<Counted> owned;
  std::thread([] {
    g_refuse = true;
    EXPECT_EQ(owned.try_get(), nullptr);
    EXPECT_THROW(owned.get(), std::bad_alloc);
    EXPECT_EQ(owned.find(), nullptr);
    g_refuse = false;
    Counted* made = owned.try_get();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(owned.find(), made);
  }).join();
}

}  // namespace
}  // namespace dodidod::base_utils
