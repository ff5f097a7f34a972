#pragma once
// The error of every RUVA operation, writer and reader alike.

#include <string>
#include <utility>

namespace dodidod::roaring_index {

struct IoError;

class IndexError {
 public:
  enum class Kind {
    UnknownIdentifier,
    Serialization,
    Io,
    StorageBackendNotConfigured,
    Internal,
    InvalidDataFormat,
  };

  IndexError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static IndexError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static IndexError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static IndexError invalid_data_format(std::string text) {
    return {Kind::InvalidDataFormat, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // The held text, without the variant's prefix.
  const std::string& text() const { return text_; }
  std::string display() const;

 private:
  Kind kind_;
  std::string text_;
};

// `Io` holding the error's display text.
IndexError index_error_from_io(const IoError& error);

}  // namespace dodidod::roaring_index
