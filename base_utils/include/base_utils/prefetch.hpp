#pragma once
// A hint to start loading the cache line at an address ahead of its use.
// GCC takes a function whose only effect is __builtin_prefetch for one with
// no effect at all and drops the calls to it that it can see (a table's
// `prefetch` member called from the same file never fetched anything), so
// the hint is an asm statement, which stays wherever it is inlined.

namespace dodidod::base_utils {

inline void prefetch(const void* address) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#elif defined(__GNUC__) && defined(__aarch64__)
  asm volatile("prfm pldl1keep, %0" : : "Q"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address);
#endif
}

}  // namespace dodidod::base_utils
