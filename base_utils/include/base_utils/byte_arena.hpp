#pragma once
// Append-only byte storage for the many small texts of a large body: pages
// that never move, so a view of stored bytes stays valid until the arena is
// dropped, and one allocation per page instead of one per text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace dodidod::base_utils {

class ByteArena {
 public:
  ByteArena() = default;
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;
  ByteArena(ByteArena&& other) noexcept;
  ByteArena& operator=(ByteArena&& other) noexcept;
  ~ByteArena() = default;

  // `len` bytes to write, at an address that never changes.
  std::uint8_t* allocate(std::size_t len);
  // A copy of [data, data + len).
  const std::uint8_t* copy(const void* data, std::size_t len);
  // Room for `bytes` more bytes in one piece.
  void reserve(std::size_t bytes);
  // Takes over `other`'s pages; views into them stay valid.
  void adopt(ByteArena&& other);
  void clear();

 private:
  struct Page {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;
  };
  void add_page(std::size_t size);

  std::vector<Page> pages_;
  std::uint8_t* fill_ = nullptr;  // free space in the last page
  std::size_t left_ = 0;
};

}  // namespace dodidod::base_utils
