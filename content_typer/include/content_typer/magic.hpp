#pragma once
// File types by their magic bytes: a fixed-order signature table, with ZIP
// containers told apart by their member names and OLE compound files by the
// entries of their root storage.

#include <cstdint>
#include <span>
#include <string_view>

namespace dodidod::content_typer {

// The MIME type of the first signature that matches; "application/x-empty"
// for no bytes and "application/octet-stream" when none matches. Never fails,
// and reads only inside `bytes` whatever lengths and offsets they claim.
std::string_view detect_mime_by_magic(std::span<const std::uint8_t> bytes);

}  // namespace dodidod::content_typer
