#pragma once
// Error types shared by the core. Their display texts reach Python callers as
// RuntimeError messages, so they are fixed.

#include <optional>
#include <string>
#include <system_error>

#include "streaming_core/backend/api_error.hpp"
#include "streaming_core/library_error.hpp"

namespace dodidod::streaming_core {

// What a run of the fingerprinting pipeline fails with.
class StreamingError {
 public:
  enum class Kind {
    Input,
    JsonProcessing,
    Sha256,
    CqfCreation,
    RuvaCreation,
    Transformer,
    Configuration,
    OboProcessing,
    Chunker,
    Redaction,
    MorvaLookup,
  };

  StreamingError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static StreamingError input(std::string m) { return {Kind::Input, std::move(m)}; }
  static StreamingError json_processing(std::string m) { return {Kind::JsonProcessing, std::move(m)}; }
  static StreamingError sha256(std::string m) { return {Kind::Sha256, std::move(m)}; }
  static StreamingError cqf_creation(std::string m) { return {Kind::CqfCreation, std::move(m)}; }
  static StreamingError ruva_creation(std::string m) { return {Kind::RuvaCreation, std::move(m)}; }
  static StreamingError transformer(std::string m) { return {Kind::Transformer, std::move(m)}; }
  static StreamingError configuration(std::string m) { return {Kind::Configuration, std::move(m)}; }
  static StreamingError obo_processing(std::string m) { return {Kind::OboProcessing, std::move(m)}; }
  static StreamingError chunker(std::string m) { return {Kind::Chunker, std::move(m)}; }
  static StreamingError redaction(std::string m) { return {Kind::Redaction, std::move(m)}; }
  static StreamingError morva_lookup(std::string m) { return {Kind::MorvaLookup, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string display() const;

  bool operator==(const StreamingError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

// What the incremental SHA-256 processor fails with.
class ProcessorError {
 public:
  enum class Kind { AlreadyFinalized, LockError };

  static ProcessorError already_finalized() { return ProcessorError(Kind::AlreadyFinalized, {}); }
  static ProcessorError lock_error(std::string m) { return ProcessorError(Kind::LockError, std::move(m)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string display() const;
  // AlreadyFinalized, or LockError("<message, quoted and escaped>").
  std::string debug() const;

  bool operator==(const ProcessorError&) const = default;

 private:
  ProcessorError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// What loading the configuration and the start-up flow fail with.
class InitError {
 public:
  enum class Kind { Api, Configuration, OboInitialization, Runtime, Serialization };

  static InitError api(backend::ApiError error);
  static InitError configuration(std::string m) { return InitError(Kind::Configuration, std::move(m)); }
  static InitError obo_initialization(std::string m) {
    return InitError(Kind::OboInitialization, std::move(m));
  }
  static InitError runtime(std::string m) { return InitError(Kind::Runtime, std::move(m)); }
  static InitError serialization(LibraryError json_error);

  Kind kind() const { return kind_; }
  // The message of Configuration, OboInitialization and Runtime.
  const std::string& message() const { return message_; }
  // The API error of Api.
  const std::optional<backend::ApiError>& api_error() const { return api_; }
  // The JSON error of Serialization.
  const LibraryError& json_error() const { return json_; }

  // Api prints the ApiError's debug form, Serialization the JSON error's message.
  std::string display() const;

  bool operator==(const InitError&) const = default;

 private:
  InitError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::optional<backend::ApiError> api_;
  LibraryError json_;
};

// The platform's own text of an I/O error: for an operating-system error its
// message followed by " (os error N)", else the error's message.
std::string io_error_text(std::error_code error);

// "IO error: " followed by io_error_text.
std::string format_io_error(std::error_code error);

}  // namespace dodidod::streaming_core
