#pragma once
// How many cores this process may run on. A process pinned to a few cores
// (taskset, a container's cpuset) or held to a CPU quota (a container's CPU
// limit) gains nothing from more threads than that: they only take turns on
// the cores it has, and work handed over to them runs slower than on one.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dodidod::base_utils {

// The cores one cgroup v2 `cpu.max` text ("<quota> <period>", or "max
// <period>") allows, rounded up, at least one; nothing when it sets no limit
// or is not such a text.
std::optional<unsigned> cpu_max_cores(std::string_view text);

// The same for a cgroup v1 CFS quota: the texts of `cpu.cfs_quota_us` ("-1"
// when there is none) and `cpu.cfs_period_us`.
std::optional<unsigned> cfs_quota_cores(std::string_view quota, std::string_view period);

// The cores a process may use: `affinity_count` (the CPUs of its affinity
// mask) bounded by the tightest quota among the `cpu.max` texts of its cgroup
// and the cgroups above it (nothing where a file is absent); at least one.
unsigned allowed_cpu_count(unsigned affinity_count, std::span<const std::optional<std::string>> cpu_max_texts);

// The kernel shows at most this many bytes of a cgroup's path in
// /proc/self/cgroup: a path of this length may have been cut.
inline constexpr std::size_t kShownCgroupPathMost = 4095;

// Where a process's cgroup lies in one hierarchy: the hierarchy's mount and
// the names of the directories from it down to the cgroup. When the path
// shown may have been cut, its last name may be only the start of one, and
// the cgroup lies somewhere below the names before it.
struct CgroupPlace {
  std::filesystem::path mount;
  std::vector<std::string> names;
  bool cut = false;
  bool operator==(const CgroupPlace&) const = default;
};

// The cgroup v2 place of a process under `mount`, from the text of its
// /proc/self/cgroup; nothing when that names no cgroup v2 under the mount.
std::optional<CgroupPlace> cgroup_v2_place(std::string_view proc_self_cgroup, const std::filesystem::path& mount);

// The same for the cgroup v1 hierarchy of the `cpu` controller, mounted at
// `cgroups`/<its controllers> ("cpu", "cpu,cpuacct"), whose CFS quota limits
// a process; nothing when no line names that controller.
std::optional<CgroupPlace> cgroup_v1_cpu_place(std::string_view proc_self_cgroup,
                                               const std::filesystem::path& cgroups);

// The cores the CPU limits of the cgroups a process is in allow, the
// tightest from its own up to the root of each hierarchy: cgroup v2
// `cpu.max`, and on a host whose CPU controller is cgroup v1 (a hybrid host)
// the CFS quota. Read from `root`/proc/self/cgroup and the trees under
// `root`/sys/fs/cgroup, whatever the length of their paths; where the path
// shown was cut, the process's cgroup is the one below the names shown whose
// `cgroup.procs` or `tasks` lists this process (a bounded search). Nothing
// where no limit is set.
std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root);

// The same for this process: the calling thread's affinity mask as it is now
// (a thread inherits its creator's), bounded by its cgroups' CPU limits,
// which are read once per process (a forked child stays in its parent's
// cgroup).
unsigned allowed_cpu_count();

// Reads this process's cgroup CPU limits again, from the files under `root`
// instead of "/": tests give a tree of their own.
void reread_cgroup_cpu_limit(const std::filesystem::path& root);

}  // namespace dodidod::base_utils
