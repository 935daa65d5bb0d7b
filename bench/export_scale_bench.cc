// Long edits at 1080p: the edit in one window against the edit in time windows.
//
//   build/default/bin/export_scale_bench [K...]
//
// Edits of 50 and 200 clips of 0.2 s at 1920x1080, 30 fps, cut with fractional in-points
// from one generated 60 s 1080p source, over a music bed so that the audio mix runs too.
// Each edit is rendered
//   - as one window of plan_export (no bound on inputs), its run and then the join;
//   - the way the app renders it: export_render through app.invoke (windows of
//     kMaxOpenInputs pieces);
//   - for each K given on the command line, planned with max_inputs = K and run by
//     run_export_plan, as export_render does, so that K can be chosen by measuring.
// Printed for each: the peak memory of the largest process, the wall time, and the video
// frames ffprobe decodes against round(durationSec x fps), beside the targets.
//
// Peak memory: every measurement runs in a forked child of this bench, which reaps all it
// started and then reads getrusage(RUSAGE_CHILDREN).ru_maxrss, the peak resident size of
// its largest descendant (ffmpeg, for these runs). The child is forked before it makes
// anything with threads of its own, and leaves by _exit.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "bridge/manifest_json.h"
#include "export/export_job.h"
#include "export/graph_text.h"
#include "export/plan.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint32_t kFps = 30;
constexpr double kClipSec = 0.2;
constexpr double kMemoryTargetGiB = 0.75;
constexpr int kMemoryTargetClips = 200;
constexpr double kWallTargetRatio = 0.7;

double rounded(double value) { return std::round(value * 1000) / 1000; }

// What a measuring child sends back.
struct Measured {
  bool ok = false;
  double wall_sec = 0;
  long peak_kb = 0;   // the largest descendant's peak resident size
  long segments = 0;  // the plan's window runs
  char error[512] = {};
};

// Runs `body` in a forked child and returns what it measured, with the peak of the child's
// largest descendant. `body` fills wall_sec, segments and, on failure, error.
Measured in_child(const std::function<void(Measured&)>& body) {
  Measured result;
  int fds[2];
  if (::pipe(fds) != 0) {
    std::snprintf(result.error, sizeof result.error, "pipe: %s", std::strerror(errno));
    return result;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::snprintf(result.error, sizeof result.error, "fork: %s", std::strerror(errno));
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    Measured measured;
    body(measured);
    // Whatever the runners left behind is reaped first, so that it is counted.
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    measured.peak_kb = usage.ru_maxrss;
    [[maybe_unused]] auto written = ::write(fds[1], &measured, sizeof measured);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&result);
  while (got < sizeof result) {
    const ssize_t n = ::read(fds[0], bytes + got, sizeof result - got);
    if (n <= 0) break;
    got += std::size_t(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != sizeof result) {
    result = Measured{};
    std::snprintf(result.error, sizeof result.error, "measuring child died (status %d)", status);
  }
  return result;
}

void set_error(Measured& measured, const std::string& text) {
  measured.ok = false;
  std::snprintf(measured.error, sizeof measured.error, "%s", text.c_str());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The one-graph plan, run as one ffmpeg with its arguments. Planning is not timed.
void one_graph(const std::string& json, Measured& out) {
  auto manifest = qv::decode_manifest(json);
  if (!manifest) return set_error(out, manifest.error());
  qv::Application app(qv::AppConfig{});
  auto ffmpeg = app.runner().sidecar("ffmpeg");
  if (!ffmpeg) return set_error(out, ffmpeg.error());
  auto plan =
      qv::plan_export(*manifest, app.media_checks(), app.font_dirs(), std::nullopt,
                      qv::WindowPolicy{.max_inputs = std::numeric_limits<std::size_t>::max(),
                                       .frames = std::numeric_limits<std::int64_t>::max() / 4});
  if (!plan) return set_error(out, plan.error());
  out.segments = long(plan->plan.windows.size());
  const auto start = Clock::now();
  // The one window, then the join that adds the sound.
  std::vector<const std::vector<std::string>*> runs;
  for (const auto& window : plan->plan.windows) runs.push_back(&window);
  runs.push_back(&plan->plan.args);
  for (const auto* args : runs) {
    auto run = app.runner().run(*ffmpeg, *args);
    if (!run) return set_error(out, run.error());
    if (run->exit_code != 0) {
      return set_error(out, "ffmpeg failed: " + run->stderr_bytes.substr(0, 400));
    }
  }
  out.wall_sec = seconds_since(start);
  out.ok = true;
}

// The windowed plan as the page gets it: export_render through app.invoke, timed from the
// call to the reply (planning included). The windows are counted from a plan made
// beforehand and dropped.
void through_the_app(const std::string& json, Measured& out) {
  auto manifest = qv::decode_manifest(json);
  if (!manifest) return set_error(out, manifest.error());
  qv::Application app(qv::AppConfig{});
  {
    auto plan = qv::plan_export(*manifest, app.media_checks(), app.font_dirs());
    if (!plan) return set_error(out, plan.error());
    out.segments = long(plan->plan.windows.size());
  }
  const auto start = Clock::now();
  std::promise<qv::Reply> done;
  app.invoke("export_render", "{\"manifest\":" + json + "}",
             [&](qv::Reply reply) { done.set_value(std::move(reply)); });
  auto reply = done.get_future().get();
  out.wall_sec = seconds_since(start);
  if (!reply) return set_error(out, reply.error());
  out.ok = true;
}

// The windowed plan with at most `k` timeline inputs a window, planned and run the way
// export_render does it, timed from the plan on.
void with_segment_size(const std::string& json, std::size_t k, Measured& out) {
  auto manifest = qv::decode_manifest(json);
  if (!manifest) return set_error(out, manifest.error());
  qv::Application app(qv::AppConfig{});
  qv::ExportServices services{.runner = app.runner(),
                              .checks = app.media_checks(),
                              .fonts = app.font_dirs(),
                              .jobs = app.jobs(),
                              .on_progress = nullptr};
  services.windows = qv::window_policy(qv::this_machine(), manifest->output);
  services.windows->max_inputs = k;
  const auto start = Clock::now();
  auto plan =
      qv::plan_export(*manifest, services.checks, services.fonts, std::nullopt, services.windows);
  if (!plan) return set_error(out, plan.error());
  out.segments = long(plan->plan.windows.size());
  auto result = qv::run_export_plan(*plan, services);
  out.wall_sec = seconds_since(start);
  if (!result) return set_error(out, result.error());
  out.ok = true;
}

// The video frames ffprobe decodes from `file`; -1 when it cannot read it.
long decoded_frames(qv::ProcessRunner& runner, const fs::path& file) {
  auto run = runner.run("/usr/bin/ffprobe",
                        {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                         "stream=nb_read_frames", "-of", "csv=p=0", file.string()});
  if (!run || run->exit_code != 0) return -1;
  return std::atol(run->stdout_bytes.c_str());
}

std::string manifest_json(const fs::path& source, const fs::path& bed, const fs::path& out,
                          int clips) {
  std::string video;
  for (int i = 0; i < clips; ++i) {
    video += std::string(i ? "," : "") + R"({"sourcePath":")" + source.string() +
             R"(","srcInSec":)" + qv::shortest(rounded(std::fmod(0.37 * i, 55))) +
             ",\"durSec\":" + qv::shortest(kClipSec) +
             ",\"atSec\":" + qv::shortest(rounded(kClipSec * i)) + "}";
  }
  const double duration = rounded(kClipSec * clips);
  return R"({"version":1,"output":{"path":")" + out.string() +
         R"(","width":1920,"height":1080,"fps":)" + std::to_string(kFps) +
         "},\"durationSec\":" + qv::shortest(duration) + ",\"video\":[" + video +
         R"(],"audio":[{"sourcePath":")" + bed.string() + R"(","srcInSec":0,"durSec":)" +
         qv::shortest(duration) + R"(,"atSec":0,"gain":0.8}]})";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const unsigned long k = std::strtoul(argv[i], &end, 10);
    if (!end || *end || k == 0) {
      std::fprintf(stderr, "usage: %s [K...]   (K: timeline inputs a window may open, 1 or more)\n",
                   argv[0]);
      return 2;
    }
    sizes.push_back(k);
  }

  // No Application here: the measuring children are forked from a process without threads.
  qv::ProcessRunner runner;
  auto ffmpeg = runner.sidecar("ffmpeg");
  if (!ffmpeg) {
    std::fprintf(stderr, "%s\n", ffmpeg.error().c_str());
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("qv-scale-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto make = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-y", "-loglevel", "error"});
    auto run = runner.run(*ffmpeg, args);
    if (run && run->exit_code == 0) return true;
    std::fprintf(stderr, "cannot make the test media: %s\n",
                 run ? run->stderr_bytes.c_str() : run.error().c_str());
    return false;
  };
  const fs::path source = dir / "source-1080p.mp4", bed = dir / "music.wav", out = dir / "out.mp4";
  std::fprintf(stderr, "making a 60 s 1080p source...\n");
  if (!make({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=60", "-c:v", "libx264",
             "-preset", "ultrafast", "-pix_fmt", "yuv420p", source.string()}) ||
      !make({"-f", "lavfi", "-i", "sine=frequency=220:duration=60", bed.string()})) {
    fs::remove_all(dir);
    return 1;
  }

  std::printf("%-9s %-34s %4s %9s %9s %8s %8s %8s %7s %7s\n", "edit", "run", "segs", "peak MB",
              "target", "wall s", "x 1-run", "target", "frames", "asked");
  for (const int clips : {50, 200}) {
    const std::string json = manifest_json(source, bed, out, clips);
    const long asked = std::lround(rounded(kClipSec * clips) * kFps);
    const std::string edit = std::to_string(clips) + " clips";
    double reference_wall = 0;

    auto report = [&](const std::string& name, const Measured& m, bool is_reference) {
      long frames = -1;
      if (m.ok) frames = decoded_frames(runner, out);
      std::error_code ignored;
      fs::remove(out, ignored);
      if (!m.ok) {
        std::printf("%-9s %-34s failed: %s\n", edit.c_str(), name.c_str(), m.error);
        std::fflush(stdout);
        return;
      }
      if (is_reference) reference_wall = m.wall_sec;
      const double peak_mb = m.peak_kb / 1024.0;
      char memory_target[16] = "-", wall_target[16] = "-", ratio[16] = "1.00";
      if (!is_reference) {
        if (clips == kMemoryTargetClips) {
          std::snprintf(memory_target, sizeof memory_target, "<=%.0f", kMemoryTargetGiB * 1024);
        }
        std::snprintf(wall_target, sizeof wall_target, "<=%.2f", kWallTargetRatio);
        if (reference_wall > 0) {
          std::snprintf(ratio, sizeof ratio, "%.2f", m.wall_sec / reference_wall);
        } else {
          std::snprintf(ratio, sizeof ratio, "?");
        }
      }
      std::printf("%-9s %-34s %4ld %9.0f %9s %8.2f %8s %8s %7ld %7ld%s\n", edit.c_str(),
                  name.c_str(), m.segments, peak_mb, memory_target, m.wall_sec, ratio, wall_target,
                  frames, asked, frames == asked ? "" : "  <- frame count differs");
      std::fflush(stdout);
    };

    std::fprintf(stderr, "%s: one graph...\n", edit.c_str());
    report("one graph (ffmpeg, same args)", in_child([&](Measured& m) { one_graph(json, m); }),
           true);
    std::fprintf(stderr, "%s: export_render...\n", edit.c_str());
    report("windowed (export_render, K=" + std::to_string(qv::kMaxOpenInputs) + ")",
           in_child([&](Measured& m) { through_the_app(json, m); }), false);
    for (const std::size_t k : sizes) {
      std::fprintf(stderr, "%s: K=%zu...\n", edit.c_str(), k);
      report("windowed (run_export_plan, K=" + std::to_string(k) + ")",
             in_child([&](Measured& m) { with_segment_size(json, k, m); }), false);
    }
  }
  std::printf(
      "targets: peak memory of the largest process at most %.2f GiB at %d clips; wall "
      "time at most %.1fx the one-graph run; frames exactly round(durationSec x fps)\n",
      kMemoryTargetGiB, kMemoryTargetClips, kWallTargetRatio);
  fs::remove_all(dir);
  return 0;
}
