// get_global_output_directory: where local data goes, resolved per call from
// the configuration, the environment and the file system, and created.

#include <filesystem>
#include <optional>
#include <system_error>

#include "base_utils/env.hpp"
#include "dodidod_wrap_lib/docstrings.hpp"
#include "entries.hpp"
#include "pyapi/convert.hpp"
#include "pyapi/errors.hpp"
#include "streaming_core/config/global_state.hpp"

namespace dodidod::dodidod_wrap {
namespace {

namespace fs = std::filesystem;
constexpr const char* kDataDirName = ".dodidod";

// A configured path that is empty counts as unset.
std::optional<fs::path> configured_path() {
  auto config = streaming_core::config::try_get_global_config();
  if (config && config->cqf.file_path && !config->cqf.file_path->empty()) return fs::path(*config->cqf.file_path);
  return std::nullopt;
}

// Walks up from the working directory and stops at the first directory with a .git entry;
// symlink_status makes even a dangling link count. Example: cwd /a/b/c with /a/.git gives
// /a/.dodidod.
std::optional<fs::path> repository_path() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return std::nullopt;
  for (;;) {
    if (fs::exists(fs::symlink_status(dir / ".git", ec))) return dir / kDataDirName;
    // Stops at the root, whose parent path is itself.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

// Order: configuration, VYR_LOCAL_DATA_DIR when non-empty, configuration again, repository, HOME,
// TMPDIR, /tmp. HOME and TMPDIR are used whenever they are not Unset; an empty value gives the
// relative path .dodidod.
fs::path resolve_output_directory() {
  if (auto path = configured_path()) return *path;
  if (auto data_dir = base_utils::env_lookup("VYR_LOCAL_DATA_DIR"); data_dir.is_set() && !data_dir.value.empty()) {
    return fs::path(data_dir.value);
  }
  // The configuration may have been installed meanwhile.
  if (auto path = configured_path()) return *path;
  if (auto path = repository_path()) return *path;
  if (auto home = base_utils::env_lookup("HOME"); home.state != base_utils::EnvState::Unset) {
    return fs::path(home.value) / kDataDirName;
  }
  if (auto tmp = base_utils::env_lookup("TMPDIR"); tmp.state != base_utils::EnvState::Unset) {
    return fs::path(tmp.value) / kDataDirName;
  }
  return fs::path("/tmp") / kDataDirName;
}

PyObject* get_global_output_directory(PyObject*, PyObject*) {
  return pyapi::boundary([] {
    fs::path path = resolve_output_directory();
    // Runs on every call, whether or not the directory already exists.
    streaming_core::config::create_configured_dir(path);
    // The path's native string is what the caller receives.
    return pyapi::to_py(path.native()).release();
  });
}

}  // namespace

PyMethodDef get_global_output_directory_def = {"get_global_output_directory", get_global_output_directory,
                                               METH_NOARGS,
                                               "get_global_output_directory()\n--\n\n" DODIDOD_DOC_get_global_output_directory};

}  // namespace dodidod::dodidod_wrap
