#pragma once
// The best wall time of a few runs of the same work: the run least
// disturbed by the rest of the machine.
#include <algorithm>
#include <chrono>

namespace bench_timing {

template <typename F>
double best_seconds(int tries, F&& f) {
  double best = 1e300;
  for (int i = 0; i < tries; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace bench_timing
