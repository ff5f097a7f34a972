#pragma once
// Reads RUVA files back. Every length and count read from a file is checked
// against the file's size before anything is allocated for it.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "roaring_index/file_io.hpp"
#include "roaring_index/index_error.hpp"
#include "roaring_index/msgpack.hpp"
#include "roaring_index/types.hpp"

namespace dodidod::roaring_index {

class RuvaReader final : public ByteInput {
 public:
  // Opens the file and reads its header; only the magic is checked.
  static std::expected<RuvaReader, IndexError> open(const std::string& path);

  RuvaReader(RuvaReader&& other) noexcept;
  RuvaReader& operator=(RuvaReader&&) = delete;
  RuvaReader(const RuvaReader&) = delete;
  ~RuvaReader() override;

  const RuvaHeader& header() const { return header_; }
  std::uint64_t file_size() const { return size_; }
  std::uint64_t position() const { return pos_; }
  std::expected<void, IoError> seek(std::uint64_t offset);

  std::expected<void, IoError> read_exact(void* out, std::size_t size) override;
  std::uint64_t remaining() const override { return size_ > pos_ ? size_ - pos_ : 0; }

 private:
  RuvaReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;        // logical offset of the next byte
  std::uint64_t buf_start_ = 0;  // file offset of buffer_[0]
  std::size_t buf_len_ = 0;
  RuvaHeader header_;
  std::array<std::uint8_t, 8192> buffer_{};
};

std::expected<std::vector<RuvaDocument>, IndexError> read_ruva_documents(RuvaReader& reader);
void release_ruva_documents(std::vector<RuvaDocument>&& documents);

// Decodes a chunk list: a u64 count, then that many u64 ids (little-endian);
// bytes after the last id are ignored. Returns the ids sorted, each once.
std::expected<std::vector<ChunkId>, IndexError> decode_chunk_list(std::span<const std::uint8_t> bytes);

}  // namespace dodidod::roaring_index
