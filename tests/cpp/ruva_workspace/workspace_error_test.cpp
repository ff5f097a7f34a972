/*
 * Pins the display text of WorkspaceError for every kind: a fixed prefix per kind, a colon, then
 * the stored text. The io, two, concurrency and validation factories are checked next to the plain
 * kind-plus-message form, because they store or show their texts differently.
 */
#include "ruva_workspace/workspace_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace dodidod::ruva_workspace;
using K = WorkspaceError::Kind;

// An IoError from errno 2 appends the OS text and "(os error 2)", while code 0 with a message
// shows only the message. two() joins its texts with ": ". validation() and concurrency() show
// only their first text. An empty Processing message still keeps the space after the colon.
TEST(WorkspaceError, DisplayTexts) {
  const std::vector<std::pair<WorkspaceError, std::string>> cases = {
      {WorkspaceError::io(IoError::from_errno(2)), "IO error: No such file or directory (os error 2)"},
      {WorkspaceError::io({0, "failed to write whole buffer"}), "IO error: failed to write whole buffer"},
      {WorkspaceError::message(K::Json, "bad"), "JSON error: bad"},
      {WorkspaceError::message(K::InvalidDataFormat, "m"), "Invalid data format: m"},
      {WorkspaceError::message(K::InvalidInput, "RUVA file not found: /x/y"), "Invalid input: RUVA file not found: /x/y"},
      {WorkspaceError::message(K::DirectoryOperation, "m"), "Directory operation failed: m"},
      {WorkspaceError::message(K::BuildIntegrity, "m"), "Build integrity verification failed: m"},
      {WorkspaceError::message(K::BuildSwitch, "m"), "Build switch operation failed: m"},
      {WorkspaceError::two(K::RemoteStorage, "a", "b"), "Remote storage operation failed: a: b"},
      {WorkspaceError::two(K::WorkspaceOperation, "a", "b"), "Workspace operation failed: a: b"},
      {WorkspaceError::message(K::RetentionPolicy, "m"), "Retention policy execution failed: m"},
      {WorkspaceError::message(K::BuildStatus, "m"), "Build status operation failed: m"},
      {WorkspaceError::message(K::EnvironmentConfig, "m"), "Environment configuration error: m"},
      {WorkspaceError::concurrency("Failed to lock workspace: poisoned lock: another task failed inside",
                                   "register_and_push_ruva"),
       "Concurrency error: Failed to lock workspace: poisoned lock: another task failed inside"},
      {WorkspaceError::validation("m", "a", "b", "c"), "Validation failed: m"},
      {WorkspaceError::message(K::IndexLoading, "m"), "Index loading failed: m"},
      {WorkspaceError::message(K::InvalidConfiguration, "m"), "Invalid configuration: m"},
      {WorkspaceError::message(K::Processing, ""), "Processing error: "},
      {WorkspaceError::message(K::BuildPipeline, "m"), "Build pipeline error: m"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // The operation name given to concurrency() is not displayed, but it stays reachable as the
  // second stored text.
  auto c = WorkspaceError::concurrency("msg", "register_and_push_ruva");
  EXPECT_EQ(c.texts().at(1), "register_and_push_ruva");
}

}  // namespace
