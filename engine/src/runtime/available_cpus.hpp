// How many CPUs this process may really use: a runtime sized by the machine's CPU count alone
// oversubscribes a process pinned to a few CPUs (taskset) or held to a CPU quota (containers).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace orvane {

// The CPUs of the process's affinity mask, cut down to its cgroup CPU quota where one is set;
// at least 1.
size_t available_cpus();

// The text of a file, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The whole CPUs that a cgroup CPU quota allows (quota / period, rounded down, at least 1): the
// tightest quota on the process's cgroup and its ancestors, in the cgroup v2 hierarchy (cpu.max)
// and the v1 cpu controller (cpu.cfs_quota_us, cpu.cfs_period_us). Nothing when none is set.
// Everything is read through `read`, starting from /proc/self/cgroup and /proc/self/mountinfo.
std::optional<size_t> cgroup_cpu_limit(const FileReader& read);

}  // namespace orvane
