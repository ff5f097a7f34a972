#include "streaming_core/library_error.hpp"

#include "base_utils/debug_fmt.hpp"

namespace dodidod::streaming_core {

LibraryError json_library_error(const nlohmann::json::exception& error) {
  std::string message = error.what();
  std::string debug = "Error(" + base_utils::debug_str(message) + ")";
  return {std::move(message), std::move(debug)};
}

}  // namespace dodidod::streaming_core
