#include "base_utils/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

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

}  // namespace dodidod::base_utils
