/*
 * Turns the library's error values into text. Each display() picks a label by the error's kind and
 * puts it before the message. InitError holds a payload chosen by kind, either an API error or a
 * library JSON error, which its named factories set and display() reads. Error codes from the
 * generic or system category get their numeric value appended; codes from other categories use
 * their own category's message.
 */
#include "streaming_core/errors.hpp"

#include <fmt/format.h>

#include "base_utils/debug_fmt.hpp"

namespace dodidod::streaming_core {

std::string StreamingError::display() const {
  // A kind not listed below leaves the prefix empty, so the bare message is returned.
  const char* prefix = "";
  switch (kind_) {
    case Kind::Input: prefix = "Input error: "; break;
    case Kind::JsonProcessing: prefix = "JSON processing error: "; break;
    case Kind::Sha256: prefix = "SHA-256 error: "; break;
    case Kind::CqfCreation: prefix = "CQF creation error: "; break;
    case Kind::RuvaCreation: prefix = "RUVA creation error: "; break;
    case Kind::Transformer: prefix = "Transformer error: "; break;
    case Kind::Configuration: prefix = "Configuration error: "; break;
    case Kind::OboProcessing: prefix = "OBO processing error: "; break;
    case Kind::Chunker: prefix = "Chunker error: "; break;
    case Kind::Redaction: prefix = "Redaction error: "; break;
    case Kind::MorvaLookup: prefix = "MORVA lookup error: "; break;
  }
  return prefix + message_;
}

std::string ProcessorError::display() const {
  if (kind_ == Kind::AlreadyFinalized) return "Processor has already been finalized";
  return "Internal lock error: " + message_;
}

std::string ProcessorError::debug() const {
  if (kind_ == Kind::AlreadyFinalized) return "AlreadyFinalized";
  // Lock errors come out as LockError(...) around the message as base_utils::debug_str renders it.
  return "LockError(" + base_utils::debug_str(message_) + ")";
}

// The message stays empty; display() reads api_ for this kind, so api_ must hold a value whenever
// kind_ is Api.
InitError InitError::api(backend::ApiError error) {
  InitError e(Kind::Api, {});
  e.api_ = std::move(error);
  return e;
}

// In the same way, json_'s display text takes the place of the message for the Serialization kind.
InitError InitError::serialization(LibraryError json_error) {
  InitError e(Kind::Serialization, {});
  e.json_ = std::move(json_error);
  return e;
}

std::string InitError::display() const {
  switch (kind_) {
    case Kind::Api: return "API error: " + api_->debug();
    case Kind::Configuration: return "Configuration error: " + message_;
    case Kind::OboInitialization: return "OBO initialization error: " + message_;
    case Kind::Runtime: return "Runtime error: " + message_;
    case Kind::Serialization: return "Serialization error: " + json_.display;
  }
  // Reached only for a kind outside the cases above.
  return message_;
}

std::string io_error_text(std::error_code error) {
  const auto& category = error.category();
  // Codes from both OS categories are worded through the generic category, so value 2 from either
  // gives its generic text followed by "(os error 2)".
  if (category == std::generic_category() || category == std::system_category())
    return fmt::format("{} (os error {})", std::generic_category().message(error.value()),
                       error.value());
  return error.message();
}

std::string format_io_error(std::error_code error) { return "IO error: " + io_error_text(error); }

}  // namespace dodidod::streaming_core
