#include "base_utils/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace dodidod::base_utils {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Below this the faults saved do not pay for the system call.
constexpr std::size_t kMinAdvised = std::size_t{4} << 20;

}  // namespace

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
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  advise_huge_pages(data, bytes);
  return data;
}

void free_table(void* data, std::size_t bytes) noexcept {
  if (data == nullptr) return;
  if (bytes < kMappedFrom) {
    ::operator delete(data);
    return;
  }
  ::munmap(data, bytes);
}

}  // namespace dodidod::base_utils
