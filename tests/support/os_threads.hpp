#pragma once
// How many threads the process runs now, as the kernel counts them.

#include <dirent.h>

#include <cstddef>

namespace dodidod::test_support {

inline std::size_t threads_now() {
  std::size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

}  // namespace dodidod::test_support
