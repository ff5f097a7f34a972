#pragma once
// A root directory holding the files a process's cgroup CPU limits are read
// from (proc/self/cgroup, sys/fs/cgroup/...), written as a test gives them,
// removed at the end.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace dodidod::test_support {

class FakeCgroups {
 public:
  // Each file by its path under the root and its text.
  explicit FakeCgroups(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cgroups_test_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    for (const auto& [name, text] : files) {
      const std::filesystem::path path = root_ / name;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << text;
    }
  }
  ~FakeCgroups() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  FakeCgroups(const FakeCgroups&) = delete;
  FakeCgroups& operator=(const FakeCgroups&) = delete;

  // Empty when the directory could not be made.
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace dodidod::test_support
