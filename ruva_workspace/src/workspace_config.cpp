/*
 * Works out the workspace paths and deployment mode from the environment and creates the
 * directories the workspace needs. from_env picks a root, expands it through directory_layout and
 * adds the staging directory, and prepare_directories then creates that layout and the staging
 * directory.
 */
#include "ruva_workspace/workspace_config.hpp"

#include <algorithm>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/env.hpp"
#include "base_utils/log.hpp"
#include "roaring_index/file_io.hpp"

DODIDOD_LOG_MODULE("ruva_workspace::workspace")

namespace dodidod::ruva_workspace {

namespace {
constexpr std::string_view kTarget = "dodidod::ruva_workspace::workspace";
using base_utils::debug_str;
using roaring_index::join_path;

// Checks sources in this order: VYR_LOCAL_DATA_DIR, a non-empty configured root, /var/mvp/data if
// it exists, $HOME/.dodidod/data, then ./.dodidod/data. For example, with no env var and
// configured_root "", the configured root is skipped.
std::string choose_root(const std::optional<std::string>& configured_root) {
  if (auto dir = base_utils::env_var("VYR_LOCAL_DATA_DIR")) return *dir;
  if (configured_root && !configured_root->empty()) return *configured_root;
  if (roaring_index::path_exists("/var/mvp/data")) return "/var/mvp/data";
  if (auto home = base_utils::env_var("HOME")) return join_path(join_path(*home, ".dodidod"), "data");
  return join_path(join_path(".", ".dodidod"), "data");
}

DeploymentMode mode_from_env() {
  auto value = base_utils::env_var("VYR_DEPLOYMENT_MODE");
  // An unset variable means Standalone, and so does any value other than "distributed" in any
  // letter case, such as "dist".
  if (!value) return DeploymentMode::Standalone;
  // ASCII lowering decides this comparison exactly as full Unicode lowering
  // would: no non-ASCII letter lowers to the letters of "distributed" alone.
  std::string lowered = *value;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return lowered == "distributed" ? DeploymentMode::Distributed : DeploymentMode::Standalone;
}

}  // namespace

std::string_view deployment_mode_name(DeploymentMode mode) {
  return mode == DeploymentMode::Distributed ? "distributed" : "standalone";
}

WorkspaceConfig from_env(const std::optional<std::string>& configured_root) {
  const DirectoryLayout layout = directory_layout(choose_root(configured_root));
  WorkspaceConfig config;
  config.base_dir = layout.base_dir;
  config.builds_dir = layout.builds_dir;
  config.current_link = layout.current_link;
  config.workspace_dir = layout.workspace_dir;
  // Staging is always base_dir/staging and is not taken from the layout.
  config.staging_dir = join_path(config.base_dir, "staging");
  config.standalone = mode_from_env() == DeploymentMode::Standalone;
  DLOG_DEBUG(kTarget, "Workspace config from env: base_dir={}, staging_dir={}, standalone={}",
             debug_str(config.base_dir), debug_str(config.staging_dir), config.standalone);
  return config;
}

std::expected<void, WorkspaceError> prepare_directories(const WorkspaceConfig& config) {
  if (auto r = prepare_layout(config.layout()); !r) return r;
  DLOG_DEBUG(kTarget, "Initializing workspace directories");
  auto created = ensure_directory(config.staging_dir);
  if (!created) return std::unexpected(created.error());
  // Logs at info level only when ensure_directory reports that it created the directory rather
  // than finding it already there.
  if (*created) DLOG_INFO(kTarget, "Created staging directory: {}", debug_str(config.staging_dir));
  DLOG_DEBUG(kTarget, "Workspace initialization complete");
  return {};
}

}  // namespace dodidod::ruva_workspace
