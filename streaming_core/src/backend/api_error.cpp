/*
 * Builds ApiError values through named factories, each setting its kind plus only the fields that
 * kind carries: a message, a wrapped library error, an HTTP status, or attempts and host.
 * display() turns each kind into the sentence a user sees, and debug() into a structured form with
 * strings quoted through debug_str and wrapped errors shown by their own debug text. Each case of
 * either rendering reads only the fields its own factory sets.
 */
#include "streaming_core/backend/api_error.hpp"

#include <fmt/format.h>

#include "base_utils/debug_fmt.hpp"

namespace dodidod::streaming_core::backend {

using base_utils::debug_str;

// Shared by the three kinds whose only payload is a message: InvalidHostUrl, InvalidParameter and
// Other.
ApiError ApiError::with_message(Kind kind, std::string message) {
  ApiError e(kind);
  e.message_ = std::move(message);
  return e;
}

ApiError ApiError::missing_api_key() { return ApiError(Kind::MissingApiKey); }

ApiError ApiError::invalid_host_url(std::string message) {
  return with_message(Kind::InvalidHostUrl, std::move(message));
}

// The wrapped error's own display and debug texts are what display() and debug() later embed for
// RequestError.
ApiError ApiError::request_error(LibraryError http_error) {
  ApiError e(Kind::RequestError);
  e.inner_ = std::move(http_error);
  return e;
}

ApiError ApiError::invalid_api_key() { return ApiError(Kind::InvalidApiKey); }

ApiError ApiError::server_error(std::uint16_t status, std::string message) {
  ApiError e(Kind::ServerError);
  e.status_ = status;
  e.message_ = std::move(message);
  return e;
}

ApiError ApiError::serialization_error(LibraryError json_error) {
  ApiError e(Kind::SerializationError);
  e.inner_ = std::move(json_error);
  return e;
}

// The attempt count and host go into the message that tells the user which host to check.
ApiError ApiError::service_unavailable(std::uint64_t attempts, std::string host) {
  ApiError e(Kind::ServiceUnavailable);
  e.attempts_ = attempts;
  e.host_ = std::move(host);
  return e;
}

ApiError ApiError::invalid_parameter(std::string message) {
  return with_message(Kind::InvalidParameter, std::move(message));
}

ApiError ApiError::other(std::string message) {
  return with_message(Kind::Other, std::move(message));
}

// Every Kind has a case; the return after the switch is reached only by a value outside the
// enumerators, and then gives the bare message.
std::string ApiError::display() const {
  switch (kind_) {
    case Kind::MissingApiKey:
      return "Missing API key. Please provide an API key via parameter or VYR_API_KEY environment "
             "variable.";
    case Kind::InvalidHostUrl: return fmt::format("Invalid Tazel host URL: {}", message_);
    case Kind::RequestError: return fmt::format("HTTP request error: {}", inner_.display);
    case Kind::InvalidApiKey:
      return "Invalid API key. Please check your credentials or generate a new API key.";
    case Kind::ServerError: return fmt::format("Server returned error {}: {}", status_, message_);
    case Kind::SerializationError: return fmt::format("JSON serialization error: {}", inner_.display);
    case Kind::ServiceUnavailable:
      return fmt::format("Service unavailable after {} attempts. Check if {} is running and reachable.",
                         attempts_, host_);
    case Kind::InvalidParameter: return fmt::format("Missing or invalid parameter: {}", message_);
    // Other shows its message with no prefix, so the caller's text is the whole display.
    case Kind::Other: return message_;
  }
  return message_;
}

// The doubled braces print literal braces, so a ServerError shows as "ServerError { status: 500,
// message: "..." }" with its message quoted.
std::string ApiError::debug() const {
  switch (kind_) {
    case Kind::MissingApiKey: return "MissingApiKey";
    case Kind::InvalidHostUrl: return "InvalidHostUrl(" + debug_str(message_) + ")";
    case Kind::RequestError: return "RequestError(" + inner_.debug + ")";
    case Kind::InvalidApiKey: return "InvalidApiKey";
    case Kind::ServerError:
      return fmt::format("ServerError {{ status: {}, message: {} }}", status_, debug_str(message_));
    case Kind::SerializationError: return "SerializationError(" + inner_.debug + ")";
    case Kind::ServiceUnavailable:
      return fmt::format("ServiceUnavailable {{ attempts: {}, host: {} }}", attempts_, debug_str(host_));
    case Kind::InvalidParameter: return "InvalidParameter(" + debug_str(message_) + ")";
    case Kind::Other: return "Other(" + debug_str(message_) + ")";
  }
  // Reached only by a value outside the enumerators; it gives an empty string rather than a kind
  // name.
  return {};
}

}  // namespace dodidod::streaming_core::backend
