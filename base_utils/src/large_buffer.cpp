#include "base_utils/large_buffer.hpp"

#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <new>

namespace dodidod::base_utils {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Below this the faults saved do not pay for the system call.
constexpr std::size_t kMinAdvised = std::size_t{4} << 20;

// A mapped table's size, rounded up so that tables of about one size share
// their kept blocks: 2 MiB steps up to 16 MiB, eighths of the power of two
// below it past that. Both allocate_table() and free_table() round alike.
std::size_t mapped_size(std::size_t bytes) {
  constexpr std::size_t kStep = std::size_t{2} << 20;
  const std::size_t step = bytes <= 8 * kStep ? kStep : std::bit_floor(bytes) / 8;
  return (bytes + step - 1) / step * step;
}

// A kept block is one word: its address (below 2^48 in user space) and its
// size in 2 MiB units above it; 0 marks a free place.
constexpr unsigned kSizeShift = 48;
constexpr std::uintptr_t kAddressMask = (std::uintptr_t{1} << kSizeShift) - 1;
constexpr std::size_t kUnit = std::size_t{2} << 20;
constexpr std::size_t kKeptPlaces = 16;
std::atomic<std::uintptr_t> g_kept[kKeptPlaces];
// Bytes of the kept blocks, and of blocks on their way in.
std::atomic<std::size_t> g_kept_bytes{0};

std::size_t size_of(std::uintptr_t kept) { return static_cast<std::size_t>(kept >> kSizeShift) * kUnit; }
void* address_of(std::uintptr_t kept) { return reinterpret_cast<void*>(kept & kAddressMask); }

// A kept block of exactly `size` bytes, taken out, or nullptr.
void* take_kept(std::size_t size) {
  for (auto& place : g_kept) {
    std::uintptr_t kept = place.load(std::memory_order_acquire);
    if (kept == 0 || size_of(kept) != size) continue;
    if (!place.compare_exchange_strong(kept, 0, std::memory_order_acq_rel)) continue;
    g_kept_bytes.fetch_sub(size, std::memory_order_relaxed);
    return address_of(kept);
  }
  return nullptr;
}

// Unmaps one kept block; false when none is kept.
bool unmap_one_kept() {
  for (auto& place : g_kept) {
    std::uintptr_t kept = place.load(std::memory_order_acquire);
    if (kept == 0 || !place.compare_exchange_strong(kept, 0, std::memory_order_acq_rel)) continue;
    ::munmap(address_of(kept), size_of(kept));
    g_kept_bytes.fetch_sub(size_of(kept), std::memory_order_relaxed);
    return true;
  }
  return false;
}

// Keeps the block for a later table, making room by unmapping others; or
// unmaps it.
void keep_or_unmap(void* data, std::size_t size) {
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  if (size > kKeptTableBytes || (address & ~kAddressMask) != 0) {
    ::munmap(data, size);
    return;
  }
  for (std::size_t held = g_kept_bytes.load(std::memory_order_relaxed);;) {
    if (held + size <= kKeptTableBytes) {
      if (g_kept_bytes.compare_exchange_weak(held, held + size, std::memory_order_relaxed)) break;
      continue;
    }
    if (!unmap_one_kept()) {
      // The room is taken by blocks on their way in on other threads.
      ::munmap(data, size);
      return;
    }
    held = g_kept_bytes.load(std::memory_order_relaxed);
  }
  const std::uintptr_t kept = address | (std::uintptr_t{size / kUnit} << kSizeShift);
  for (auto& place : g_kept) {
    std::uintptr_t empty = 0;
    if (place.compare_exchange_strong(empty, kept, std::memory_order_acq_rel)) return;
  }
  g_kept_bytes.fetch_sub(size, std::memory_order_relaxed);
  ::munmap(data, size);
}

}  // namespace

std::size_t kept_table_bytes() noexcept { return g_kept_bytes.load(std::memory_order_relaxed); }

void advise_huge_pages(const void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  if (data == nullptr || size < kMinAdvised) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void* allocate_table(std::size_t bytes) {
  if (bytes < kMappedFrom) return ::operator new(bytes);
  const std::size_t size = mapped_size(bytes);
  if (void* kept = take_kept(size)) return kept;
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  advise_huge_pages(data, size);
  return data;
}

void free_table(void* data, std::size_t bytes) noexcept {
  if (data == nullptr) return;
  if (bytes < kMappedFrom) {
    ::operator delete(data);
    return;
  }
  keep_or_unmap(data, mapped_size(bytes));
}

}  // namespace dodidod::base_utils
