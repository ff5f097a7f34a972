#pragma once
// Where the workspace lives and what its directory tree holds.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ruva_workspace/workspace_error.hpp"

namespace dodidod::ruva_workspace {

struct DirectoryLayout {
  std::string base_dir;       // <root>/intersector
  std::string builds_dir;     // <base>/builds
  std::string current_link;   // <base>/current: named only, never created
  std::string workspace_dir;  // <base>/workspace

  bool operator==(const DirectoryLayout&) const = default;
};

enum class DeploymentMode { Standalone, Distributed };
std::string_view deployment_mode_name(DeploymentMode mode);

struct WorkspaceConfig {
  std::string base_dir;
  std::string builds_dir;
  std::string current_link;
  std::string workspace_dir;
  std::string staging_dir;  // <base>/staging: the local store and its manifest
  bool standalone = true;

  DeploymentMode mode() const { return standalone ? DeploymentMode::Standalone : DeploymentMode::Distributed; }
  DirectoryLayout layout() const { return {base_dir, builds_dir, current_link, workspace_dir}; }
};

// The layout under a root, logged as created (directory manager).
DirectoryLayout directory_layout(std::string_view root);
// Ensures base, builds and workspace directories (directory manager).
std::expected<void, WorkspaceError> prepare_layout(const DirectoryLayout& layout);

// Root: VYR_LOCAL_DATA_DIR (even empty), the configured root when not empty,
// /var/mvp/data when it exists, $HOME/.dodidod/data, ./.dodidod/data.
// Creates nothing and cannot fail.
WorkspaceConfig from_env(const std::optional<std::string>& configured_root);

// Creates each missing workspace directory; existing paths are left as they are.
std::expected<void, WorkspaceError> prepare_directories(const WorkspaceConfig& config);

// Creates a missing directory with its parents (0777 before the umask); a
// path that exists, of whatever type, is left untouched. True when created.
std::expected<bool, WorkspaceError> ensure_directory(const std::string& path);

}  // namespace dodidod::ruva_workspace
