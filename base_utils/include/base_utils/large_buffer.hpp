#pragma once
// Buffers the size of a whole body are first touched page by page, and on a
// 64 MiB body those page faults cost as much as hashing it. Backing such
// buffers with transparent huge pages, where the system offers them on
// request, takes the faults down by a factor of 512. Only the memory of the
// buffer itself is affected; the advice is dropped with the buffer.

#include <cstddef>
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

// A copy of [first, last), written after the advice.
template <class T>
std::vector<T> large_copy(const T* first, const T* last) {
  std::vector<T> v = large_vector_with_capacity<T>(static_cast<std::size_t>(last - first));
  v.assign(first, last);
  return v;
}

}  // namespace dodidod::base_utils
