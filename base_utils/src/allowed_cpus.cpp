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

// The whole file: /proc/self/cgroup names a nested container's cgroup by a
// long path, and a file of /proc tells no size to read up to.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) text.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return text;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// A quota of `quota` per `period` in whole cores, rounded up, at least one.
unsigned quota_cores(std::uint64_t quota, std::uint64_t period) {
  const std::uint64_t cores = quota / period + (quota % period != 0);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(cores, 1, UINT_MAX));
}

// The line of /proc/self/cgroup ("<id>:<controllers>:<path>") whose
// controllers are `controllers` (v2: empty, with id 0) or, for a v1
// hierarchy, include `controller`; its controllers and path.
struct CgroupLine {
  std::string_view controllers;
  std::string_view path;
};

std::optional<CgroupLine> cgroup_line(std::string_view proc_self_cgroup, bool v2, std::string_view controller) {
  while (!proc_self_cgroup.empty()) {
    const std::size_t end = std::min(proc_self_cgroup.find('\n'), proc_self_cgroup.size());
    const std::string_view line = proc_self_cgroup.substr(0, end);
    proc_self_cgroup.remove_prefix(std::min(end + 1, proc_self_cgroup.size()));
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (v2) {
      if (id == "0" && controllers.empty()) return CgroupLine{controllers, path};
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      if (rest.substr(0, comma) == controller) return CgroupLine{controllers, path};
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
  }
  return std::nullopt;
}

// The directories of cgroup `path` (absolute within its hierarchy) and of
// every cgroup above it, under the hierarchy's `mount`, its own first.
std::vector<std::filesystem::path> dirs_up_from(std::string_view path, const std::filesystem::path& mount) {
  if (!path.starts_with('/')) return {};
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

// 0 until read; UINT_MAX where no quota is set. Read without a lock (two
// threads that read it at once find the same), so a child forked meanwhile
// never waits for a thread it does not have.
std::atomic<unsigned> g_quota{0};

}  // namespace

std::optional<unsigned> cpu_max_cores(std::string_view text) {
  text = trimmed(text);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = text.substr(0, space);
  const std::optional<std::uint64_t> period = number(text.substr(space + 1));
  if (!period || *period == 0) return std::nullopt;
  if (quota_text == "max") return std::nullopt;
  const std::optional<std::uint64_t> quota = number(quota_text);
  if (!quota) return std::nullopt;
  return quota_cores(*quota, *period);
}

std::optional<unsigned> cfs_quota_cores(std::string_view quota_text, std::string_view period_text) {
  // "-1" is no quota; the kernel takes no other negative one.
  const std::optional<std::uint64_t> quota = number(trimmed(quota_text));
  const std::optional<std::uint64_t> period = number(trimmed(period_text));
  if (!quota || !period || *period == 0) return std::nullopt;
  return quota_cores(*quota, *period);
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
  const std::optional<CgroupLine> line = cgroup_line(proc_self_cgroup, true, {});
  if (!line) return {};
  return dirs_up_from(line->path, mount);
}

std::vector<std::filesystem::path> cgroup_v1_cpu_dirs(std::string_view proc_self_cgroup,
                                                      const std::filesystem::path& cgroups) {
  const std::optional<CgroupLine> line = cgroup_line(proc_self_cgroup, false, "cpu");
  if (!line) return {};
  return dirs_up_from(line->path, cgroups / std::string(line->controllers));
}

std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root) {
  const std::optional<std::string> own = read_file(root / "proc/self/cgroup");
  if (!own) return std::nullopt;
  const std::filesystem::path cgroups = root / "sys/fs/cgroup";
  std::vector<std::optional<std::string>> cpu_max_texts;
  for (const auto& dir : cgroup_v2_dirs(*own, cgroups)) cpu_max_texts.push_back(read_file(dir / "cpu.max"));
  unsigned cores = allowed_cpu_count(UINT_MAX, cpu_max_texts);
  for (const auto& dir : cgroup_v1_cpu_dirs(*own, cgroups)) {
    const auto quota = read_file(dir / "cpu.cfs_quota_us");
    const auto period = quota ? read_file(dir / "cpu.cfs_period_us") : std::nullopt;
    if (const auto quota_limit = period ? cfs_quota_cores(*quota, *period) : std::nullopt)
      cores = std::min(cores, *quota_limit);
  }
  if (cores == UINT_MAX) return std::nullopt;
  return cores;
}

unsigned allowed_cpu_count() {
  unsigned quota = g_quota.load(std::memory_order_relaxed);
  if (quota == 0) {
    quota = cgroup_cpu_limit("/").value_or(UINT_MAX);
    g_quota.store(quota, std::memory_order_relaxed);
  }
  return std::max(std::min(affinity_count(), quota), 1u);
}

void reread_cgroup_cpu_limit(const std::filesystem::path& root) {
  g_quota.store(cgroup_cpu_limit(root).value_or(UINT_MAX), std::memory_order_relaxed);
}

}  // namespace dodidod::base_utils
