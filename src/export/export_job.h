// Running an export: the plan's ffmpeg runs started, their progress reported, their end
// turned into the result the page gets; and stopping them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "export/manifest.h"
#include "export/prepare.h"
#include "ffmpeg/jobs.h"
#include "ffmpeg/progress.h"
#include "ffmpeg/progress_line.h"
#include "ffmpeg/run_watch.h"
#include "ffmpeg/runner.h"

namespace qv {

struct ExportProgress {
  double percent = 0;  // 0 to 100, or -1 when the length is unknown
  double out_time_sec = 0;
  double total_sec = 0;
};

struct ExportResult {
  std::string output_path;  // "" when canceled
  bool canceled = false;
};

// The one key exports run under: cancel_export stops the latest.
inline constexpr std::string_view kExportJobKey = "export";

// Turns progress lines into the events worth sending: the first always, then only when the
// percentage moved by half a point or more; every line when the length is unknown.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(double total_sec) : meter_(total_sec) {}
  std::optional<ExportProgress> on_line(std::string_view line);
  std::optional<ExportProgress> on_position(std::int64_t micros);

 private:
  ProgressMeter meter_;
};

// What this machine offers an export's runs now: its usable CPUs and available memory.
MachineFacts this_machine();

struct ExportServices;

// Carries out an export whose checks have passed and whose facts are known, and ends `job`
// whichever way it goes. The export's own runner gives the plan a place on disk, writes
// its files and runs ffmpeg; DryRunPlanRunner only names the place and keeps the plan.
// Both make the plan with build_plan, so what a dry run shows is what would run.
class PlanRunner {
 public:
  virtual ~PlanRunner() = default;
  virtual Result<ExportResult> run(const RenderManifest& manifest, PlanFacts facts,
                                   ExportServices& services, Job& job) = 0;
};

// Makes the plan for a place it only names (a temporary folder and a render file that are
// never made) and keeps it; writes and runs nothing.
class DryRunPlanRunner final : public PlanRunner {
 public:
  Result<ExportResult> run(const RenderManifest& manifest, PlanFacts facts,
                           ExportServices& services, Job& job) override;
  // The plan of the last export run, if any.
  const std::optional<ExportPlan>& plan() const { return plan_; }

 private:
  std::optional<ExportPlan> plan_;
};

// What an export needs from its surroundings.
struct ExportServices {
  ProcessRunner& runner;
  MediaChecks& checks;
  FontDirs fonts;
  Jobs& jobs;
  std::function<void(const ExportProgress&)> on_progress;
  // A run without progress for this long is stopped and fails.
  std::chrono::seconds stall_limit = kFfmpegStallLimit;
  // How the edit is cut into time windows, and how many of them run at once; unset, as
  // this machine allows for the output (window_policy).
  std::optional<WindowPolicy> windows = std::nullopt;
  // Where the export's temporary folder goes, made if missing; the system temporary folder
  // when unset or when it cannot be made.
  std::optional<std::filesystem::path> temp_parent = std::nullopt;
  // What carries out the plan; ffmpeg's runs when none.
  PlanRunner* plan_runner = nullptr;
};

Result<ExportResult> export_render(const RenderManifest& manifest, ExportServices& services);

// Runs an export made ready: its windows, as many at once as its plan says,
// then the run that joins their pieces into the render file, which then replaces the
// output. Its temporary folder is removed whichever way it ends.
Result<ExportResult> run_export_plan(ReadyExport& ready, ExportServices& services);

// Kills every run of the current export, if any; that export then replies canceled.
Result<void> cancel_export(Jobs& jobs);

}  // namespace qv
