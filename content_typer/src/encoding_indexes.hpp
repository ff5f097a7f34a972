#pragma once
// The Encoding Standard's index tables, generated at build time by
// scripts/gen_encoding_indexes.py. A zero entry is a pointer without a code point.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

namespace dodidod::content_typer::detail {

// Position of each single-byte encoding's 128 entries in `single_byte`, in the
// generator's order.
enum class SingleByteIndex : std::uint8_t {
  Ibm866, Iso8859_2, Iso8859_3, Iso8859_4, Iso8859_5, Iso8859_6, Iso8859_7, Iso8859_8,
  Iso8859_10, Iso8859_13, Iso8859_14, Iso8859_15, Iso8859_16, Koi8R, Koi8U, Macintosh,
  Windows874, Windows1250, Windows1251, Windows1252, Windows1253, Windows1254, Windows1255,
  Windows1256, Windows1257, Windows1258, XMacCyrillic,
};

struct EncodingIndexes {
  std::span<const std::uint16_t> single_byte;
  std::span<const std::uint16_t> gb18030;
  // Pairs of (pointer, code point), ascending.
  std::span<const std::uint32_t> gb18030_ranges;
  std::span<const std::uint32_t> big5;
  std::span<const std::uint16_t> jis0208;
  std::span<const std::uint16_t> jis0212;
  std::span<const std::uint16_t> euc_kr;

  const std::uint16_t* single(SingleByteIndex which) const {
    return single_byte.data() + static_cast<std::size_t>(which) * 128;
  }
};

extern const EncodingIndexes kEncodingIndexes;

}  // namespace dodidod::content_typer::detail
