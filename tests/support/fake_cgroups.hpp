#pragma once
// A root directory holding the files a process's cgroup CPU limits are read
// from (proc/self/cgroup, sys/fs/cgroup/...), written as a test gives them,
// removed at the end. Paths may be longer than PATH_MAX, as a nested
// container's are: every directory is made and removed from the one above.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dodidod::test_support {

class FakeCgroups {
 public:
  // Each file by its path under the root and its text; a path ending in '/'
  // is a directory alone.
  explicit FakeCgroups(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cgroups_test_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    for (const auto& [name, text] : files) {
      if (!write(name, text)) {
        remove();
        return;
      }
    }
  }
  ~FakeCgroups() { remove(); }
  FakeCgroups(const FakeCgroups&) = delete;
  FakeCgroups& operator=(const FakeCgroups&) = delete;

  // Empty when the tree could not be made.
  const std::filesystem::path& root() const { return root_; }

 private:
  bool write(std::string_view path, const std::string& text) const {
    int dir = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (;;) {
      if (dir < 0) return false;
      const std::size_t slash = path.find('/');
      if (slash == std::string_view::npos) break;
      const std::string name(path.substr(0, slash));
      path.remove_prefix(slash + 1);
      if (name.empty()) continue;
      (void)::mkdirat(dir, name.c_str(), 0755);
      const int below = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = below;
    }
    bool written = true;
    if (!path.empty()) {
      const int file = ::openat(dir, std::string(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      written = file >= 0 && ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (file >= 0) ::close(file);
    }
    ::close(dir);
    return written;
  }

  // Everything below `dir` (a descriptor it takes over); one descriptor per
  // level, so a deep tree needs names long enough to keep it shallow.
  static void remove_below(int dir) {
    DIR* stream = ::fdopendir(dir);
    if (stream == nullptr) {
      ::close(dir);
      return;
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat status;
      const bool is_dir = ::fstatat(dir, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
      entries.emplace_back(name, is_dir);
    }
    for (const auto& [name, is_dir] : entries) {
      if (is_dir) {
        const int below = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (below >= 0) remove_below(below);
      }
      (void)::unlinkat(dir, name.c_str(), is_dir ? AT_REMOVEDIR : 0);
    }
    ::closedir(stream);
  }

  void remove() {
    if (root_.empty()) return;
    const int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) remove_below(dir);
    (void)::rmdir(root_.c_str());
    root_.clear();
  }

  std::filesystem::path root_;
};

}  // namespace dodidod::test_support
