/*
 * Derives the workspace directory layout from a root and creates its directories on disk.
 * directory_layout only joins paths and logs the result; prepare_layout then runs ensure_directory
 * over base, builds and workspace in that order, logging only those it actually created. The
 * current link is named in the layout but never created here. The first creation failure stops the
 * walk and is returned as an Io error.
 */
#include "base_utils/debug_fmt.hpp"
#include "base_utils/log.hpp"
#include "roaring_index/file_io.hpp"
#include "ruva_workspace/workspace_config.hpp"

DODIDOD_LOG_MODULE("ruva_workspace::directory_manager")

namespace dodidod::ruva_workspace {

namespace {
constexpr std::string_view kTarget = "dodidod::ruva_workspace::directory_manager";
using base_utils::debug_str;
using roaring_index::join_path;
}  // namespace

std::expected<bool, WorkspaceError> ensure_directory(const std::string& path) {
  // Any existing path counts as present and returns false without a look at its type, so a regular
  // file of that name is left in place; only a missing path is created, with its parents.
  if (roaring_index::path_exists(path)) return false;
  if (auto r = roaring_index::create_dir_all(path); !r) return std::unexpected(WorkspaceError::io(r.error()));
  return true;
}

DirectoryLayout directory_layout(std::string_view root) {
  DirectoryLayout layout;
  layout.base_dir = join_path(root, "intersector");
  layout.builds_dir = join_path(layout.base_dir, "builds");
  layout.current_link = join_path(layout.base_dir, "current");
  layout.workspace_dir = join_path(layout.base_dir, "workspace");
  DLOG_DEBUG(kTarget, "Configuration created: base_dir={}, builds_dir={}, current_link={}, workspace_dir={}",
             debug_str(layout.base_dir), debug_str(layout.builds_dir), debug_str(layout.current_link),
             debug_str(layout.workspace_dir));
  return layout;
}

std::expected<void, WorkspaceError> prepare_layout(const DirectoryLayout& layout) {
  DLOG_DEBUG(kTarget, "Initializing directory structure");
  // Base comes first, so by the time builds and workspace are made their parent exists and only
  // they are reported as created.
  const std::pair<const std::string*, std::string_view> steps[] = {
      {&layout.base_dir, "Created base directory: {}"},
      {&layout.builds_dir, "Created builds directory: {}"},
      {&layout.workspace_dir, "Created workspace directory: {}"},
  };
  for (const auto& [path, text] : steps) {
    auto created = ensure_directory(*path);
    if (!created) return std::unexpected(created.error());
    // The message text is a runtime string_view rather than a literal, hence fmt::runtime.
    if (*created) DLOG_INFO(kTarget, fmt::runtime(text), debug_str(*path));
  }
  // The three existence checks run only when debug logging is on for this target, so they cost
  // nothing otherwise.
  if (base_utils::log::enabled(base_utils::log::Level::Debug, kTarget)) {
    DLOG_DEBUG(kTarget, "Directory initialization complete: base_dir={}, builds_dir={}, workspace_dir={}",
               roaring_index::path_exists(layout.base_dir), roaring_index::path_exists(layout.builds_dir),
               roaring_index::path_exists(layout.workspace_dir));
  }
  return {};
}

}  // namespace dodidod::ruva_workspace
