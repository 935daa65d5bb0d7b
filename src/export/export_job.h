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

// Turns progress lines (read as parse_out_time_us reads them) into the events worth
// sending: the first always, then only when the percentage moved by half a point or more;
// every line when the length is unknown.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(double total_sec) : meter_(parse_out_time_us, total_sec) {}
  std::optional<ExportProgress> on_line(std::string_view line);
  std::optional<ExportProgress> on_position(std::int64_t micros);

 private:
  ProgressMeter meter_;
};

// As many windows at once as the machine has cores.
WindowPolicy default_window_policy();

// What an export needs from its surroundings.
struct ExportServices {
  ProcessRunner& runner;
  MediaChecks& checks;
  FontDirs fonts;
  Jobs& jobs;
  std::function<void(const ExportProgress&)> on_progress;
  // A run without progress for this long is stopped and fails.
  std::chrono::seconds stall_limit = kFfmpegStallLimit;
  // How the edit is cut into time windows, and how many of them run at once.
  WindowPolicy windows = default_window_policy();
  // Where the export's temporary folder goes; the system temporary folder when unset.
  std::optional<std::filesystem::path> temp_parent = std::nullopt;
};

Result<ExportResult> export_render(const RenderManifest& manifest, ExportServices& services);

// Runs a planned export to `output_path` (the plan's output): its windows, as many at
// once as the services' policy says, then the run that joins their pieces. The plan's
// temporary directory is removed whichever way it ends.
Result<ExportResult> run_export_plan(ExportPlan& plan, const std::string& output_path,
                                     ExportServices& services);

// Kills every run of the current export, if any; that export then replies canceled.
Result<void> cancel_export(Jobs& jobs);

}  // namespace qv
