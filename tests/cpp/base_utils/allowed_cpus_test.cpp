#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "base_utils/allowed_cpus.hpp"
#include "held_to_cpus.hpp"

namespace dodidod::base_utils {
namespace {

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
    EXPECT_EQ(cpu_max_cores(c.text), c.cores);
  }
}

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
    EXPECT_EQ(cgroup_v2_dirs(c.text, "/cg"), c.dirs);
  }
}

// The calling thread's mask as it is now: a thread held to one CPU gets one.
TEST(AllowedCpus, ThisProcessFollowsTheCallingThreadsMask) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  const unsigned whole = allowed_cpu_count();
  EXPECT_GE(whole, 1u);
  EXPECT_LE(whole, static_cast<unsigned>(CPU_COUNT(&mask)));
  for (const std::size_t count : {1u, 2u}) {
    SCOPED_TRACE(count);
    const test_support::HeldToCpus held(count);
    ASSERT_GT(held.held(), 0u);
    EXPECT_EQ(allowed_cpu_count(), std::min(whole, static_cast<unsigned>(held.held())));
  }
  EXPECT_EQ(allowed_cpu_count(), whole);
}

}  // namespace
}  // namespace dodidod::base_utils
