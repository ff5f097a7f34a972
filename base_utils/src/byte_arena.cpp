/*
 * ByteArena hands out bytes by bumping `fill_` through the last page it owns, with `left_`
 * counting what that page has free, and adds a larger page when a request does not fit. Pages are
 * held until `clear` or destruction, so returned pointers stay valid across later allocations;
 * moves and `adopt` pass pages on without copying bytes.
 */
#include "base_utils/byte_arena.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base_utils/large_buffer.hpp"

namespace dodidod::base_utils {
namespace {

constexpr std::size_t kMinPage = 4096;
// Large enough for huge pages: a body's texts fill tens of megabytes.
constexpr std::size_t kMaxGrownPage = std::size_t{8} << 20;

}  // namespace

ByteArena::ByteArena(ByteArena&& other) noexcept
    : pages_(std::move(other.pages_)), fill_(std::exchange(other.fill_, nullptr)), left_(std::exchange(other.left_, 0)) {
  other.pages_.clear();
}

ByteArena& ByteArena::operator=(ByteArena&& other) noexcept {
  if (this == &other) return *this;
  pages_ = std::move(other.pages_);
  other.pages_.clear();
  fill_ = std::exchange(other.fill_, nullptr);
  left_ = std::exchange(other.left_, 0);
  return *this;
}

void ByteArena::add_page(std::size_t size) {
  // Stored bytes are always written before they are read.
  auto data = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  advise_huge_pages(data.get(), size);
  fill_ = data.get();
  left_ = size;
  pages_.push_back({std::move(data), size});
}

std::uint8_t* ByteArena::allocate(std::size_t len) {
  if (len > left_) {
    // Sizes double from the last page's, capped at 8 MiB: 4096, 8192, 16384, and so on; a larger
    // request gets a page of exactly its length.
    const std::size_t grown = pages_.empty() ? kMinPage : std::min(kMaxGrownPage, pages_.back().size * 2);
    add_page(std::max({len, grown, kMinPage}));
  }
  // On an arena with no pages, `allocate(0)` returns a null pointer.
  std::uint8_t* out = fill_;
  fill_ += len;
  left_ -= len;
  return out;
}

const std::uint8_t* ByteArena::copy(const void* data, std::size_t len) {
  std::uint8_t* out = allocate(len);
  // Skipped for zero because `out` may then be null.
  if (len != 0) std::memcpy(out, data, len);
  return out;
}

void ByteArena::reserve(std::size_t bytes) {
  // Leaves the current page's free bytes unused; that page is kept.
  if (bytes > left_) add_page(bytes);
}

void ByteArena::adopt(ByteArena&& other) {
  if (this == &other) return;
  // The last page stays the one being filled.
  for (auto& page : other.pages_) pages_.insert(pages_.end() - (pages_.empty() ? 0 : 1), std::move(page));
  other.clear();
}

void ByteArena::clear() {
  pages_.clear();
  fill_ = nullptr;
  left_ = 0;
}

}  // namespace dodidod::base_utils
