/*
 * Tests how the number of CPUs the process may use is worked out. Parsers turn a cgroup v2 cpu.max
 * text, or a v1 quota and period pair, into whole cores rounded up. Parsers of /proc/self/cgroup
 * text give the directories from the process's own group up to the mount. cgroup_cpu_limit walks a
 * FakeCgroups tree under a root and keeps the tightest limit it finds. allowed_cpu_count takes the
 * smaller of the affinity count and those limits, and the no-argument form follows
 * reread_cgroup_cpu_limit and the calling thread's mask. Paths as long as the kernel cuts are
 * traced through the groups' pid lists.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base_utils/allowed_cpus.hpp"
#include "fake_cgroups.hpp"
#include "held_to_cpus.hpp"

namespace dodidod::base_utils {
namespace {

// A limit is quota over period, rounded up to whole cores and never below one: "150000 100000"
// gives 1.5, so 2; "100001 100000" gives just over 1, so 2; "0 100000" gives 1. The largest 64-bit
// quota over 1 is clamped to UINT_MAX. Anything else is nullopt: "max", a missing or zero period,
// a sign, a fraction, a trailing field or a number past 64 bits.
TEST(AllowedCpus, CoresOfACpuMaxText) {
  const struct {
    const char* text;
    std::optional<unsigned> cores;
  } cases[] = {
      {"max 100000", std::nullopt},
      {"max 100000\n", std::nullopt},
      {"150000 100000", 2u},
      {"150000 100000\n", 2u},
      {"50000 100000", 1u},
      {"100000 100000", 1u},
      {"100001 100000", 2u},
      {"800000 100000\n", 8u},
      {"1000 100000", 1u},  // the smallest quota the kernel takes still leaves one core
      {"0 100000", 1u},
      {"18446744073709551615 1", UINT_MAX},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"garbage", std::nullopt},
      {"max", std::nullopt},
      {"150000", std::nullopt},
      {"150000 0", std::nullopt},
      {"150000 max", std::nullopt},
      {"-50000 100000", std::nullopt},
      {"1.5 1", std::nullopt},
      {"150000 100000 2", std::nullopt},
      {"150000x 100000", std::nullopt},
      {"18446744073709551616 1", std::nullopt},  // past 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // SCOPED_TRACE names the text in a failure, so one failing row out of many can be picked out.
    EXPECT_EQ(cpu_max_cores(c.text), c.cores);
  }
}

// The count is the smallest of the affinity count and each parsed limit. A nullopt entry (no file)
// and an unparsable text are skipped, and the result is at least one. Worked example, "a parent's
// quota tighter": 400000/100000 gives 4 and 150000/100000 gives 2, so min(8, 4, 2) = 2. With an
// empty mask and no texts, the result is still 1.
TEST(AllowedCpus, TheMaskBoundedByTheTightestQuotaOnThePath) {
  using Texts = std::vector<std::optional<std::string>>;
  const struct {
    const char* name;
    unsigned affinity;
    Texts texts;  // the process's own cgroup first
    unsigned cores;
  } cases[] = {
      {"no cgroup v2", 8, {}, 8},
      {"no file anywhere", 8, {std::nullopt, std::nullopt}, 8},
      {"no limit", 8, {"max 100000\n"}, 8},
      {"a quota of one and a half cores", 8, {"150000 100000\n"}, 2},
      {"half a core", 8, {"50000 100000\n"}, 1},
      {"one CPU in the mask", 1, {"max 100000\n"}, 1},
      {"the mask tighter than the quota", 2, {"800000 100000\n"}, 2},
      {"a parent's quota tighter", 8, {"400000 100000\n", std::nullopt, "150000 100000\n", std::nullopt}, 2},
      {"the own quota tighter", 8, {"150000 100000\n", "400000 100000\n", std::nullopt}, 2},
      {"garbage ignored", 8, {"garbage", "300000 100000\n"}, 3},
      {"only garbage", 4, {"garbage"}, 4},
      {"an empty mask still runs", 0, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allowed_cpu_count(c.affinity, c.texts), c.cores);
  }
}

// The directories of a place, its own cgroup first and the mount last.
std::vector<std::filesystem::path> dirs_of(const std::optional<CgroupPlace>& place) {
  // No place, as when the text holds no usable line, gives no directories, so the tables can
  // expect an empty list.
  if (!place) return {};
  std::vector<std::filesystem::path> dirs{place->mount};
  // Each name extends the previous directory. For mount "/cg" and names user.slice and
  // session-2.scope, this builds "/cg", then "/cg/user.slice", then
  // "/cg/user.slice/session-2.scope".
  for (const std::string& name : place->names) dirs.push_back(dirs.back() / name);
  // Reversed so the own cgroup comes first and the mount last, in the order the expected tables
  // list them.
  std::reverse(dirs.begin(), dirs.end());
  return dirs;
}

// Only the "0::" line of a v2 hierarchy counts, and its path must be absolute. Empty names, as in
// "/a//b/", are dropped. A path holding "." or ".." names gives no place, since it could lead
// outside the mount.
TEST(AllowedCpus, TheCgroupDirectoriesFromOwnUpToTheMountsRoot) {
  using Dirs = std::vector<std::filesystem::path>;
  const struct {
    const char* text;
    Dirs dirs;
  } cases[] = {
      {"0::/\n", {"/cg"}},
      {"0::/user.slice/session-2.scope\n", {"/cg/user.slice/session-2.scope", "/cg/user.slice", "/cg"}},
      {"0::/a//b/\n", {"/cg/a/b", "/cg/a", "/cg"}},
      {"0::/a/b", {"/cg/a/b", "/cg/a", "/cg"}},  // no line end
      // cgroup v1 hierarchies beside the v2 one (a hybrid set-up)
      {"12:cpu,cpuacct:/x\n1:name=systemd:/y\n0::/z\n", {"/cg/z", "/cg"}},
      {"12:cpu,cpuacct:/x\n1:name=systemd:/y\n", {}},  // v1 only
      {"", {}},
      {"0::\n", {}},
      {"0::relative\n", {}},
      {"10::/not/v2\n", {}},
      // outside this cgroup namespace's root: not under the mount
      {"0::/../../other\n", {}},
      {"0::/a/./b\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dirs_of(cgroup_v2_place(c.text, "/cg")), c.dirs);
  }
}

// The v1 pair is read as two separate texts. A quota of -1 means no limit, and the result is
// rounded up as for cpu.max: 250000 over 50000 gives exactly 5. A period of 0 or an empty text
// gives nullopt, as does a quota below -1.
TEST(AllowedCpus, CoresOfACfsQuota) {
  const struct {
    const char* quota;
    const char* period;
    std::optional<unsigned> cores;
  } cases[] = {
      {"-1\n", "100000\n", std::nullopt},  // no quota
      {"-1", "100000", std::nullopt},
      {"100000\n", "100000\n", 1u},
      {"150000\n", "100000\n", 2u},
      {"50000", "100000", 1u},
      {"1000", "100000", 1u},
      {"800000\n", "100000\n", 8u},
      {"250000", "50000", 5u},
      {"18446744073709551615", "1", UINT_MAX},
      {"-2", "100000", std::nullopt},
      {"", "100000", std::nullopt},
      {"150000", "", std::nullopt},
      {"150000", "0", std::nullopt},
      {"garbage", "100000", std::nullopt},
      {"150000 100000", "100000", std::nullopt},
      {"1.5", "1", std::nullopt},
      {"18446744073709551616", "1", std::nullopt},  // past 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.quota << " / " << c.period);
    EXPECT_EQ(cfs_quota_cores(c.quota, c.period), c.cores);
  }
}

// Only a v1 line whose controller list names cpu exactly counts, such as "cpu", "cpu,cpuacct" or
// "cpuacct,cpu". The controller list becomes the directory under the mount. "name=cpu" does not
// match, and a text with only a v2 line gives nothing.
TEST(AllowedCpus, TheCgroupV1CpuDirectoriesFromOwnUpToTheHierarchysRoot) {
  using Dirs = std::vector<std::filesystem::path>;
  const struct {
    const char* text;
    Dirs dirs;
  } cases[] = {
      {"1:cpu:/\n", {"/cg/cpu"}},
      {"4:cpu,cpuacct:/user.slice/a.scope\n", {"/cg/cpu,cpuacct/user.slice/a.scope", "/cg/cpu,cpuacct/user.slice", "/cg/cpu,cpuacct"}},
      {"4:cpuacct,cpu:/x", {"/cg/cpuacct,cpu/x", "/cg/cpuacct,cpu"}},
      // the cpu line among the others of a hybrid host, the v2 line last
      {"9:name=systemd:/s\n3:cpuset:/c\n2:cpuacct:/a\n1:cpu:/docker/abc\n0::/\n",
       {"/cg/cpu/docker/abc", "/cg/cpu/docker", "/cg/cpu"}},
      {"3:cpuset:/c\n2:cpuacct:/a\n0::/z\n", {}},  // no cpu controller in v1
      {"5:name=cpu:/x\n", {}},
      {"0::/z\n", {}},
      {"", {}},
      {"1:cpu:\n", {}},
      {"1:cpu:relative\n", {}},
      {"1:cpu:/../../other\n", {}},  // outside this cgroup namespace's root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dirs_of(cgroup_v1_cpu_place(c.text, "/cg")), c.dirs);
  }
}

// A nested container's cgroup: a path of `depth` names, well past the 256
// bytes of a short read.
std::string nested_path(int depth) {
  std::string path;
  // Each level adds "/container-" and its index, so 30 levels come to well over 300 bytes, as the
  // next test asserts.
  for (int i = 0; i < depth; ++i) path += "/container-" + std::to_string(i);
  return path;
}

TEST(AllowedCpus, TheTightestLimitOfTheCgroupFilesUnderARoot) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  // The long paths check that neither the /proc text nor a deep limit file is lost to a short read
  // of a fixed size.
  const std::string deep = nested_path(30);
  ASSERT_GT(deep.size(), 300u);
  // v1 hierarchies of a hybrid host, then the v2 line.
  const std::string hybrid = "8:memory:" + deep + "\n7:pids:" + deep + "\n4:cpu,cpuacct:/a/b\n0::/a/b\n";
  // The asserts keep the premise true: the v1 cpu line starts past byte 256, after two long lines
  // of other controllers, so a 256-byte read would miss it.
  ASSERT_GT(hybrid.find("4:cpu"), 256u);
  const struct {
    const char* name;
    Files files;
    std::optional<unsigned> limit;
  } cases[] = {
      {"no files", {}, std::nullopt},
      {"no limit anywhere",
       {{"proc/self/cgroup", "1:cpu:/a\n0::/a\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"a v1 quota of one CPU",
       {{"proc/self/cgroup", "1:cpu:/a/b\n0::/a/b\n"},
        {"sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", "100000\n"}},
       1u},
      {"a v1 parent's quota tighter",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/a/b\n"},
        {"sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "150000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       2u},
      {"a container's v1 quota at the root of its mount",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/docker/0123abcd\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       3u},
      {"a v1 quota without its period", {{"proc/self/cgroup", "1:cpu:/\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"}},
       std::nullopt},
      {"v1 and v2 limits: the tighter",
       {{"proc/self/cgroup", "1:cpu:/a\n0::/a\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
       2u},
      {"a v2 limit deep down a long path",
       {{"proc/self/cgroup", "0::" + deep + "\n"}, {"sys/fs/cgroup" + deep + "/cpu.max", "100000 100000\n"}},
       1u},
      {"a v1 limit deep down a long path",
       {{"proc/self/cgroup", "1:cpu:" + deep + "\n"},
        {"sys/fs/cgroup/cpu" + deep + "/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu" + deep + "/cpu.cfs_period_us", "100000\n"}},
       2u},
      {"the cpu line past a short read",
       {{"proc/self/cgroup", hybrid},
        {"sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_period_us", "100000\n"}},
       1u},
      {"the v2 line past a short read", {{"proc/self/cgroup", hybrid}, {"sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       3u},
  };
  // Each case builds its own fake tree, so no files carry over from one case to the next; an empty
  // root would mean the tree was never made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::FakeCgroups tree(c.files);
    ASSERT_FALSE(tree.root().empty());
    EXPECT_EQ(cgroup_cpu_limit(tree.root()), c.limit);
  }
}

// A cgroup path of exactly `length` bytes, in names of at most 200 bytes
// (the tree stays shallow), each level's its own.
std::string path_of_length(std::size_t length) {
  std::string path;
  // Each level is '/' plus up to 199 copies of one letter, moving a to z and then wrapping. For
  // length 450 this gives "/" and 199 a's (200 bytes), "/" and 199 b's (400 bytes), then "/" and
  // 49 c's, which is 3 names.
  for (char level = 'a'; path.size() < length; level = level == 'z' ? 'a' : static_cast<char>(level + 1)) {
    path += '/';
    // The min trims the last name so the path ends at exactly `length` bytes.
    path.append(std::min<std::size_t>(199, length - path.size()), level);
  }
  return path;
}

// "-00042": names that sort as they are numbered.
std::string fmt_index(std::size_t i) {
  std::string digits = std::to_string(i);
  // Pads to five digits so names sort in number order: 42 becomes "-00042". The min keeps the pad
  // count from going negative, so 123456 becomes "-123456".
  return "-" + std::string(5 - std::min<std::size_t>(5, digits.size()), '0') + digits;
}

TEST(AllowedCpus, APathOfTheLengthTheKernelCutsMayBeCut) {
  // Lengths one below, at and one above kShownCgroupPathMost are tried. Only a path of exactly
  // that length is marked cut, since it cannot be told apart from a longer path the kernel
  // shortened.
  for (const std::size_t length : {kShownCgroupPathMost - 1, kShownCgroupPathMost, kShownCgroupPathMost + 1}) {
    SCOPED_TRACE(length);
    const std::string path = path_of_length(length);
    ASSERT_EQ(path.size(), length);
    for (const auto& place :
         {cgroup_v2_place("0::" + path + "\n", "/cg"), cgroup_v1_cpu_place("3:cpu,cpuacct:" + path + "\n", "/cg")}) {
      ASSERT_TRUE(place);
      EXPECT_EQ(place->cut, length == kShownCgroupPathMost);
      // Every full name takes 200 bytes with its slash, so the count rounds up: (length + 199) /
      // 200.
      EXPECT_EQ(place->names.size(), (length + 199) / 200);
    }
  }
}

// Limits past PATH_MAX: a path shown whole is walked from the mount name by
// name; a path the kernel cut leads to the deepest directory shown whole,
// below which the process's own cgroup is the one that lists it.
TEST(AllowedCpus, LimitsAtPathsPastPathMax) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  // The newline matches how the pid list files end each entry. The other pid is simply a different
  // number than this process's, used for groups that must not be taken as the own group.
  const std::string pid = std::to_string(::getpid()) + "\n";
  const std::string other_pid = std::to_string(::getpid() + 1) + "\n";
  const std::string own = path_of_length(5031);
  const std::string shown = own.substr(0, kShownCgroupPathMost);
  // Cut within its 21st name: a sibling group shares what is shown of it.
  ASSERT_NE(shown.back(), '/');
  const std::string cut_name_start = shown.substr(shown.rfind('/'));
  const std::string sibling = shown.substr(0, shown.rfind('/')) + cut_name_start + "-sibling/below";
  // `between` ends at the first slash at or after byte 4500. It is a group below the cut and above
  // the own group, so a limit there, 1 core in its case, must still be found once the own group is
  // located.
  const std::string between = own.substr(0, own.find('/', 4500));  // a group above the own one, below the cut
  ASSERT_LT(between.size(), own.size());
  ASSERT_GT(between.size(), shown.size());
  const std::string v1 = "sys/fs/cgroup/cpu,cpuacct";
  const std::string v2 = "sys/fs/cgroup";
  const std::string short_path = path_of_length(4027);
  const struct {
    const char* name;
    Files files;
    std::optional<unsigned> limit;
  } cases[] = {
      {"a v1 quota of one CPU at 4,027 bytes",
       {{"proc/self/cgroup", "4:cpu,cpuacct:" + short_path + "\n"},
        {v1 + short_path + "/cpu.cfs_quota_us", "100000\n"},
        {v1 + short_path + "/cpu.cfs_period_us", "100000\n"}},
       1u},
      {"a v1 quota of one CPU at 5,031 bytes, shown whole",
       {{"proc/self/cgroup", "4:cpu,cpuacct:" + own + "\n"},
        {v1 + own + "/cpu.cfs_quota_us", "100000\n"},
        {v1 + own + "/cpu.cfs_period_us", "100000\n"}},
       1u},
      {"a v2 limit at 5,031 bytes, shown whole",
       {{"proc/self/cgroup", "0::" + own + "\n"}, {v2 + own + "/cpu.max", "200000 100000\n"}}, 2u},
      {"a v1 quota at 5,031 bytes, the path cut",
       {{"proc/self/cgroup", "4:cpu,cpuacct:" + shown + "\n"},
        {v1 + own + "/cgroup.procs", pid},
        {v1 + own + "/cpu.cfs_quota_us", "200000\n"},
        {v1 + own + "/cpu.cfs_period_us", "100000\n"},
        // a tighter quota in a group of another process, named alike
        {v1 + sibling + "/tasks", other_pid},
        {v1 + sibling + "/cpu.cfs_quota_us", "100000\n"},
        {v1 + sibling + "/cpu.cfs_period_us", "100000\n"}},
       2u},
      {"a v1 process found by its tasks, the path cut",
       {{"proc/self/cgroup", "4:cpu,cpuacct:" + shown + "\n"},
        {v1 + own + "/tasks", other_pid + pid},
        {v1 + own + "/cpu.cfs_quota_us", "300000\n"},
        {v1 + own + "/cpu.cfs_period_us", "100000\n"}},
       3u},
      {"a v2 limit between the cut and the own cgroup",
       {{"proc/self/cgroup", "0::" + shown + "\n"},
        {v2 + own + "/cgroup.procs", other_pid + pid},
        {v2 + between + "/cpu.max", "100000 100000\n"},
        {v2 + own + "/cpu.max", "max 100000\n"},
        {v2 + sibling + "/cgroup.procs", other_pid}},
       1u},
      {"no group lists the process: only what is above the cut",
       {{"proc/self/cgroup", "0::" + shown + "\n"},
        {v2 + "/cpu.max", "300000 100000\n"},
        {v2 + own + "/cgroup.procs", other_pid},
        {v2 + own + "/cpu.max", "100000 100000\n"}},
       3u},
  };
  // The sibling's tighter quota, listing only the other pid, must be ignored (expect 2, not 1).
  // When no group lists this process, only the root's 3 cores counts, not the unlisted group's 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::FakeCgroups tree(c.files);
    ASSERT_FALSE(tree.root().empty());
    EXPECT_EQ(cgroup_cpu_limit(tree.root()), c.limit);
  }
}

// The search for the process's own cgroup below a cut path looks at a
// bounded number of groups: one past them is not found, and only the limits
// above the cut count.
TEST(AllowedCpus, TheSearchBelowACutPathIsBounded) {
  const std::string shown = path_of_length(kShownCgroupPathMost);
  const std::string v2 = "sys/fs/cgroup";
  const auto tree_with_own_group = [&](std::size_t groups_before) {
    std::vector<std::pair<std::string, std::string>> files{{"proc/self/cgroup", "0::" + shown + "\n"},
                                                          {v2 + "/cpu.max", "300000 100000\n"}};
    // Named alike up to the cut, in order: "-00000", "-00001", ...
    for (std::size_t i = 0; i < groups_before; ++i) files.push_back({v2 + shown + fmt_index(i) + "/", ""});
    // The own group sorts after `groups_before` look-alike entries, which end in a slash and hold
    // nothing, so the search must get past all of them to reach it.
    files.push_back({v2 + shown + fmt_index(groups_before) + "/cgroup.procs", std::to_string(::getpid()) + "\n"});
    files.push_back({v2 + shown + fmt_index(groups_before) + "/cpu.max", "100000 100000\n"});
    return files;
  };
  // With 10 groups ahead, the own group is found and its 1 core wins. With 5000, the search stops
  // before it and only the root's limit of 3 remains.
  for (const auto& [before, limit] : {std::pair<std::size_t, unsigned>{10, 1}, {5000, 3}}) {
    SCOPED_TRACE(before);
    const test_support::FakeCgroups tree(tree_with_own_group(before));
    ASSERT_FALSE(tree.root().empty());
    EXPECT_EQ(cgroup_cpu_limit(tree.root()), limit);
  }
}

// This process's count follows the limits read again from a tree of the
// test's, and the machine's own once they are read from "/" again.
TEST(AllowedCpus, ThisProcessIsBoundedByItsCgroupLimits) {
  const unsigned whole = allowed_cpu_count();
  const test_support::FakeCgroups one_cpu({{"proc/self/cgroup", "4:cpu,cpuacct:" + nested_path(30) + "\n"},
                                           {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
                                           {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}});
  // The process-wide count reads the limit again from the fake root, where the v1 mount's own
  // quota gives 1 core.
  reread_cgroup_cpu_limit(one_cpu.root());
  EXPECT_EQ(allowed_cpu_count(), 1u);
  // Rereading from "/" must come last, or later tests would still see the fake tree's single core.
  reread_cgroup_cpu_limit("/");
  EXPECT_EQ(allowed_cpu_count(), whole);
}

// The calling thread's mask as it is now: a thread held to one CPU gets one.
TEST(AllowedCpus, ThisProcessFollowsTheCallingThreadsMask) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  const unsigned whole = allowed_cpu_count();
  EXPECT_GE(whole, 1u);
  // The count never goes past the CPUs in the thread's mask, and is at least one.
  EXPECT_LE(whole, static_cast<unsigned>(CPU_COUNT(&mask)));
  for (const std::size_t count : {1u, 2u}) {
    SCOPED_TRACE(count);
    const test_support::HeldToCpus held(count);
    ASSERT_GT(held.held(), 0u);
    // While the thread is held to `count` CPUs, the count is the smaller of that and the unheld
    // count, so any cgroup limit still applies.
    EXPECT_EQ(allowed_cpu_count(), std::min(whole, static_cast<unsigned>(held.held())));
  }
  // Once `held` is out of scope, the count must equal `whole` again, showing the mask is read at
  // each call and not kept.
  EXPECT_EQ(allowed_cpu_count(), whole);
}

}  // namespace
}  // namespace dodidod::base_utils
