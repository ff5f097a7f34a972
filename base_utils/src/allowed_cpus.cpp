#include "base_utils/allowed_cpus.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <iterator>
#include <thread>

#include "base_utils/file_descriptor.hpp"

namespace dodidod::base_utils {
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole file: /proc/self/cgroup names a nested container's cgroup by a
// long path, and a file of /proc tells no size to read up to. `name` is
// looked up from `dir`, so a file deep in a cgroup tree is read whatever the
// length of its whole path.
std::optional<std::string> read_file_at(int dir, const char* name) {
  const FileDescriptor file(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// A directory to look things up from, opened as a place only (no read
// access is needed for that, and none is asked).
FileDescriptor open_dir_at(int dir, const char* name) {
  return FileDescriptor(::openat(dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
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

// The place of cgroup `path` (absolute within its hierarchy) under the
// hierarchy's `mount`.
std::optional<CgroupPlace> place_of(std::string_view path, const std::filesystem::path& mount) {
  if (!path.starts_with('/')) return std::nullopt;
  CgroupPlace place{mount, {}, path.size() == kShownCgroupPathMost};
  while (!path.empty()) {
    path.remove_prefix(1);  // the '/'
    const std::size_t end = std::min(path.find('/'), path.size());
    const std::string_view name = path.substr(0, end);
    path.remove_prefix(end);
    if (name.empty()) continue;
    // A cgroup outside this namespace's root shows as a path up out of it:
    // its files are not under the mount.
    if (name == "." || name == "..") return std::nullopt;
    place.names.emplace_back(name);
  }
  if (place.names.empty()) place.cut = false;
  return place;
}

using LimitAt = std::optional<unsigned> (*)(int dir);

std::optional<unsigned> cpu_max_at(int dir) {
  const std::optional<std::string> text = read_file_at(dir, "cpu.max");
  return text ? cpu_max_cores(*text) : std::nullopt;
}

std::optional<unsigned> cfs_quota_at(int dir) {
  const std::optional<std::string> quota = read_file_at(dir, "cpu.cfs_quota_us");
  const std::optional<std::string> period = quota ? read_file_at(dir, "cpu.cfs_period_us") : std::nullopt;
  return period ? cfs_quota_cores(*quota, *period) : std::nullopt;
}

void tighten(unsigned& cores, std::optional<unsigned> limit) {
  if (limit) cores = std::min(cores, *limit);
}

bool lists_process(int dir, std::uint64_t pid) {
  for (const char* name : {"cgroup.procs", "tasks"}) {
    const std::optional<std::string> text = read_file_at(dir, name);
    if (!text) continue;
    for (std::string_view rest = *text; !rest.empty();) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      if (number(rest.substr(0, end)) == pid) return true;
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  return false;
}

// The directories right below `dir` whose names begin with `prefix`, in
// the order of their names.
std::vector<std::string> subdirs(int dir, std::string_view prefix) {
  FileDescriptor listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() < 0) return {};
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return {};
  listing.release();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !name.starts_with(prefix)) continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status;
      is_dir = ::fstatat(::dirfd(stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    }
    if (is_dir) names.emplace_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

// Directories a search for the process's own cgroup looks at, at most: a
// group's subtree is normally small, and a large one must not hold up the
// process's start.
constexpr std::size_t kMostSearched = 4096;

// The tightest limit from the process's own cgroup up to, not including,
// `base`, where the shown path, cut, ended in `partial` below `base`: the
// own cgroup is the first (depth first, by name) that lists the process.
// Nothing where none does within the search's bound. One directory is held
// open at a time, whatever the depth.
std::optional<unsigned> own_group_below(const FileDescriptor& base, std::string_view partial, LimitAt limit_at) {
  const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
  struct Level {
    std::vector<std::string> children;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  levels.push_back({subdirs(base.get(), partial)});
  FileDescriptor here = open_dir_at(base.get(), ".");
  std::size_t searched = 0;
  while (here.get() >= 0 && !levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.children.size() || searched == kMostSearched) {
      levels.pop_back();
      if (!levels.empty()) here = open_dir_at(here.get(), "..");
      continue;
    }
    FileDescriptor child = open_dir_at(here.get(), level.children[level.next++].c_str());
    if (child.get() < 0) continue;
    ++searched;
    here = std::move(child);
    if (lists_process(here.get(), pid)) {
      unsigned cores = UINT_MAX;
      for (std::size_t depth = levels.size(); depth > 0 && here.get() >= 0; --depth) {
        tighten(cores, limit_at(here.get()));
        here = open_dir_at(here.get(), "..");
      }
      if (cores == UINT_MAX) return std::nullopt;
      return cores;
    }
    levels.push_back({subdirs(here.get(), {})});
  }
  return std::nullopt;
}

// The tightest limit on the way from the mount down to the cgroup, each
// directory opened from the one above it.
std::optional<unsigned> tightest_limit(const CgroupPlace& place, LimitAt limit_at) {
  FileDescriptor dir = open_dir_at(AT_FDCWD, place.mount.c_str());
  if (dir.get() < 0) return std::nullopt;
  unsigned cores = UINT_MAX;
  tighten(cores, limit_at(dir.get()));
  const std::size_t shown_whole = place.names.size() - (place.cut ? 1 : 0);
  for (std::size_t i = 0; i < shown_whole && dir.get() >= 0; ++i) {
    dir = open_dir_at(dir.get(), place.names[i].c_str());
    if (dir.get() >= 0) tighten(cores, limit_at(dir.get()));
  }
  if (place.cut && dir.get() >= 0) tighten(cores, own_group_below(dir, place.names.back(), limit_at));
  if (cores == UINT_MAX) return std::nullopt;
  return cores;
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

std::optional<CgroupPlace> cgroup_v2_place(std::string_view proc_self_cgroup, const std::filesystem::path& mount) {
  // The v2 line is "0::<path>"; v1 hierarchies have lines of their own.
  const std::optional<CgroupLine> line = cgroup_line(proc_self_cgroup, true, {});
  if (!line) return std::nullopt;
  return place_of(line->path, mount);
}

std::optional<CgroupPlace> cgroup_v1_cpu_place(std::string_view proc_self_cgroup,
                                               const std::filesystem::path& cgroups) {
  const std::optional<CgroupLine> line = cgroup_line(proc_self_cgroup, false, "cpu");
  if (!line) return std::nullopt;
  return place_of(line->path, cgroups / std::string(line->controllers));
}

std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root) {
  const std::optional<std::string> own = read_file_at(AT_FDCWD, (root / "proc/self/cgroup").c_str());
  if (!own) return std::nullopt;
  const std::filesystem::path cgroups = root / "sys/fs/cgroup";
  unsigned cores = UINT_MAX;
  if (const auto place = cgroup_v2_place(*own, cgroups)) tighten(cores, tightest_limit(*place, cpu_max_at));
  if (const auto place = cgroup_v1_cpu_place(*own, cgroups)) tighten(cores, tightest_limit(*place, cfs_quota_at));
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
