#pragma once
// What the rest of the core may ask of the back-end client's state.

namespace dodidod::streaming_core::backend {

// True when the client holds an API key and a base URL, or resolved endpoints
// were stored. The client itself is not part of this build yet, so nothing
// can configure it and this reports false; callers take their "API not
// initialized" paths.
bool is_api_configured();

}  // namespace dodidod::streaming_core::backend
