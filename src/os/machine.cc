#include "os/machine.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/text.h"
#include "os/fs.h"

namespace qv {
namespace {

// An unsigned decimal number, digits only.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty() || !all_ascii_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `text`'s words, split at white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view part : split_text(text, ' ')) {
    for (std::string_view word : split_text(part, '\t')) {
      word = trim_whitespace(word);
      if (!word.empty()) out.push_back(word);
    }
  }
  return out;
}

// CPUs from a quota and its period, rounded up: a quota of 1.5 CPUs still keeps 2 busy.
std::optional<std::size_t> quota_cpus(std::string_view quota, std::string_view period) {
  const std::optional<std::uint64_t> q = parse_u64(quota), p = parse_u64(period);
  if (!q || !p || *q == 0 || *p == 0) return std::nullopt;
  return static_cast<std::size_t>(*q / *p + (*q % *p != 0));
}

// The other words of the first line of `text` whose first word is `key`.
std::optional<std::vector<std::string_view>> line_of(std::string_view text, std::string_view key) {
  for (std::string_view line : split_text(text, '\n')) {
    std::vector<std::string_view> parts = words(line);
    if (!parts.empty() && parts[0] == key) {
      parts.erase(parts.begin());
      return parts;
    }
  }
  return std::nullopt;
}

// A file of the kernel's (whose size reads as 0 until read); none if unreadable.
std::optional<std::string> read_small(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// The cgroup directories from `path`'s own up to the hierarchy's root `mount`, each of
// which may set a limit. A path leaving the mount (a cgroup outside this namespace's)
// gives the root alone; a path not found under it (a container seeing only its own
// cgroup as the root) finds nothing below the root.
std::vector<std::filesystem::path> cgroup_chain(const std::filesystem::path& mount,
                                                std::string_view path) {
  std::vector<std::filesystem::path> chain = {mount};
  std::filesystem::path dir = mount;
  for (std::string_view part : split_text(path, '/')) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return {mount};
    dir /= std::string(part);
    chain.push_back(dir);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

template <typename T>
void take_least(std::optional<T>& least, std::optional<T> found) {
  if (found && (!least || *found < *least)) least = found;
}

// The directory a v1 hierarchy is mounted on: named after its controller list
// ("cpu,cpuacct"), or after the controller alone where only that name is there.
std::filesystem::path v1_mount(const std::filesystem::path& root, const CgroupPaths::V1& v1,
                               std::string_view controller) {
  std::error_code error;
  const std::filesystem::path listed = root / v1.controllers;
  return std::filesystem::is_directory(listed, error) ? listed : root / std::string(controller);
}

// The room under a memory limit: the limit less what is used, the page cache the kernel
// would drop first not counted as used.
std::optional<std::uint64_t> room_under(const std::filesystem::path& dir, const char* limit_file,
                                        const char* usage_file, std::string_view inactive_field) {
  const auto limit_text = read_small(dir / limit_file);
  const auto usage_text = read_small(dir / usage_file);
  if (!limit_text || !usage_text) return std::nullopt;
  const std::optional<std::uint64_t> limit = parse_byte_count(*limit_text);
  const std::optional<std::uint64_t> usage = parse_byte_count(*usage_text);
  if (!limit || !usage) return std::nullopt;
  std::uint64_t used = *usage;
  if (const auto stat = read_small(dir / "memory.stat")) {
    used -= std::min(used, parse_memory_stat(*stat, inactive_field).value_or(0));
  }
  return *limit > used ? *limit - used : 0;
}

}  // namespace

CgroupPaths parse_proc_cgroup(std::string_view text) {
  CgroupPaths paths;
  for (std::string_view line : split_text(text, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (path.empty() || path[0] != '/') continue;
    if (id == "0" && controllers.empty()) {
      paths.unified = path;
      continue;
    }
    for (std::string_view controller : split_text(controllers, ',')) {
      if (controller == "cpu") paths.cpu = CgroupPaths::V1{std::string(controllers), path};
      if (controller == "memory") paths.memory = CgroupPaths::V1{std::string(controllers), path};
    }
  }
  return paths;
}

std::optional<std::size_t> parse_cpu_max(std::string_view text) {
  const std::vector<std::string_view> parts = words(text);
  if (parts.size() != 2) return std::nullopt;
  return quota_cpus(parts[0], parts[1]);
}

std::optional<std::size_t> parse_cfs_quota(std::string_view quota, std::string_view period) {
  return quota_cpus(trim_whitespace(quota), trim_whitespace(period));
}

std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo) {
  const auto value = line_of(meminfo, "MemAvailable:");
  if (!value || value->size() != 2 || (*value)[1] != "kB") return std::nullopt;
  const std::optional<std::uint64_t> kib = parse_u64((*value)[0]);
  if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
  return *kib * 1024;
}

std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
  return parse_u64(trim_whitespace(text));
}

std::optional<std::uint64_t> parse_memory_stat(std::string_view text, std::string_view field) {
  const auto value = line_of(text, field);
  if (!value || value->size() != 1) return std::nullopt;
  return parse_u64((*value)[0]);
}

std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root,
                                            std::string_view proc_cgroup) {
  const CgroupPaths paths = parse_proc_cgroup(proc_cgroup);
  std::optional<std::size_t> least;
  if (paths.unified) {
    for (const auto& dir : cgroup_chain(root, *paths.unified)) {
      if (auto text = read_small(dir / "cpu.max")) take_least(least, parse_cpu_max(*text));
    }
  }
  if (paths.cpu) {
    for (const auto& dir : cgroup_chain(v1_mount(root, *paths.cpu, "cpu"), paths.cpu->path)) {
      auto quota = read_small(dir / "cpu.cfs_quota_us");
      auto period = read_small(dir / "cpu.cfs_period_us");
      if (quota && period) take_least(least, parse_cfs_quota(*quota, *period));
    }
  }
  return least;
}

std::optional<std::uint64_t> cgroup_memory_room(const std::filesystem::path& root,
                                                std::string_view proc_cgroup) {
  const CgroupPaths paths = parse_proc_cgroup(proc_cgroup);
  std::optional<std::uint64_t> least;
  if (paths.unified) {
    for (const auto& dir : cgroup_chain(root, *paths.unified)) {
      take_least(least, room_under(dir, "memory.max", "memory.current", "inactive_file"));
    }
  }
  if (paths.memory) {
    const std::filesystem::path mount = v1_mount(root, *paths.memory, "memory");
    for (const auto& dir : cgroup_chain(mount, paths.memory->path)) {
      take_least(least, room_under(dir, "memory.limit_in_bytes", "memory.usage_in_bytes",
                                   "total_inactive_file"));
    }
  }
  return least;
}

std::size_t affinity_cpus() {
  // The mask is as large as the kernel's: grown until it holds every CPU the kernel has.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    std::unique_ptr<cpu_set_t, decltype(&::free)> set(CPU_ALLOC(cpus), &::free);
    if (!set) return 1;
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      return std::max(1, CPU_COUNT_S(size, set.get()));
    }
    if (errno != EINVAL) return 1;
  }
  return 1;
}

std::size_t usable_cpus() {
  std::size_t cpus = affinity_cpus();
  if (const auto self = read_small("/proc/self/cgroup")) {
    if (const auto limit = cgroup_cpu_limit("/sys/fs/cgroup", *self)) {
      cpus = std::min(cpus, *limit);
    }
  }
  return std::max<std::size_t>(cpus, 1);
}

std::optional<std::uint64_t> available_memory() {
  std::optional<std::uint64_t> least;
  if (const auto meminfo = read_small("/proc/meminfo")) {
    least = parse_mem_available(*meminfo);
  }
  if (const auto self = read_small("/proc/self/cgroup")) {
    take_least(least, cgroup_memory_room("/sys/fs/cgroup", *self));
  }
  return least;
}

}  // namespace qv
