#pragma once
// The back-end client's error, with its display text and its structural debug
// form (which InitError prints).

#include <cstdint>
#include <string>

#include "streaming_core/library_error.hpp"

namespace dodidod::streaming_core::backend {

class ApiError {
 public:
  enum class Kind {
    MissingApiKey,
    InvalidHostUrl,
    RequestError,
    InvalidApiKey,
    ServerError,
    SerializationError,
    ServiceUnavailable,
    InvalidParameter,
    Other,
  };

  static ApiError missing_api_key();
  static ApiError invalid_host_url(std::string message);
  static ApiError request_error(LibraryError http_error);
  static ApiError invalid_api_key();
  static ApiError server_error(std::uint16_t status, std::string message);
  static ApiError serialization_error(LibraryError json_error);
  static ApiError service_unavailable(std::uint64_t attempts, std::string host);
  static ApiError invalid_parameter(std::string message);
  static ApiError other(std::string message);

  Kind kind() const { return kind_; }
  // The message of InvalidHostUrl, ServerError, InvalidParameter and Other.
  const std::string& message() const { return message_; }
  // The inner error of RequestError and SerializationError.
  const LibraryError& inner() const { return inner_; }
  std::uint16_t status() const { return status_; }
  std::uint64_t attempts() const { return attempts_; }
  const std::string& host() const { return host_; }

  std::string display() const;
  std::string debug() const;

  bool operator==(const ApiError&) const = default;

 private:
  explicit ApiError(Kind kind) : kind_(kind) {}
  static ApiError with_message(Kind kind, std::string message);

  Kind kind_;
  std::string message_;
  LibraryError inner_;
  std::uint16_t status_ = 0;
  std::uint64_t attempts_ = 0;
  std::string host_;
};

}  // namespace dodidod::streaming_core::backend
