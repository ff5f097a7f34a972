#include "streaming_core/backend/client_state.hpp"

namespace dodidod::streaming_core::backend {

// No client state exists until the HTTP client is built; an unconfigured
// client is the honest answer meanwhile.
bool is_api_configured() { return false; }

}  // namespace dodidod::streaming_core::backend
