// How much of this machine the process may use: the CPUs its affinity mask allows within
// its cgroup's CPU quota (a container limited to 2 CPUs on a 64-core host has 2), and the
// memory the kernel reckons available, or the room left under the cgroup's memory limit
// when that is less. The readers are thin; what they read is parsed by the pure functions
// below, each text in and a number out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The CPUs this process may run on, at least 1: those of its affinity mask (taskset), no
// more than its cgroup's CPU quota allows, a fraction of a CPU counting as a whole one.
// Threads working side by side should be this many.
std::size_t usable_cpus();

// The CPUs of this process's affinity mask alone, at least 1: what ffmpeg and libx264
// count for themselves.
std::size_t affinity_cpus();

// The bytes this process may still take without swapping: MemAvailable, or the least room
// left under a memory limit of its cgroup or of one above it. None when neither is known.
std::optional<std::uint64_t> available_memory();

// The same from the cgroup file systems mounted at `root` (/sys/fs/cgroup), for the process
// whose /proc/self/cgroup reads `proc_cgroup`: the tightest limit on the way from its
// cgroup up to the root of each hierarchy. None where no limit is set or none can be read.
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root,
                                            std::string_view proc_cgroup);
std::optional<std::uint64_t> cgroup_memory_room(const std::filesystem::path& root,
                                                std::string_view proc_cgroup);

// ---- The texts, parsed ----

// Where a process's cgroups are, from /proc/self/cgroup: the unified (v2) hierarchy's path
// ("0::/path"), and the v1 hierarchies holding the cpu and the memory controllers, each
// with its directory name under the mount root (the controller list, "cpu,cpuacct").
struct CgroupPaths {
  std::optional<std::string> unified;
  struct V1 {
    std::string controllers;
    std::string path;
  };
  std::optional<V1> cpu, memory;
};
CgroupPaths parse_proc_cgroup(std::string_view text);

// The CPUs a cgroup v2 `cpu.max` allows ("QUOTA PERIOD", or "max PERIOD" for no limit),
// rounded up: "150000 100000" is 2. None for no limit or a text that is not one.
std::optional<std::size_t> parse_cpu_max(std::string_view text);

// The same for cgroup v1's `cpu.cfs_quota_us` ("-1" for no limit) and `cpu.cfs_period_us`.
std::optional<std::size_t> parse_cfs_quota(std::string_view quota, std::string_view period);

// MemAvailable of /proc/meminfo ("MemAvailable:   23597996 kB"), in bytes.
std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo);

// A byte count such as `memory.max` or `memory.current` holds; none for "max" (no limit)
// or a text that is not one.
std::optional<std::uint64_t> parse_byte_count(std::string_view text);

// A field of a cgroup's `memory.stat` ("inactive_file 1234"), in bytes.
std::optional<std::uint64_t> parse_memory_stat(std::string_view text, std::string_view field);

}  // namespace qv
