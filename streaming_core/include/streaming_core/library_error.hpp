#pragma once
// An error of a third-party library (the HTTP client, the JSON reader and
// writer) kept as the two texts our own errors print of it.

#include <string>

#include <nlohmann/json.hpp>

namespace dodidod::streaming_core {

struct LibraryError {
  std::string display;  // the library's own message
  std::string debug;    // its structural debug form

  bool operator==(const LibraryError&) const = default;
};

// Error("<message, quoted and escaped>") around the exception's message.
LibraryError json_library_error(const nlohmann::json::exception& error);

}  // namespace dodidod::streaming_core
