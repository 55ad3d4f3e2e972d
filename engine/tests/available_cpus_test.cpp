// The worker count: the affinity mask and a cgroup CPU quota both limit it.
#include "runtime/available_cpus.hpp"

#include <sched.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace orvane {
namespace {

constexpr const char* kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
constexpr const char* kV1Mounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

struct QuotaCase {
  const char* name;
  std::map<std::string, std::string> files;
  std::optional<size_t> limit;
};

TEST(AvailableCpus, CgroupQuotaIsReadFromEitherHierarchy) {
  const std::vector<QuotaCase> cases = {
      {"no cgroup files", {}, std::nullopt},
      {"v2 without a quota",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 quota of two and a half CPUs rounds down",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/app/cpu.max", "250000 100000\n"}},
       2},
      {"v2 quota below one CPU still gives one",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/app/cpu.max", "20000 100000\n"}},
       1},
      {"v2 quota of an ancestor holds",
       {{"/proc/self/cgroup", "0::/outer/inner\n"}, {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/outer/inner/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/outer/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "max 100000\n"}},
       3},
      {"v2 in its own namespace: the root directory",
       {{"/proc/self/cgroup", "0::/\n"}, {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       1},
      {"v1 without a quota",
       {{"/proc/self/cgroup", "4:memory:/job\n2:cpu,cpuacct:/job\n"}, {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 quota",
       {{"/proc/self/cgroup", "4:memory:/job\n2:cpu,cpuacct:/job\n"}, {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "50000\n"}},
       3},
      {"the tighter of both hierarchies",
       {{"/proc/self/cgroup", "2:cpu,cpuacct:/\n0::/\n"},
        {"/proc/self/mountinfo", std::string(kV1Mounts) + kV2Mount},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}, {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
  };
  for (const QuotaCase& c : cases) {
    FileReader read = [&c](const std::string& path) -> std::optional<std::string> {
      auto found = c.files.find(path);
      if (found == c.files.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(cgroup_cpu_limit(read), c.limit) << c.name;
  }
}

TEST(AvailableCpus, ProcessPinnedToOneCpuGetsOneWorker) {
  // Like `taskset -c <cpu>`: the affinity of this thread (what a process started from it inherits).
  std::thread pinned([] {
    cpu_set_t current;
    CPU_ZERO(&current);
    ASSERT_EQ(sched_getaffinity(0, sizeof(current), &current), 0);
    int first = 0;
    while (!CPU_ISSET(first, &current)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(available_cpus(), 1u);
    auto runtime = Runtime::create();
    ASSERT_TRUE(runtime.ok());
    EXPECT_EQ(runtime.value()->worker_count(), 1u);
  });
  pinned.join();
}

}  // namespace
}  // namespace orvane
