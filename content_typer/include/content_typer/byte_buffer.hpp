#pragma once
// An owned, growable run of bytes. It grows with realloc, which the C library
// serves for large blocks by remapping pages instead of copying them, so a
// buffer grown to hundreds of megabytes never holds two copies of itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <string_view>
#include <utility>

namespace dodidod::content_typer {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~ByteBuffer() { std::free(data_); }

  const std::uint8_t* data() const { return data_; }
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Room for at least `extra` more bytes after the end, growing by half the
  // current size or more but never past `cap` bytes in total (when it allows
  // `extra`). Throws std::bad_alloc when memory runs out.
  void reserve_more(std::size_t extra, std::size_t cap = SIZE_MAX) {
    if (capacity_ - size_ >= extra) return;
    const std::size_t need = size_ + extra;
    std::size_t want = capacity_ + capacity_ / 2;
    if (want < 65536) want = 65536;
    if (want < need) want = need;
    if (want > cap) want = cap > need ? cap : need;
    void* p = std::realloc(data_, want);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = want;
  }
  // Counts `n` bytes written after the end as part of the buffer.
  void commit(std::size_t n) { size_ += n; }
  std::uint8_t* tail() { return data_ + size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace dodidod::content_typer
