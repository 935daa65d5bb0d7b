#include "os/machine.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <span>
#include <thread>

#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(MachineText, CpuQuotasRoundUpAndNoLimitIsNone) {
  struct Case {
    const char* text;
    std::optional<std::size_t> cpus;
  };
  const Case valid[] = {
      {"200000 100000\n", 2},   {"150000 100000", 2},  // a CPU and a half keep two busy
      {"100000 100000", 1},     {"50000 100000", 1},
      {"6400000 100000\n", 64}, {"  300000\t100000  ", 3},
  };
  const Case invalid[] = {
      {"max 100000\n", std::nullopt},  // no limit
      {"max", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"200000", std::nullopt},
      {"200000 100000 7", std::nullopt},
      {"0 100000", std::nullopt},
      {"200000 0", std::nullopt},
      {"-100000 100000", std::nullopt},
      {"2e5 100000", std::nullopt},
      {"99999999999999999999999 100000", std::nullopt},
  };
  for (std::span<const Case> cases :
       {std::span<const Case>(valid), std::span<const Case>(invalid)}) {
    for (const Case& c : cases) EXPECT_EQ(parse_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
  }

  struct V1 {
    const char* quota;
    const char* period;
    std::optional<std::size_t> cpus;
  };
  const V1 v1[] = {
      {"200000\n", "100000\n", 2},        {"150000", "100000", 2},
      {"-1\n", "100000\n", std::nullopt}, {"", "100000", std::nullopt},
      {"100000", "", std::nullopt},       {"x", "100000", std::nullopt},
  };
  for (const V1& c : v1) EXPECT_EQ(parse_cfs_quota(c.quota, c.period), c.cpus) << c.quota;
}

TEST(MachineText, MemoryTextsInBytes) {
  const std::string meminfo =
      "MemTotal:       32614160 kB\nMemFree:         1234567 kB\n"
      "MemAvailable:   23597996 kB\nBuffers:          204800 kB\n";
  EXPECT_EQ(parse_mem_available(meminfo), std::uint64_t{23597996} * 1024);
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
  };
  const Case meminfos[] = {
      {"MemTotal: 1 kB\nMemFree: 1 kB\n", std::nullopt},  // a kernel before MemAvailable
      {"MemAvailable: 12 MB\n", std::nullopt},
      {"MemAvailable:\n", std::nullopt},
      {"MemAvailable: -5 kB\n", std::nullopt},
      {"MemAvailable: 18014398509481984 kB\n", std::nullopt},  // past 64 bits in bytes
      {"XMemAvailable: 5 kB\nMemAvailable: 7 kB", 7 * 1024},
  };
  for (const Case& c : meminfos) EXPECT_EQ(parse_mem_available(c.text), c.bytes) << c.text;

  const Case counts[] = {
      {"1073741824\n", 1073741824},
      {"0", 0},
      {"max\n", std::nullopt},
      {"", std::nullopt},
      {"12k", std::nullopt},
      {"9223372036854771712\n", std::uint64_t{9223372036854771712u}},  // v1's "no limit"
  };
  for (const Case& c : counts) EXPECT_EQ(parse_byte_count(c.text), c.bytes) << c.text;

  const std::string stat = "anon 5\ninactive_file 1234\ntotal_inactive_file 99\n";
  EXPECT_EQ(parse_memory_stat(stat, "inactive_file"), 1234u);
  EXPECT_EQ(parse_memory_stat(stat, "total_inactive_file"), 99u);
  EXPECT_EQ(parse_memory_stat(stat, "active_file"), std::nullopt);
  EXPECT_EQ(parse_memory_stat("inactive_file x\n", "inactive_file"), std::nullopt);
}

TEST(MachineText, ProcessCgroupsOfEachKind) {
  const CgroupPaths v2 = parse_proc_cgroup("0::/user.slice/user-1000.slice/app.scope\n");
  EXPECT_EQ(v2.unified, "/user.slice/user-1000.slice/app.scope");
  EXPECT_FALSE(v2.cpu || v2.memory);

  const CgroupPaths hybrid = parse_proc_cgroup(
      "9:name=systemd:/\n8:pids:/\n4:memory:/process_api/b453\n3:cpuset:/\n2:cpuacct:/\n"
      "1:cpu:/\n0::/\n");
  EXPECT_EQ(hybrid.unified, "/");
  ASSERT_TRUE(hybrid.cpu && hybrid.memory);
  EXPECT_EQ(hybrid.cpu->controllers, "cpu");  // not cpuacct nor cpuset
  EXPECT_EQ(hybrid.cpu->path, "/");
  EXPECT_EQ(hybrid.memory->path, "/process_api/b453");

  const CgroupPaths v1 =
      parse_proc_cgroup("5:cpu,cpuacct:/docker/abc:def\n6:memory:/docker/abc:def\nbroken\n");
  EXPECT_EQ(v1.unified, std::nullopt);
  ASSERT_TRUE(v1.cpu);
  EXPECT_EQ(v1.cpu->controllers, "cpu,cpuacct");
  EXPECT_EQ(v1.cpu->path, "/docker/abc:def");
}

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, text);
}

// The limits found in cgroup trees laid out in a temporary folder as the kernel lays them.
TEST(MachineCgroups, TheTightestLimitFromTheProcessUpToTheRoot) {
  testing::TempDir root;
  // v2: a quota above the process's cgroup, a looser one and none below it.
  put(root / "a" / "cpu.max", "300000 100000\n");
  put(root / "a" / "b" / "cpu.max", "max 100000\n");
  put(root / "a" / "b" / "c" / "cpu.max", "800000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path(), "0::/a/b/c\n"), 3u);
  EXPECT_EQ(cgroup_cpu_limit(root.path(), "0::/a/b\n"), 3u);
  EXPECT_EQ(cgroup_cpu_limit(root.path(), "0::/x\n"), std::nullopt);
  // A path leaving the mount is read at the mount's root only.
  EXPECT_EQ(cgroup_cpu_limit(root.path(), "0::/../a/b/c\n"), std::nullopt);

  put(root / "a" / "memory.max", std::to_string(1024 * kMiB) + "\n");
  put(root / "a" / "memory.current", std::to_string(600 * kMiB) + "\n");
  put(root / "a" / "memory.stat", "anon 1\ninactive_file " + std::to_string(100 * kMiB) + "\n");
  put(root / "a" / "b" / "memory.max", "max\n");
  put(root / "a" / "b" / "memory.current", std::to_string(300 * kMiB) + "\n");
  EXPECT_EQ(cgroup_memory_room(root.path(), "0::/a/b\n"), 524 * kMiB);
  // Over its limit a cgroup has no room, not a wrapped-around lot of it.
  put(root / "a" / "b" / "c" / "memory.max", std::to_string(100 * kMiB));
  put(root / "a" / "b" / "c" / "memory.current", std::to_string(150 * kMiB));
  EXPECT_EQ(cgroup_memory_room(root.path(), "0::/a/b/c\n"), 0u);

  // v1, mounted by the controller list, inside a container that sees its own cgroup as
  // the root of the hierarchy while /proc/self/cgroup names the host's path.
  put(root / "cpu,cpuacct" / "cpu.cfs_quota_us", "150000\n");
  put(root / "cpu,cpuacct" / "cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path(), "2:cpu,cpuacct:/docker/abc\n"), 2u);
  put(root / "cpu,cpuacct" / "docker" / "abc" / "cpu.cfs_quota_us", "-1\n");
  put(root / "cpu,cpuacct" / "docker" / "abc" / "cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path(), "2:cpu,cpuacct:/docker/abc\n"), 2u);
  // Both hierarchies: the tighter.
  EXPECT_EQ(cgroup_cpu_limit(root.path(), "2:cpu,cpuacct:/docker/abc\n0::/a/b/c\n"), 2u);

  put(root / "memory" / "memory.limit_in_bytes", "9223372036854771712\n");
  put(root / "memory" / "memory.usage_in_bytes", std::to_string(10 * kMiB));
  put(root / "memory" / "job" / "memory.limit_in_bytes", std::to_string(2048 * kMiB));
  put(root / "memory" / "job" / "memory.usage_in_bytes", std::to_string(1000 * kMiB));
  put(root / "memory" / "job" / "memory.stat",
      "inactive_file 1\ntotal_inactive_file " + std::to_string(200 * kMiB) + "\n");
  EXPECT_EQ(cgroup_memory_room(root.path(), "4:memory:/job\n"), 1248 * kMiB);
}

// The affinity mask is the calling thread's: a thread of the test's own, narrowed to one
// CPU as taskset narrows a program, counts one.
TEST(MachineReal, AnAffinityMaskOfOneCpuIsOneCpu) {
  const std::size_t all = affinity_cpus();
  EXPECT_GE(all, 1u);
  EXPECT_LE(usable_cpus(), all);
  std::size_t narrowed = 0, usable = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    ASSERT_EQ(::sched_getaffinity(0, sizeof one, &one), 0);
    int first = 0;
    while (!CPU_ISSET(first, &one)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    narrowed = affinity_cpus();
    usable = usable_cpus();
  }).join();
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(usable, 1u);

  const std::optional<std::uint64_t> memory = available_memory();
  ASSERT_TRUE(memory);  // Linux has had MemAvailable since 3.14
  EXPECT_GT(*memory, 0u);
}

}  // namespace
}  // namespace qv
