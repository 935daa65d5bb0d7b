#include "export/export_job.h"

#include <sys/stat.h>

#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "export/graph_text.h"
#include "export/render_file.h"
#include "os/fs.h"
#include "os/machine.h"
#include "os/random_hex.h"

namespace qv {
namespace {

// How an export's runs fail.
constexpr FailureWords kExportFailure{.failed = "export failed", .says_why = true};

// Runs the windows, as many at a time as the plan says, each on a thread of its own, and
// reports their progress summed over the whole edit. A window that fails ends the whole
// export: its text is kept and every other run stopped. Their stall watches share one
// clock, so a window slow to its first frame is not hung while the others move.
class WindowRuns {
 public:
  WindowRuns(const ExportPlan& plan, std::filesystem::path ffmpeg, ExportServices& services,
             Job& job)
      : plan_(plan),
        ffmpeg_(std::move(ffmpeg)),
        services_(services),
        job_(job),
        throttle_(plan.total_sec),
        done_(plan.windows.size(), 0) {
    for (std::int64_t frames : plan.window_frames) total_frames_ += frames;
  }
  WindowRuns(const WindowRuns&) = delete;
  WindowRuns& operator=(const WindowRuns&) = delete;

  // Blocks until every window has ended, or the export has; the failure that ended it, if
  // a window's did.
  std::optional<std::string> run() {
    const std::size_t count =
        std::min(std::max<std::size_t>(plan_.runs_at_once, 1), plan_.windows.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < count; ++t) {
      try {
        threads.emplace_back([this] { work(); });
      } catch (const std::system_error& error) {
        end_export_with(std::string("export process error: ") + error.what());
        break;
      }
    }
    for (std::thread& thread : threads) thread.join();
    return failure_;
  }

 private:
  void work() {
    for (;;) {
      std::size_t k;
      {
        std::lock_guard lock(mutex_);
        if (next_ == plan_.windows.size() || job_.stopping()) return;
        k = next_++;
      }
      if (!run_window(k)) return;
    }
  }

  bool run_window(std::size_t k) {
    auto spawned = services_.runner.spawn(ffmpeg_, plan_.windows[k]);
    if (!spawned) return end_export_with("ffmpeg failed to start: " + spawned.error());
    job_.adopt(spawned->child);
    ErrorTail tail;
    auto end = read_to_end(
        *spawned,
        [&](std::string& line) {
          if (auto frames = parse_frame_count(line)) moved(k, *frames);
        },
        [&](std::string& line) { tail.add(line); }, StallWatch{services_.stall_limit, &clock_});
    job_.release(spawned->child);
    if (!end) return end_export_with("export process error: " + end.error());
    if (!end->succeeded()) {
      return end_export_with(run_failure(*end, services_.stall_limit, kExportFailure, tail));
    }
    return true;
  }

  // The edit's progress is how many of its frames the windows have made between them.
  // (Their output times are no measure: each keeps its sources' clocks.)
  void moved(std::size_t k, std::int64_t frames) {
    std::lock_guard lock(mutex_);
    if (frames <= done_[k] || total_frames_ <= 0) return;
    done_[k] = frames;
    std::int64_t sum = 0;
    for (std::int64_t made : done_) sum += made;
    const double share = std::min(1.0, static_cast<double>(sum) / total_frames_);
    auto progress = throttle_.on_position(std::llround(share * plan_.total_sec * 1000000));
    if (progress && services_.on_progress) services_.on_progress(*progress);
  }

  // A run killed because the export was already ending is no failure of its own.
  bool end_export_with(std::string text) {
    std::lock_guard lock(mutex_);
    if (job_.stop()) failure_ = std::move(text);
    return false;
  }

  const ExportPlan& plan_;
  const std::filesystem::path ffmpeg_;
  ExportServices& services_;
  Job& job_;
  ProgressClock clock_;
  std::mutex mutex_;  // guards what follows
  std::size_t next_ = 0;
  ProgressThrottle throttle_;
  std::vector<std::int64_t> done_;  // frames each window has made
  std::int64_t total_frames_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace

namespace {

std::optional<ExportProgress> export_progress(const std::optional<ProgressReading>& reading) {
  if (!reading) return std::nullopt;
  return ExportProgress{reading->percent, reading->out_time_sec, reading->total_sec};
}

}  // namespace

std::optional<ExportProgress> ProgressThrottle::on_line(std::string_view line) {
  return export_progress(meter_.on_line(line));
}

std::optional<ExportProgress> ProgressThrottle::on_position(std::int64_t micros) {
  return export_progress(meter_.on_position(micros));
}

namespace {

// The end of the run that wrote the render file made into the export's result: the file moved
// onto the output, or the failure. The job's finish() tells whether cancel_export stopped it.
Result<ExportResult> finish_render(const Result<RunEnd>& end, const ErrorTail& tail,
                                   RenderFile& render_file, const ExportServices& services,
                                   Job& job) {
  const std::string output = render_file.destination().string();
  // The user reads the destination's name, not that of the file it was rendered into.
  auto named = [&](std::string text) {
    const std::string temp = render_file.path().string();
    for (std::size_t at; (at = text.find(temp)) != std::string::npos;) {
      text.replace(at, temp.size(), output);
    }
    return text;
  };
  const bool success = end && end->succeeded();
  const bool canceled = job.finish();
  if (canceled && !success) return ExportResult{"", true};
  if (!end) return fail("export process error: " + end.error());
  if (!success) return fail(named(run_failure(*end, services.stall_limit, kExportFailure, tail)));
  struct stat st {};
  if (::stat(render_file.path().c_str(), &st) != 0) {
    return fail("export finished but no output file was written");
  }
  if (st.st_size == 0) return fail("export produced an empty file");
  QV_TRY(render_file.move_into_place());
  return ExportResult{output, false};
}

// Runs the windows, then the last run into the render file.
Result<ExportResult> run_ready(ReadyExport& ready, ExportServices& services, Job& job) {
  // Declared first, so it goes last: once every run has ended and the pipe is closed, the
  // temporary folder goes, and the render file unless it was moved into place.
  struct Cleanup {
    ReadyExport& ready;
    ~Cleanup() {
      if (ready.temp_dir) ready.temp_dir->remove();
      ready.render_file.reset();
    }
  } cleanup{ready};
  const ExportPlan& plan = ready.plan;
  RenderFile& render_file = *ready.render_file;
  auto give_up = [&](std::string text) -> Result<ExportResult> {
    if (job.finish()) return ExportResult{"", true};
    return fail(std::move(text));
  };
  auto ffmpeg = services.runner.sidecar("ffmpeg");
  if (!ffmpeg) return give_up("ffmpeg sidecar unavailable: " + ffmpeg.error());

  if (!plan.windows.empty()) {
    WindowRuns windows(plan, *ffmpeg, services, job);
    const std::optional<std::string> failure = windows.run();
    if (failure || job.stopping()) {
      return give_up(failure.value_or(std::string(kExportFailure.failed) + ": stopped"));
    }
  }

  auto spawned = services.runner.spawn(*ffmpeg, plan.args);
  if (!spawned) return give_up("ffmpeg failed to start: " + spawned.error());
  job.adopt(spawned->child);

  // A join's own progress would start again from 0: the windows have told it already.
  const bool joining = !plan.windows.empty();
  ProgressThrottle throttle(plan.total_sec);
  ErrorTail tail;
  auto end = read_to_end(
      *spawned,
      [&](std::string& line) {
        if (joining) return;
        if (auto progress = throttle.on_line(line); progress && services.on_progress) {
          services.on_progress(*progress);
        }
      },
      [&](std::string& line) { tail.add(line); }, StallWatch{services.stall_limit});
  job.release(spawned->child);

  return finish_render(end, tail, render_file, services, job);
}

// The export's own runner: the place made, the plan's files written, ffmpeg run.
class FfmpegPlanRunner final : public PlanRunner {
 public:
  Result<ExportResult> run(const RenderManifest& m, PlanFacts facts, ExportServices& services,
                           Job& job) override {
    auto ready = ready_export(m, std::move(facts), services.temp_parent, services.windows);
    if (!ready) {
      if (job.finish()) return ExportResult{"", true};
      return std::move(ready).take_error();
    }
    return run_ready(*ready, services, job);
  }
};

}  // namespace

Result<ExportResult> DryRunPlanRunner::run(const RenderManifest& m, PlanFacts facts,
                                           ExportServices& services, Job& job) {
  const auto temp_dir = services.temp_parent
                            ? std::make_unique<ExportTempDir>(*services.temp_parent)
                            : std::make_unique<ExportTempDir>();
  facts.temp_folder = temp_dir->path();
  auto plan = [&]() -> Result<ExportPlan> {
    facts.render_path = render_file_beside(m.output.path, QV_TRY(random_hex(8)));
    return build_plan(m, facts, services.windows);
  }();
  if (job.finish()) return ExportResult{"", true};
  if (!plan) return std::move(plan).take_error();
  plan_ = std::move(*plan);
  return ExportResult{m.output.path, false};
}

MachineFacts this_machine() {
  return {.cpus = usable_cpus(),
          .affinity_cpus = affinity_cpus(),
          .available_memory = available_memory().value_or(0)};
}

Result<ExportResult> export_render(const RenderManifest& manifest, ExportServices& services) {
  // Registered before the pre-flight, so that a cancel stops the probing too.
  auto job = services.jobs.begin(std::string(kExportJobKey));
  auto facts = prepare_export(manifest, services.checks, services.fonts, job.get());
  if (!facts || job->stopping()) {
    if (job->finish()) return ExportResult{"", true};
    if (!facts) return std::move(facts).take_error();
  }
  // Read for each export: a quota or the free memory may have changed since the last.
  facts->machine = this_machine();
  FfmpegPlanRunner ffmpeg_runs;
  PlanRunner& runner = services.plan_runner ? *services.plan_runner : ffmpeg_runs;
  return runner.run(manifest, std::move(*facts), services, *job);
}

Result<ExportResult> run_export_plan(ReadyExport& ready, ExportServices& services) {
  auto job = services.jobs.begin(std::string(kExportJobKey));
  return run_ready(ready, services, *job);
}

Result<void> cancel_export(Jobs& jobs) {
  jobs.cancel(kExportJobKey);
  return {};
}

}  // namespace qv
