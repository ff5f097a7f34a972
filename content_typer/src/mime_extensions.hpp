#pragma once
// The compiled-in table of MIME types by file-name extension, sorted by extension.

#include <cstddef>
#include <string_view>

namespace dodidod::content_typer {

struct MimeExtension {
  std::string_view extension;
  std::string_view mime;
};

extern const MimeExtension kMimeExtensions[];
extern const std::size_t kMimeExtensionCount;

}  // namespace dodidod::content_typer
