#pragma once
// The error of the incremental SHA-256 processor.

#include <string>
#include <utility>

namespace dodidod::streaming_core::pipeline {

class ProcessorError {
 public:
  enum class Kind { AlreadyFinalized, LockError };

  static ProcessorError already_finalized() { return ProcessorError(Kind::AlreadyFinalized, {}); }
  static ProcessorError lock_error(std::string message) {
    return ProcessorError(Kind::LockError, std::move(message));
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "Processor has already been finalized" / "Internal lock error: {}".
  std::string display() const;
  // AlreadyFinalized / LockError("...") with the message quoted and escaped.
  std::string debug() const;

  friend bool operator==(const ProcessorError&, const ProcessorError&) = default;

 private:
  ProcessorError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace dodidod::streaming_core::pipeline
