/*
 * Turns a ProcessorError into text: display for people, debug in a variant-like form; any kind
 * other than AlreadyFinalized is read as a lock error carrying its message.
 */
#include "streaming_core/pipeline/processor_error.hpp"

#include "base_utils/debug_fmt.hpp"

namespace dodidod::streaming_core::pipeline {

std::string ProcessorError::display() const {
  if (kind_ == Kind::AlreadyFinalized) return "Processor has already been finalized";
  return "Internal lock error: " + message_;
}

std::string ProcessorError::debug() const {
  if (kind_ == Kind::AlreadyFinalized) return "AlreadyFinalized";
  return "LockError(" + base_utils::debug_str(message_) + ")";
}

}  // namespace dodidod::streaming_core::pipeline
