// How an export's windows share a machine, from its facts alone: how many run at once, how
// many inputs each opens and how many threads each encoder takes, and the plans that
// result. Then the real qv's dry run on a narrowed affinity mask and, where the test may
// make one, in a cgroup with a CPU quota.
#include "export/window_policy.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "export/plan.h"
#include "ffmpeg/runner.h"
#include "os/machine.h"
#include "support/manifest_builder.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

// Records are written with designated initializers naming only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv {
namespace {

using testing::ManifestBuilder;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
const RenderOutputSpec k1080p{.path = "/out.mp4", .width = 1920, .height = 1080, .fps = 30};
const RenderOutputSpec k2160p{.path = "/out.mp4", .width = 3840, .height = 2160, .fps = 30};

TEST(WindowPolicy, RunsThreadsAndInputsForEachMachine) {
  struct Case {
    const char* machine;
    MachineFacts facts;
    RenderOutputSpec output;
    std::size_t runs, threads;  // threads of each encoder, all runs going; 0: its own count
    std::size_t inputs, pieces;
  };
  const Case cases[] = {
      {"1 CPU", {.cpus = 1, .available_memory = 16 * kGiB}, k1080p, 1, 0, 16, 48},
      {"2 CPUs", {.cpus = 2, .available_memory = 16 * kGiB}, k1080p, 2, 1, 16, 48},
      {"16 CPUs", {.cpus = 16, .available_memory = 16 * kGiB}, k1080p, 16, 1, 5, 15},
      // Memory, not the cores, bounds the runs: 18 of some 450 MiB each in 8 GiB.
      {"64 CPUs", {.cpus = 64, .available_memory = 16 * kGiB}, k1080p, 18, 3, 4, 12},
      {"64 CPUs, 1 GiB free", {.cpus = 64, .available_memory = kGiB}, k1080p, 1, 16, 5, 15},
      {"64 CPUs, 256 MiB free", {.cpus = 64, .available_memory = kGiB / 4}, k1080p, 1, 16, 2, 6},
      {"64 CPUs at 2160p", {.cpus = 64, .available_memory = 16 * kGiB}, k2160p, 4, 16, 5, 15},
      // The encoder counts the affinity mask's CPUs, not the quota's: it is told.
      {"2 of 64 CPUs by quota",
       {.cpus = 2, .affinity_cpus = 64, .available_memory = 16 * kGiB},
       k1080p,
       2,
       1,
       16,
       48},
      {"1 of 64 CPUs by quota",
       {.cpus = 1, .affinity_cpus = 64, .available_memory = 16 * kGiB},
       k1080p,
       1,
       1,
       16,
       48},
      {"64 CPUs, memory unknown", {.cpus = 64}, k1080p, 4, 16, 5, 15},
      // A plan's facts unless told: one run, as a plan always was.
      {"nothing known", {}, k1080p, 1, 0, 16, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    const WindowPolicy policy = window_policy(c.facts, c.output);
    EXPECT_EQ(policy.runs, c.runs);
    EXPECT_EQ(encoder_threads(policy, policy.runs), c.threads);
    EXPECT_EQ(policy.max_inputs, c.inputs);
    EXPECT_EQ(policy.max_pieces, c.pieces);
    EXPECT_EQ(policy.frames, 0);
  }
}

// Whatever the cores, the runs' memory together stays within the share of what is
// available, unless a single run at its fewest inputs is already more; the encoders'
// threads together are about the CPUs.
TEST(WindowPolicy, RunsTogetherFitTheMemoryAndShareTheCpus) {
  const RenderOutputSpec outputs[] = {{.width = 320, .height = 180},
                                      {.width = 1280, .height = 720},
                                      k1080p,
                                      k2160p,
                                      {.width = 7680, .height = 4320}};
  for (std::size_t cpus : {1, 2, 3, 7, 16, 64, 256, 4096}) {
    for (std::uint64_t memory :
         {std::uint64_t{0}, kGiB / 8, kGiB, 4 * kGiB, 64 * kGiB, 1024 * kGiB}) {
      for (const RenderOutputSpec& output : outputs) {
        SCOPED_TRACE(std::to_string(cpus) + " CPUs, " + std::to_string(memory) + " bytes, " +
                     std::to_string(output.width) + "x" + std::to_string(output.height));
        const WindowPolicy policy =
            window_policy({.cpus = cpus, .available_memory = memory}, output);
        ASSERT_GE(policy.runs, 1u);
        EXPECT_LE(policy.runs, cpus);
        const double budget =
            static_cast<double>(memory > 0 ? memory : kAssumedMemory) * kMemoryShare;
        const double all = static_cast<double>(policy.runs) *
                           run_memory_estimate(output, policy.max_inputs, policy.max_pieces);
        if (policy.runs > 1 || policy.max_inputs > kMinRunInputs) {
          EXPECT_LE(all, budget);
        }
        EXPECT_GE(policy.max_inputs, kMinRunInputs);
        EXPECT_LE(policy.max_inputs, kMaxOpenInputs);
        EXPECT_GE(policy.max_pieces, policy.max_inputs);
        const std::size_t threads = encoder_threads(policy, policy.runs);
        if (policy.runs > 1) {
          EXPECT_GE(threads, 1u);
          EXPECT_LE(policy.runs * threads, cpus);
          EXPECT_GT(policy.runs * (threads + 1), std::min(cpus, policy.runs * kMaxEncoderThreads));
        }
      }
    }
  }
}

// ---- Plans from the machine's facts ----

// Sources that exist nowhere, each its own input, which the facts say are usable files.
std::string src(std::size_t k) { return "/nonexistent-qv-policy/c" + std::to_string(k) + ".mp4"; }

PlanFacts facts_of(const MachineFacts& machine, std::size_t sources) {
  PlanFacts facts;
  for (std::size_t k = 0; k < sources; ++k) {
    facts.paths[src(k)] = {.kind = PathFacts::Kind::usable};
    facts.has_audio[src(k)] = false;
  }
  facts.temp_folder = "/nonexistent-qv-policy/tmp";
  facts.machine = machine;
  return facts;
}

// An edit of `clips` clips of 3 s, each from a source of its own.
ManifestBuilder edit_of(std::size_t clips) {
  ManifestBuilder m;
  for (std::size_t k = 0; k < clips; ++k) m.clip(src(k), 1, 3, 3.0 * k);
  return m;
}

// The encoder's thread count in a run's arguments: what follows "-threads" after the
// encoder's pixel format; "" for none.
std::string encoder_threads_in(const std::vector<std::string>& run) {
  auto at = std::find(run.begin(), run.end(), "yuv420p");
  if (at == run.end() || run.end() - at < 3 || at[1] != "-threads") return "";
  return at[2];
}

TEST(PlanFromMachine, RunsAtOnceAndEachEncodersThreadsFor1To64Cpus) {
  struct Row {
    const char* machine;
    MachineFacts facts;
    std::size_t runs;     // at once
    const char* threads;  // each encoder's; "" for its own count
    std::size_t inputs;   // at most in a window
  };
  const Row rows[] = {
      {"1 CPU", {.cpus = 1, .available_memory = 16 * kGiB}, 1, "", 16},
      {"2 CPUs", {.cpus = 2, .available_memory = 16 * kGiB}, 2, "1", 16},
      {"16 CPUs", {.cpus = 16, .available_memory = 16 * kGiB}, 16, "1", 5},
      {"64 CPUs", {.cpus = 64, .available_memory = 16 * kGiB}, 18, "3", 4},
      {"64 CPUs, 1 GiB free", {.cpus = 64, .available_memory = kGiB}, 1, "16", 5},
  };
  const RenderManifest m = edit_of(200).manifest();  // 600 s
  for (const Row& row : rows) {
    SCOPED_TRACE(row.machine);
    auto plan = plan_render(m, facts_of(row.facts, 200));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->runs_at_once, row.runs);
    ASSERT_GE(plan->windows.size(), 2 * row.runs);
    for (const auto& run : plan->windows) {
      EXPECT_EQ(encoder_threads_in(run), row.threads);
      const auto inputs = std::count(run.begin(), run.end(), "-i");
      EXPECT_LE(inputs, static_cast<std::ptrdiff_t>(row.inputs));
      // Side by side, each decodes on one thread.
      EXPECT_EQ(std::count(run.begin(), run.end(), "-threads"),
                (row.runs > 1 ? inputs : 0) + (*row.threads ? 1 : 0));
    }
  }
}

TEST(PlanFromMachine, ARunAloneKeepsItsArgumentsUnlessTheEncoderWouldCountWrong) {
  struct Case {
    const char* machine;
    MachineFacts facts;
    const char* threads;
  };
  const Case cases[] = {
      {"nothing known", {}, ""},
      {"8 CPUs", {.cpus = 8, .affinity_cpus = 8, .available_memory = 16 * kGiB}, ""},
      {"2 of 64 CPUs by quota", {.cpus = 2, .affinity_cpus = 64}, "2"},
      {"64 CPUs", {.cpus = 64, .available_memory = 16 * kGiB}, "16"},
  };
  const RenderManifest one_clip = ManifestBuilder().clip(src(0), 2, 5, 0).manifest();
  const RenderManifest short_edit = edit_of(3).manifest();  // 9 s: two windows at most
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    // The single clip's one run, the same as before but for the thread count.
    auto fast = plan_render(one_clip, facts_of(c.facts, 1));
    auto unchanged = plan_render(one_clip, facts_of(c.facts, 1), WindowPolicy{});
    ASSERT_TRUE(fast && unchanged);
    ASSERT_TRUE(fast->windows.empty());
    EXPECT_EQ(encoder_threads_in(fast->args), c.threads);
    std::vector<std::string> without = fast->args;
    if (auto at = std::find(without.begin(), without.end(), "-threads"); at != without.end()) {
      without.erase(at, at + 2);
    }
    EXPECT_EQ(without, unchanged->args);
  }
  // Fewer windows than runs: those there are share the CPUs.
  auto few = plan_render(short_edit, facts_of({.cpus = 4, .available_memory = 16 * kGiB}, 3));
  ASSERT_TRUE(few);
  ASSERT_EQ(few->windows.size(), 2u);
  EXPECT_EQ(few->runs_at_once, 2u);
  for (const auto& run : few->windows) EXPECT_EQ(encoder_threads_in(run), "2");
  // With nothing known about the machine, the plan is the one a plan always was.
  auto known = plan_render(edit_of(40).manifest(), facts_of({}, 40));
  auto before = plan_render(edit_of(40).manifest(), facts_of({}, 40), WindowPolicy{});
  ASSERT_TRUE(known && before);
  EXPECT_EQ(known->windows, before->windows);
  EXPECT_EQ(known->args, before->args);
}

// The encoders told their threads by a machine's policy make every frame of the edit.
TEST(PlanFromMachine, EncodersToldTheirThreadsMakeEveryFrame) {
  testing::TempDir temp;
  const std::string out = (temp / "out.mp4").string();
  ManifestBuilder built;
  built.output(out).size(160, 90, 30);
  for (int k = 0; k < 6; ++k) built.clip(testing::media().long_clip, k, 2, 2.0 * k);
  const RenderManifest m = built.manifest();
  const WindowPolicy policy =
      window_policy({.cpus = 4, .affinity_cpus = 8, .available_memory = 16 * kGiB}, m.output);
  auto ready = testing::plan_with_real_ffmpeg(m, temp.path(), policy);
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_EQ(ready->plan.runs_at_once, 3u);  // 12 s: three windows of 4 s
  for (const auto& run : ready->plan.windows) EXPECT_EQ(encoder_threads_in(run), "1");
  auto failed = testing::run_plan(*ready);
  ASSERT_FALSE(failed) << *failed;
  EXPECT_EQ(testing::count_frames(out), 360);
}

// ---- The real qv, on fewer CPUs ----

// The windows' runs of `qv export --dry-run`, or its error.
Result<std::vector<std::vector<std::string>>> dry_run_windows(const RunOutput& out) {
  if (out.exit_code != 0) return fail("qv failed: " + out.stderr_bytes);
  simdjson::dom::parser parser;
  simdjson::dom::array windows;
  if (parser.parse(out.stdout_bytes)["windows"].get(windows) != simdjson::SUCCESS) {
    return fail("no windows in: " + out.stdout_bytes);
  }
  std::vector<std::vector<std::string>> runs;
  for (simdjson::dom::element window : windows) {
    runs.emplace_back();
    for (simdjson::dom::element arg : window.get_array()) {
      runs.back().emplace_back(std::string_view(arg.get_string()));
    }
  }
  return runs;
}

class DryRunOnFewerCpus : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", temp_.path().c_str(), 1);
    // 24 s at 320x180: a run alone cuts it in two windows, two runs in four.
    const std::string& clip = testing::media().long_clip;
    testing::write_file(manifest_, ManifestBuilder()
                                       .output((temp_ / "out.mp4").string())
                                       .size(320, 180, 30)
                                       .clip(clip, 0, 8, 0)
                                       .clip(clip, 2, 8, 8)
                                       .clip(clip, 4, 8, 16)
                                       .json());
  }
  void TearDown() override { unsetenv("XDG_DATA_HOME"); }

  // qv's dry run of the manifest, started as `launcher` says.
  Result<std::vector<std::vector<std::string>>> dry_run(std::vector<std::string> launcher) {
    launcher.insert(launcher.end(), {(testing::bin_dir() / "qv").string(), "export", "--dry-run",
                                     manifest_.string()});
    ProcessRunner runner(testing::bin_dir());
    auto out = runner.run(launcher.front(), {launcher.begin() + 1, launcher.end()});
    if (!out) return fail(out.error());
    return dry_run_windows(*out);
  }

  testing::TempDir temp_;
  std::filesystem::path manifest_ = temp_ / "edit.json";
};

// The CPUs this process's affinity mask allows, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// taskset's list of the first `count` allowed CPUs.
std::string first_cpus(std::size_t count) {
  const std::vector<int> cpus = allowed_cpus();
  std::string list;
  for (std::size_t k = 0; k < count && k < cpus.size(); ++k) {
    list += (k > 0 ? "," : "") + std::to_string(cpus[k]);
  }
  return list;
}

TEST_F(DryRunOnFewerCpus, TasksetToOneCpuPlansOneRun) {
  auto one = dry_run({"/usr/bin/taskset", "-c", first_cpus(1)});
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 2u);
  for (const auto& run : *one) {
    // Alone on the one CPU it sees: the encoder counts for itself, the decoders too.
    EXPECT_EQ(std::count(run.begin(), run.end(), "-threads"), 0) << join(run, " ");
  }
  if (usable_cpus() < 2 || available_memory().value_or(0) < 2 * kGiB) {
    GTEST_SKIP() << "room for one run only here";
  }
  auto two = dry_run({"/usr/bin/taskset", "-c", first_cpus(2)});
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 4u);
  for (const auto& run : *two) EXPECT_EQ(encoder_threads_in(run), "1") << join(run, " ");
}

// The cgroup files this test may write: a v2 hierarchy with the cpu controller, or v1's.
std::optional<std::filesystem::path> writable_cpu_cgroup_root() {
  if (::geteuid() != 0) return std::nullopt;
  std::ifstream controllers("/sys/fs/cgroup/cgroup.subtree_control");
  std::string line;
  if (std::getline(controllers, line) && (" " + line + " ").find(" cpu ") != std::string::npos) {
    return "/sys/fs/cgroup";
  }
  for (const char* v1 : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
    if (std::filesystem::exists(std::filesystem::path(v1) / "cpu.cfs_quota_us")) return v1;
  }
  return std::nullopt;
}

TEST_F(DryRunOnFewerCpus, ACgroupQuotaOfOneCpuPlansOneRunWithOneEncoderThread) {
  if (affinity_cpus() < 2) GTEST_SKIP() << "fewer than 2 CPUs here";
  const auto root = writable_cpu_cgroup_root();
  if (!root) GTEST_SKIP() << "no cgroup with a cpu controller this test may write";
  const std::filesystem::path group = *root / ("qv-test-" + std::to_string(::getpid()));
  std::error_code error;
  if (!std::filesystem::create_directory(group, error)) {
    GTEST_SKIP() << "cannot make a cgroup: " << error.message();
  }
  const bool v2 = std::filesystem::exists(group / "cpu.max");
  const std::filesystem::path quota = group / (v2 ? "cpu.max" : "cpu.cfs_quota_us");
  {
    std::ofstream out(quota);
    out << (v2 ? "100000 100000\n" : "100000\n");
  }
  if (!testing::read_file(quota).starts_with("100000")) {
    std::filesystem::remove(group, error);
    GTEST_SKIP() << "the cgroup's quota cannot be set";
  }
  const std::string procs = (group / "cgroup.procs").string();
  ProcessRunner runner(testing::bin_dir());
  auto moved = runner.run("/bin/sh", {"-c", "echo $$ > \"$0\"", procs});
  if (!moved || moved->exit_code != 0) {
    std::filesystem::remove(group, error);
    GTEST_SKIP() << "cannot move a process into the cgroup";
  }
  // The shell moves itself into the cgroup, then becomes qv on two CPUs: the quota, not
  // the affinity mask, leaves one.
  auto windows = dry_run({"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", procs,
                          "/usr/bin/taskset", "-c", first_cpus(2)});
  std::filesystem::remove(group, error);
  ASSERT_TRUE(windows) << windows.error();
  ASSERT_EQ(windows->size(), 2u);
  for (const auto& run : *windows) {
    // The encoder would count two CPUs: it is told one.
    EXPECT_EQ(encoder_threads_in(run), "1") << join(run, " ");
    EXPECT_EQ(std::count(run.begin(), run.end(), "-threads"), 1);
  }
}

}  // namespace
}  // namespace qv
