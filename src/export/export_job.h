// Running an export: the plan's ffmpeg started, its progress reported, its end turned into
// the result the page gets; and stopping it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "export/manifest.h"
#include "export/plan.h"
#include "result.h"
#include "sidecar/progress_line.h"
#include "sidecar/runner.h"
#include "state.h"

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

inline constexpr std::size_t kStderrTailLines = 16;
inline constexpr std::size_t kErrorTailChars = 400;

// Turns progress lines into the events worth sending: the first always, then only when
// the percentage moved by half a point or more; every line when the length is unknown.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(double total_sec) : total_sec_(total_sec) {}
  std::optional<ExportProgress> on_line(std::string_view line);

 private:
  double total_sec_;
  double last_percent_ = -2.0;
};

// What an export needs from its surroundings.
struct ExportServices {
  ProcessRunner& runner;
  MediaChecks& checks;
  FontDirs fonts;
  ExportProc& state;
  std::function<void(const ExportProgress&)> on_progress;
  // A run without progress for this long is stopped and fails.
  std::chrono::seconds stall_limit = kFfmpegStallLimit;
};

Result<ExportResult> export_render(const RenderManifest& manifest, ExportServices& services);

// Kills the running export, if any.
Result<void> cancel_export(ExportProc& state);

}  // namespace qv
