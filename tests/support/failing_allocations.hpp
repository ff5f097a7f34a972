#pragma once
// Memory that runs out on chosen threads: once armed, the allocations made
// with operator new on a marked thread are let through `skip` times, and the
// next `fail` ones throw std::bad_alloc. Memory libraries take with malloc
// (libcurl, libpq) is left alone.
//
// It replaces the global operator new and delete: include it in exactly one
// file of a test binary.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <new>

#include "base_utils/io_loop.hpp"

namespace dodidod::test_support {

inline thread_local bool t_allocations_may_fail = false;
inline std::atomic<bool> g_allocations_armed{false};
inline std::atomic<long> g_allocations_to_skip{0};
inline std::atomic<long> g_allocations_to_fail{0};
inline std::atomic<long> g_allocations_failed{0};

// Allocations on the calling thread may fail from now on.
inline void let_allocations_fail_here() { t_allocations_may_fail = true; }

// The same on the threads of the process's I/O loops.
inline void let_allocations_fail_on_the_loops() {
  for (std::size_t i = 0; i < base_utils::IoLoop::count(); ++i) {
    auto loop = base_utils::IoLoop::get(i);
    if (!loop) continue;
    std::promise<void> marked;
    (*loop)->post([&] {
      let_allocations_fail_here();
      marked.set_value();
    });
    marked.get_future().wait();
  }
}

inline void fail_allocations(long skip, long fail) {
  g_allocations_armed.store(false);
  g_allocations_to_skip.store(skip);
  g_allocations_to_fail.store(fail);
  g_allocations_failed.store(0);
  g_allocations_armed.store(true);
}

// Disarms; how many allocations failed since armed.
inline long stop_failing_allocations() {
  g_allocations_armed.store(false);
  return g_allocations_failed.load();
}

inline bool allocation_fails() noexcept {
  if (!t_allocations_may_fail || !g_allocations_armed.load(std::memory_order_relaxed)) return false;
  if (g_allocations_to_skip.fetch_sub(1) > 0) return false;
  if (g_allocations_to_fail.fetch_sub(1) <= 0) return false;
  g_allocations_failed.fetch_add(1);
  return true;
}

}  // namespace dodidod::test_support

// The blocks are malloc's, so free is their match, which g++ cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (dodidod::test_support::allocation_fails()) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (dodidod::test_support::allocation_fails()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept { return ::operator new(size, nothrow); }
__attribute__((noinline)) void operator delete(void* block) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete[](void* block) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
#pragma GCC diagnostic pop
