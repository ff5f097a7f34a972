// Arbitrary bytes decoded by any of the forty encodings must give valid UTF-8;
// decoding that stops at the first error gives a prefix of the decoding that
// replaces errors; decode_charset never fails and reports a known charset.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base_utils/utf8.hpp"
#include "content_typer/charset.hpp"

using namespace dodidod::content_typer;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "decode_charset_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto encoding = static_cast<Encoding>(data[0] % 40);
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  std::string lossy, strict;
  const bool lossy_error = decode_bytes(encoding, bytes, lossy);
  const bool strict_error = decode_bytes(encoding, bytes, strict, true);
  check(!dodidod::base_utils::utf8_error(lossy), "replacing decoding is not UTF-8");
  check(lossy_error == strict_error, "the two decodings disagree on an error");
  check(strict_error ? lossy.starts_with(strict) : lossy == strict, "the stopped decoding is no prefix");

  const bool labelled = (data[0] & 0x80) == 0;
  const DecodedText d = decode_charset(bytes, labelled ? std::optional(encoding_name(encoding)) : std::nullopt);
  check(!dodidod::base_utils::utf8_error(d.text), "decode_charset text is not UTF-8");
  check(d.charset == "binary" ? d.text.empty() : !d.charset.empty(), "bad charset");
  return 0;
}
