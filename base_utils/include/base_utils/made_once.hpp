#pragma once
// A process-wide part made on its first use. A function-local static is made
// under a one-time guard that a fork can copy half taken, with its maker a
// thread the child does not have: the child's first use then waits for good.
// Here a making that a fork cut short is made anew in the child, and a part
// once made is the child's as it is (its fork watcher renews it).

#include <atomic>
#include <cstdint>
#include <utility>

#include "base_utils/fork_watch.hpp"

namespace dodidod::base_utils {

template <typename T>
class MadeOnce {
 public:
  constexpr MadeOnce() noexcept = default;
  MadeOnce(const MadeOnce&) = delete;
  MadeOnce& operator=(const MadeOnce&) = delete;

  // The part, made by `make` (which returns it, never to be deleted) on the
  // first call; calls that come meanwhile wait for it. An exception of
  // `make` leaves it unmade, for the next call to try.
  template <typename Make>
  T& get(Make&& make) {
    if (T* made = part_.load(std::memory_order_acquire)) return *made;
    return make_now(std::forward<Make>(make));
  }

  // The part, or nullptr while it is not made.
  T* find() const noexcept { return part_.load(std::memory_order_acquire); }

 private:
  static constexpr std::uint32_t kIdle = 0;

  template <typename Make>
  T& make_now(Make&& make) {
    for (;;) {
      if (T* made = part_.load(std::memory_order_acquire)) return *made;
      // Never kIdle: the low bit is always set.
      const std::uint32_t mine = (fork_generation() << 1) | 1;
      std::uint32_t seen = making_.load(std::memory_order_acquire);
      if (seen == mine) {
        making_.wait(mine, std::memory_order_acquire);
        continue;
      }
      // Idle, or made by a thread of the process this one forked from,
      // which is not here to finish.
      if (!making_.compare_exchange_strong(seen, mine, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      T* made = nullptr;
      try {
        made = make();
      } catch (...) {
        making_.store(kIdle, std::memory_order_release);
        making_.notify_all();
        throw;
      }
      part_.store(made, std::memory_order_release);
      making_.store(kIdle, std::memory_order_release);
      making_.notify_all();
      return *made;
    }
  }

  std::atomic<T*> part_{nullptr};
  std::atomic<std::uint32_t> making_{kIdle};
};

}  // namespace dodidod::base_utils
