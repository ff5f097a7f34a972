#include "base_utils/allowed_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <thread>

namespace dodidod::base_utils {
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // cpu.max is one short line; a longer file is not one.
  text.resize(256);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

unsigned affinity_count() {
  // A mask of the usual size first; a machine of more CPUs than it holds
  // makes the call fail with EINVAL, and a larger one is tried.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  for (int cpus = 2 * CPU_SETSIZE; errno == EINVAL && cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* large = CPU_ALLOC(cpus);
    if (large == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, large);
    const bool got = sched_getaffinity(0, size, large) == 0;
    const int count = got ? CPU_COUNT_S(size, large) : 0;
    CPU_FREE(large);
    if (got) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

unsigned cgroup_cpu_quota() {
  std::vector<std::optional<std::string>> texts;
  if (const auto own = read_small_file("/proc/self/cgroup")) {
    for (const auto& dir : cgroup_v2_dirs(*own, "/sys/fs/cgroup")) texts.push_back(read_small_file(dir / "cpu.max"));
  }
  return allowed_cpu_count(UINT_MAX, texts);
}

// 0 until read; UINT_MAX where no quota is set. Read without a lock (two
// threads that read it at once find the same), so a child forked meanwhile
// never waits for a thread it does not have.
std::atomic<unsigned> g_quota{0};

}  // namespace

std::optional<unsigned> cpu_max_cores(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = text.substr(0, space);
  const std::optional<std::uint64_t> period = number(text.substr(space + 1));
  if (!period || *period == 0) return std::nullopt;
  if (quota_text == "max") return std::nullopt;
  const std::optional<std::uint64_t> quota = number(quota_text);
  if (!quota) return std::nullopt;
  const std::uint64_t cores = *quota / *period + (*quota % *period != 0);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(cores, 1, UINT_MAX));
}

unsigned allowed_cpu_count(unsigned affinity_count, std::span<const std::optional<std::string>> cpu_max_texts) {
  unsigned cores = affinity_count;
  for (const auto& text : cpu_max_texts) {
    if (!text) continue;
    if (const auto quota = cpu_max_cores(*text)) cores = std::min(cores, *quota);
  }
  return std::max(cores, 1u);
}

std::vector<std::filesystem::path> cgroup_v2_dirs(std::string_view proc_self_cgroup,
                                                  const std::filesystem::path& mount) {
  // The v2 line is "0::<path>"; v1 hierarchies have lines of their own.
  std::string_view path;
  bool found = false;
  while (!proc_self_cgroup.empty() && !found) {
    const std::size_t end = std::min(proc_self_cgroup.find('\n'), proc_self_cgroup.size());
    const std::string_view line = proc_self_cgroup.substr(0, end);
    proc_self_cgroup.remove_prefix(std::min(end + 1, proc_self_cgroup.size()));
    if (line.starts_with("0::/")) {
      path = line.substr(3);
      found = true;
    }
  }
  if (!found) return {};
  std::vector<std::filesystem::path> dirs{mount};
  std::filesystem::path dir = mount;
  while (!path.empty()) {
    path.remove_prefix(1);  // the '/'
    const std::size_t end = std::min(path.find('/'), path.size());
    const std::string_view name = path.substr(0, end);
    path.remove_prefix(end);
    if (name.empty()) continue;
    // A cgroup outside this namespace's root shows as a path up out of it:
    // its files are not under the mount.
    if (name == "." || name == "..") return {};
    dir /= name;
    dirs.push_back(dir);
  }
  std::reverse(dirs.begin(), dirs.end());
  return dirs;
}

unsigned allowed_cpu_count() {
  unsigned quota = g_quota.load(std::memory_order_relaxed);
  if (quota == 0) {
    quota = cgroup_cpu_quota();
    g_quota.store(quota, std::memory_order_relaxed);
  }
  return std::max(std::min(affinity_count(), quota), 1u);
}

}  // namespace dodidod::base_utils
