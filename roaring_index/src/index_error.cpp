/*
 * Turns an IndexError into display text by putting its kind's label before its text, and wraps an
 * I/O failure as an Io-kind error.
 */
#include "roaring_index/index_error.hpp"

#include "roaring_index/file_io.hpp"

namespace dodidod::roaring_index {

std::string IndexError::display() const {
  switch (kind_) {
    case Kind::UnknownIdentifier: return "unknown identifier: " + text_;
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::Io: return "I/O error: " + text_;
    case Kind::StorageBackendNotConfigured: return "storage backend not configured: " + text_;
    case Kind::Internal: return "internal error: " + text_;
    case Kind::InvalidDataFormat: return "invalid data format: " + text_;
  }
  // Reached only for a kind not named in the switch, which then shows its bare text.
  return text_;
}

IndexError index_error_from_io(const IoError& error) { return IndexError::io(error.display()); }

}  // namespace dodidod::roaring_index
