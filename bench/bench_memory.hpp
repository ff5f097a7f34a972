#pragma once
// The process's peak resident set so far. Run one benchmark per process
// (--benchmark_filter) for the peak to belong to that benchmark alone.
#include <sys/resource.h>

#include <cstdint>

namespace bench_memory {

inline double process_peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace bench_memory
