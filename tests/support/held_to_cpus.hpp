#pragma once
// Holds the calling thread to a few CPUs of its affinity mask, as `taskset`
// holds a process, and gives the thread its whole mask back at the end.

#include <sched.h>

#include <cstddef>

namespace dodidod::test_support {

class HeldToCpus {
 public:
  // The first `count` CPUs of the mask, or all of it when it has fewer.
  explicit HeldToCpus(std::size_t count) {
    CPU_ZERO(&whole_);
    if (sched_getaffinity(0, sizeof(whole_), &whole_) != 0) return;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0; cpu < CPU_SETSIZE && held_ < count; ++cpu) {
      if (!CPU_ISSET(cpu, &whole_)) continue;
      CPU_SET(cpu, &some);
      ++held_;
    }
    if (sched_setaffinity(0, sizeof(some), &some) != 0) held_ = 0;
  }
  ~HeldToCpus() {
    if (held_ > 0) sched_setaffinity(0, sizeof(whole_), &whole_);
  }
  HeldToCpus(const HeldToCpus&) = delete;
  HeldToCpus& operator=(const HeldToCpus&) = delete;

  // How many CPUs the thread is held to; 0 when it could not be held.
  std::size_t held() const { return held_; }

 private:
  cpu_set_t whole_;
  std::size_t held_ = 0;
};

}  // namespace dodidod::test_support
