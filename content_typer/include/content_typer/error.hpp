#pragma once
// The content typer's error: a variant and its message.

#include <string>
#include <system_error>
#include <utility>

namespace dodidod::content_typer {

class ContentTyperError {
 public:
  enum class Kind {
    DecompressionFailed,
    Base64DecodeFailed,
    CharsetTranscodingFailed,
    StructuredParseFailed,
    DosLimitExceeded,
    ConfigurationError,
    Io,
  };

  static ContentTyperError decompression_failed(std::string message) {
    return {Kind::DecompressionFailed, std::move(message)};
  }
  static ContentTyperError base64_decode_failed(std::string message) {
    return {Kind::Base64DecodeFailed, std::move(message)};
  }
  static ContentTyperError charset_transcoding_failed(std::string message) {
    return {Kind::CharsetTranscodingFailed, std::move(message)};
  }
  static ContentTyperError structured_parse_failed(std::string format, std::string message) {
    ContentTyperError e{Kind::StructuredParseFailed, std::move(message)};
    e.format_ = std::move(format);
    return e;
  }
  static ContentTyperError dos_limit_exceeded(std::string message) {
    return {Kind::DosLimitExceeded, std::move(message)};
  }
  static ContentTyperError configuration_error(std::string message) {
    return {Kind::ConfigurationError, std::move(message)};
  }
  // Holds the system error's own text, shown without a prefix.
  static ContentTyperError io(const std::error_code& error) { return {Kind::Io, error.message()}; }

  Kind kind() const { return kind_; }
  // The carried message, without the variant's prefix.
  const std::string& message() const { return message_; }
  // The format name of a structured-parse failure; empty for the others.
  const std::string& format() const { return format_; }
  std::string display() const;

 private:
  ContentTyperError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::string format_;
};

}  // namespace dodidod::content_typer
