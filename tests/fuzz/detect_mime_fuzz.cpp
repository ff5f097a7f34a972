// Arbitrary bytes typed by their magic must never crash or read outside the
// buffer (ZIP lengths and OLE sector numbers come from the bytes), and always
// give a type.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "content_typer/magic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so the sanitizer sees any read past the end.
  const std::vector<std::uint8_t> bytes(data, data + size);
  if (dodidod::content_typer::detect_mime_by_magic(bytes).empty()) std::abort();
  return 0;
}
