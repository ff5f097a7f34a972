#pragma once
// The process's one RUVA workspace: built once (by the start-up flow, or
// lazily from the environment on first use) and never replaced; every push
// goes through its lock.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ruva_workspace/ruva_store.hpp"
#include "ruva_workspace/workspace_config.hpp"
#include "ruva_workspace/workspace_error.hpp"

namespace dodidod::ruva_workspace {

struct Workspace {
  WorkspaceConfig config;
  DirectoryLayout directories;
  std::unique_ptr<RuvaStore> store;
};

// "Failed to initialize RUVA workspace: {}" with the WorkspaceError's text.
struct WorkspaceInitError {
  std::string cause;
  std::string display() const { return "Failed to initialize RUVA workspace: " + cause; }
};

// A failed push (WorkspaceError), or a failed lazy initialisation, which
// callers must not take for a failed push.
using RegisterError = std::variant<WorkspaceError, WorkspaceInitError>;
std::string display(const RegisterError& error);

std::expected<Workspace, WorkspaceError> initialize_workspace(const WorkspaceConfig& config);
std::expected<Workspace, WorkspaceError> init_workspace(const std::optional<std::string>& configured_root);
std::expected<Workspace, WorkspaceError> ensure_workspace();

// Fills the process-wide workspace unless it is filled already (then the
// root is ignored). A failure leaves it empty for the next caller to retry.
std::expected<void, WorkspaceInitError> init_workspace_once(std::optional<std::string> configured_root);

// Stages the file in the workspace under its lock, initialising the
// workspace from the environment first when nothing has; from its writer's
// image of it when one is given.
std::expected<void, RegisterError> register_and_push_ruva(std::string_view path,
                                                          const roaring_index::WrittenImage* image = nullptr);

// Test hooks: empty the cell (no other thread may use it), break the lock,
// read the filled workspace's configuration.
void reset_global_workspace_for_test();
void poison_global_workspace_for_test();
std::optional<WorkspaceConfig> global_workspace_config_for_test();

}  // namespace dodidod::ruva_workspace
