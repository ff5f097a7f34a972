/*
 * Builds workspace errors whose details are stored as a list of texts by position, plus an IoError
 * for the Io kind. display picks the prefix for each kind and reads texts by index, so each
 * factory's argument order decides which texts are shown.
 */
#include "ruva_workspace/workspace_error.hpp"

#include <fmt/format.h>

namespace dodidod::ruva_workspace {

WorkspaceError WorkspaceError::io(IoError error) {
  // An Io error has no texts; its details live only in io_.
  WorkspaceError e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

WorkspaceError WorkspaceError::message(Kind kind, std::string text) { return {kind, {std::move(text)}}; }

WorkspaceError WorkspaceError::two(Kind kind, std::string first, std::string second) {
  return {kind, {std::move(first), std::move(second)}};
}

WorkspaceError WorkspaceError::concurrency(std::string message, std::string operation) {
  // The operation goes to index 1, which display never shows for Concurrency.
  return {Kind::Concurrency, {std::move(message), std::move(operation)}};
}

WorkspaceError WorkspaceError::validation(std::string message, std::string a, std::string b, std::string c) {
  // Only the message at index 0 appears in display; a, b and c are stored but not shown.
  return {Kind::Validation, {std::move(message), std::move(a), std::move(b), std::move(c)}};
}

namespace {
// Being static, this gives at() a reference that stays valid after it returns.
const std::string g_empty;
}  // namespace

std::string WorkspaceError::display() const {
  auto at = [&](std::size_t i) -> const std::string& {
    const std::string& empty = g_empty;
    // A missing index gives "", so RemoteStorage built from one text shows "Remote storage
    // operation failed: x: ".
    return i < texts_.size() ? texts_[i] : empty;
  };
  switch (kind_) {
    case Kind::Io: return "IO error: " + io_.display();
    case Kind::Json: return "JSON error: " + at(0);
    case Kind::InvalidDataFormat: return "Invalid data format: " + at(0);
    case Kind::InvalidInput: return "Invalid input: " + at(0);
    case Kind::DirectoryOperation: return "Directory operation failed: " + at(0);
    case Kind::BuildIntegrity: return "Build integrity verification failed: " + at(0);
    case Kind::BuildSwitch: return "Build switch operation failed: " + at(0);
    case Kind::RemoteStorage: return fmt::format("Remote storage operation failed: {}: {}", at(0), at(1));
    case Kind::WorkspaceOperation: return fmt::format("Workspace operation failed: {}: {}", at(0), at(1));
    case Kind::RetentionPolicy: return "Retention policy execution failed: " + at(0);
    case Kind::BuildStatus: return "Build status operation failed: " + at(0);
    case Kind::EnvironmentConfig: return "Environment configuration error: " + at(0);
    case Kind::Concurrency: return "Concurrency error: " + at(0);
    case Kind::Validation: return "Validation failed: " + at(0);
    case Kind::IndexLoading: return "Index loading failed: " + at(0);
    case Kind::InvalidConfiguration: return "Invalid configuration: " + at(0);
    case Kind::Processing: return "Processing error: " + at(0);
    case Kind::BuildPipeline: return "Build pipeline error: " + at(0);
  }
  // A kind value outside the listed enumerators falls back to the first text alone.
  return at(0);
}

}  // namespace dodidod::ruva_workspace
