#pragma once
// An error of a third-party library (the HTTP client, the JSON reader and
// writer) kept as the two texts our own errors print of it.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dodidod::streaming_core {

struct LibraryError {
  std::string display;  // the library's own message
  std::string debug;    // its structural debug form

  bool operator==(const LibraryError&) const = default;
};

// Error("<message, quoted and escaped>") around the exception's message,
// made safe by json_reader_error_text.
LibraryError json_library_error(const nlohmann::json::exception& error);

// The JSON reader's message without the text it read: the token of "last
// read: '...'" shows as its kind and byte length ("last read: String [2290
// bytes]"), since it may be any part of a body or a reply.
std::string json_reader_error_text(std::string_view message);

}  // namespace dodidod::streaming_core
