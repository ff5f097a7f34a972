#pragma once
// Our MessagePack encoder and decoder for DocMetadata: the encoder writes the
// most compact forms; the decoder accepts the array and map forms with the
// error texts the index format defines.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "roaring_index/file_io.hpp"
#include "roaring_index/types.hpp"

namespace dodidod::roaring_index {

// A source of bytes for the decoder. `remaining()` is an upper bound on the
// bytes still readable; no length read from the data is allocated beyond it.
class ByteInput {
 public:
  virtual ~ByteInput() = default;
  virtual std::expected<void, IoError> read_exact(void* out, std::size_t size) = 0;
  virtual std::uint64_t remaining() const = 0;
};

class SpanInput final : public ByteInput {
 public:
  explicit SpanInput(std::span<const std::uint8_t> data) : data_(data) {}
  std::expected<void, IoError> read_exact(void* out, std::size_t size) override;
  std::uint64_t remaining() const override { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

std::vector<std::uint8_t> encode_doc_metadata(const DocMetadata& metadata);

// Decodes one value; the error is the decoder's message (shown by the caller
// inside IndexError Serialization).
std::expected<DocMetadata, std::string> decode_doc_metadata(ByteInput& input);
std::expected<DocMetadata, std::string> decode_doc_metadata(std::span<const std::uint8_t> bytes);

}  // namespace dodidod::roaring_index
