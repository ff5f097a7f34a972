#pragma once
// How many cores this process may run on. A process pinned to a few cores
// (taskset, a container's cpuset) or held to a CPU quota (a container's CPU
// limit) gains nothing from more threads than that: they only take turns on
// the cores it has, and work handed over to them runs slower than on one.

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

// The cores a process may use: `affinity_count` (the CPUs of its affinity
// mask) bounded by the tightest quota among the `cpu.max` texts of its cgroup
// and the cgroups above it (nothing where a file is absent); at least one.
unsigned allowed_cpu_count(unsigned affinity_count, std::span<const std::optional<std::string>> cpu_max_texts);

// The directories under `mount` whose `cpu.max` limits a process, its own
// cgroup first and the mount's root last, from the text of its
// /proc/self/cgroup; none when that names no cgroup v2 under the mount.
std::vector<std::filesystem::path> cgroup_v2_dirs(std::string_view proc_self_cgroup,
                                                  const std::filesystem::path& mount);

// The same for this process: the calling thread's affinity mask as it is now
// (a thread inherits its creator's), bounded by the quotas of the cgroup
// v2 tree mounted at /sys/fs/cgroup, which are read once per process (a
// forked child stays in its parent's cgroup).
unsigned allowed_cpu_count();

}  // namespace dodidod::base_utils
