/*
 * Works out how many CPUs the process may use: its affinity mask from sched_getaffinity, retried
 * with larger sets until the kernel accepts the size, then capped by the tightest cgroup CPU quota
 * found. cgroup_cpu_limit takes the process's v2 path and v1 cpu-controller path from
 * /proc/self/cgroup, then goes through /proc/self/mountinfo. For each matching cgroup mount it
 * reads the quota files from the process's directory up to the mount point. All file access goes
 * through a FileReader.
 */
#include "runtime/available_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane {
namespace {

constexpr std::string_view kProcCgroup = "/proc/self/cgroup";
constexpr std::string_view kMountInfo = "/proc/self/mountinfo";
// Caps the doubling of the set size below: 1024 bits are tried first, then 2048, and so on up to
// 65536.
constexpr int kMaxCpuSetSize = 1 << 16;

// Keeps empty parts: "a,,b" gives "a", "", "b", and "" gives one empty part; the views point into
// `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Trailing newlines and spaces go, but only leading spaces.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// The whole text, sign allowed: "-1" gives -1, "max" and "" give nothing.
std::optional<int64_t> parse_integer(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<size_t> cpus_of_quota(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Rounds down with a floor of 1: 150000/100000 gives 1, and 50000/100000 also gives 1; a missing
  // or non-positive value such as v1's -1 gives nothing.
  return static_cast<size_t>(std::max<int64_t>(1, *quota / *period));
}

// cpu.max: "<quota> <period>", or "max <period>" without a quota.
std::optional<size_t> v2_limit(const FileReader& read, const std::string& directory) {
  auto text = read(directory + "/cpu.max");
  if (!text) return std::nullopt;
  auto fields = split(trim(*text), ' ');
  if (fields.size() != 2) return std::nullopt;
  // "max 100000" fails at parse_integer("max"), so it sets no limit.
  return cpus_of_quota(parse_integer(fields[0]), parse_integer(fields[1]));
}

// cpu.cfs_quota_us (-1 without a quota) over cpu.cfs_period_us.
std::optional<size_t> v1_limit(const FileReader& read, const std::string& directory) {
  auto quota = read(directory + "/cpu.cfs_quota_us");
  auto period = read(directory + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpus_of_quota(parse_integer(trim(*quota)), parse_integer(trim(*period)));
}

struct Hierarchy {
  std::string cgroup_path;  // the process's cgroup, from the hierarchy's root
  std::string mount_root;   // the part of the hierarchy mounted at mount_point
  std::string mount_point;
};

std::optional<size_t> tighter(std::optional<size_t> a, std::optional<size_t> b) {
  // A missing side is ignored: 4 and nothing give 4, while 4 and 2 give 2.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The tightest limit from the process's cgroup directory up to the mount point.
std::optional<size_t> hierarchy_limit(const FileReader& read, const Hierarchy& hierarchy, bool v2) {
  std::string_view relative = hierarchy.cgroup_path;
  // With mount root "/" the whole cgroup path lies under the mount; otherwise the path must start
  // with the root, which is then cut off.
  if (hierarchy.mount_root != "/") {
    if (!relative.starts_with(hierarchy.mount_root)) return std::nullopt;  // not visible in this mount
    relative.remove_prefix(hierarchy.mount_root.size());
  }
  std::string directory = hierarchy.mount_point;
  if (!relative.empty() && relative != "/") {
    if (relative.front() != '/') directory += '/';
    // Path "/a/b", root "/a" and mount point "/sys/fs/cgroup" give "/sys/fs/cgroup/b".
    directory += relative;
  }
  while (!directory.empty() && directory.size() > 1 && directory.back() == '/') directory.pop_back();
  std::optional<size_t> limit;
  while (true) {
    limit = tighter(limit, v2 ? v2_limit(read, directory) : v1_limit(read, directory));
    // Reads each directory, then its parent, and stops once the length is back to the mount
    // point's: "/sys/fs/cgroup/b" is read, then "/sys/fs/cgroup".
    if (directory.size() <= hierarchy.mount_point.size()) break;
    directory.resize(directory.rfind('/'));
  }
  return limit;
}

// Exact match of comma-separated parts: "cpu,cpuacct" has "cpu", "cpuset" does not.
bool has_option(std::string_view options, std::string_view option) {
  for (std::string_view part : split(options, ',')) {
    if (part == option) return true;
  }
  return false;
}

}  // namespace

std::optional<size_t> cgroup_cpu_limit(const FileReader& read) {
  auto cgroups = read(std::string(kProcCgroup));
  auto mounts = read(std::string(kMountInfo));
  if (!cgroups || !mounts) return std::nullopt;

  // /proc/self/cgroup lines: "<id>:<controllers>:<path>"; v2 is "0::<path>".
  std::optional<std::string> v2_path, v1_path;
  for (std::string_view line : split(*cgroups, '\n')) {
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    // Lines with fewer than two colons, such as the empty line after a final newline, are skipped;
    // the path is everything after the second colon.
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    // On a later matching line the later path wins.
    if (line.substr(0, first) == "0" && controllers.empty()) v2_path = path;
    if (has_option(controllers, "cpu")) v1_path = path;
  }

  // mountinfo lines: "<id> <parent> <dev> <root> <mount point> <options...> - <type> <source> <super options>".
  std::optional<size_t> limit;
  for (std::string_view line : split(*mounts, '\n')) {
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    auto fields = split(line.substr(0, dash), ' ');
    auto tail = split(line.substr(dash + 3), ' ');
    // fields[3] is the root and fields[4] the mount point; tail[2], the super options, must name
    // the v1 cpu controller.
    if (fields.size() < 5 || tail.size() < 3) continue;
    const std::string_view type = tail[0];
    if (type == "cgroup2" && v2_path) {
      // Every cgroup mount that qualifies contributes, and the tightest limit of all is kept.
      limit = tighter(limit, hierarchy_limit(read, {*v2_path, std::string(fields[3]), std::string(fields[4])}, true));
    } else if (type == "cgroup" && v1_path && has_option(tail[2], "cpu")) {
      limit = tighter(limit, hierarchy_limit(read, {*v1_path, std::string(fields[3]), std::string(fields[4])}, false));
    }
  }
  return limit;
}

size_t available_cpus() {
  // hardware_concurrency may return 0, hence the floor of 1.
  size_t count = std::max(1u, std::thread::hardware_concurrency());
  struct FreeCpuSet {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
  };
  for (int size = CPU_SETSIZE; size <= kMaxCpuSetSize; size *= 2) {
    std::unique_ptr<cpu_set_t, FreeCpuSet> set(CPU_ALLOC(size));
    // If the set cannot be allocated, the hardware count stands.
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      const int in_mask = CPU_COUNT_S(bytes, set.get());
      // An empty mask keeps the earlier count.
      if (in_mask > 0) count = static_cast<size_t>(in_mask);
      break;
    }
    if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger than this set
  }
  const FileReader read_file = [](const std::string& path) -> std::optional<std::string> {
    // A file that cannot be opened gives nothing, which the quota readers treat as no limit.
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return std::move(text).str();
  };
  // The quota can only lower the count, and the result is never below 1.
  if (auto quota = cgroup_cpu_limit(read_file)) count = std::min(count, *quota);
  return std::max<size_t>(1, count);
}

}  // namespace orvane
