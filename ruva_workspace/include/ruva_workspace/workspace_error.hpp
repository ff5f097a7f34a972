#pragma once
// The one error type of the RUVA workspace.

#include <string>
#include <string_view>
#include <vector>

#include "roaring_index/file_io.hpp"

namespace dodidod::ruva_workspace {

using roaring_index::IoError;

class WorkspaceError {
 public:
  enum class Kind {
    Io,
    Json,
    InvalidDataFormat,
    InvalidInput,
    DirectoryOperation,
    BuildIntegrity,
    BuildSwitch,
    RemoteStorage,
    WorkspaceOperation,
    RetentionPolicy,
    BuildStatus,
    EnvironmentConfig,
    Concurrency,
    Validation,
    IndexLoading,
    InvalidConfiguration,
    Processing,
    BuildPipeline,
  };

  static WorkspaceError io(IoError error);
  // Every variant whose data is one message text (Json holds the JSON
  // error's text).
  static WorkspaceError message(Kind kind, std::string text);
  // RemoteStorage and WorkspaceOperation.
  static WorkspaceError two(Kind kind, std::string first, std::string second);
  static WorkspaceError concurrency(std::string message, std::string operation);
  static WorkspaceError validation(std::string message, std::string a, std::string b, std::string c);

  Kind kind() const { return kind_; }
  // The texts the variant holds, in order (Io: none; see io_error()).
  const std::vector<std::string>& texts() const { return texts_; }
  const IoError& io_error() const { return io_; }
  std::string display() const;

 private:
  WorkspaceError(Kind kind, std::vector<std::string> texts) : kind_(kind), texts_(std::move(texts)) {}
  Kind kind_;
  std::vector<std::string> texts_;
  IoError io_;
};

}  // namespace dodidod::ruva_workspace
