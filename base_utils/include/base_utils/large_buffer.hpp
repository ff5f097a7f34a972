#pragma once
// Buffers the size of a whole body are first touched page by page, and on a
// 64 MiB body those page faults cost as much as hashing it. Backing such
// buffers with transparent huge pages, where the system offers them on
// request, takes the faults down by a factor of 512. Only the memory of the
// buffer itself is affected; the advice is dropped with the buffer.

#include <cstddef>
#include <new>
#include <vector>

namespace dodidod::base_utils {

// Asks for huge pages over the whole 2 MiB pages inside [data, data + size),
// for buffers large enough to gain from it. Must be called before the memory
// is first written. Failure (no huge page support) changes nothing.
void advise_huge_pages(const void* data, std::size_t size);

// An empty vector with room for `n` elements whose memory was advised.
template <class T>
std::vector<T> large_vector_with_capacity(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  return v;
}

// `n` copies of `value`, written after the advice.
template <class T>
std::vector<T> large_vector(std::size_t n, const T& value = T{}) {
  std::vector<T> v = large_vector_with_capacity<T>(n);
  v.resize(n, value);
  return v;
}

// Memory for a table that grows with the body (an index, its entries): from
// kMappedFrom bytes on, mapped for the table alone and unmapped when freed,
// advised as above. The C allocator would keep such a block, once freed, in
// the heap of the thread that freed it, and after the first large free
// would serve later large blocks from its heaps: a run whose tables grow on
// a helper thread, or a process that ran large bodies before, would hold
// their memory well past its use. Throws std::bad_alloc.
inline constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
void* allocate_table(std::size_t bytes);
void free_table(void* data, std::size_t bytes) noexcept;

// Mapped tables let go are kept, up to this many bytes in all, for the next
// ones of their size: a run's tables are the size of the last run's, and
// pages faulted in afresh (zeroed by the system, then written by the table)
// cost a large body as much time as hashing a third of it. The latest let
// go are kept; older ones are unmapped to make room. Lock-free, so a fork
// may come at any moment.
inline constexpr std::size_t kKeptTableBytes = std::size_t{32} << 20;
// Bytes of mapped tables kept for reuse now.
std::size_t kept_table_bytes() noexcept;

template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_table(n * sizeof(T)));
  }
  void deallocate(T* data, std::size_t n) noexcept { free_table(data, n * sizeof(T)); }
  friend bool operator==(const TableAllocator&, const TableAllocator&) { return true; }
};

template <class T>
using TableVector = std::vector<T, TableAllocator<T>>;

// A copy of [first, last), written after the advice.
template <class T>
std::vector<T> large_copy(const T* first, const T* last) {
  std::vector<T> v = large_vector_with_capacity<T>(static_cast<std::size_t>(last - first));
  v.assign(first, last);
  return v;
}

}  // namespace dodidod::base_utils
