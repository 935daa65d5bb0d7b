// Planning an export: the manifest checked, its audio sources probed, the caption, text
// and picture files written, and the one ffmpeg argument list that renders the edit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "export/manifest.h"
#include "export/overlays.h"
#include "export/temp_dir.h"
#include "base/result.h"
#include "ffmpeg/encoder.h"
#include "ffmpeg/runner.h"

namespace qv {

// What the plan asks of ffmpeg before rendering. Failures degrade: a file that cannot be
// probed has no audio, an ffmpeg that cannot list its filters has no subtitle filter.
class MediaChecks {
 public:
  virtual ~MediaChecks() = default;
  // For each path: whether ffmpeg finds an audio stream in it.
  virtual std::vector<bool> has_audio(const std::vector<std::string>& paths) = 0;
  // The same, with every run started handed to `control` (none: not stoppable). Once the job
  // stops, the answers left are "no", and the export is not rendered.
  virtual std::vector<bool> has_audio(const std::vector<std::string>& paths, RunControl* control) {
    (void)control;
    return has_audio(paths);
  }
  // Whether ffmpeg has the "subtitles" or "ass" filter.
  virtual bool can_burn_subtitles() = 0;
};

// Above this many inputs on the main timeline, the timeline is rendered in segments: one
// ffmpeg run opening every clip at once holds some 37 MB per 1080p input.
inline constexpr std::size_t kMaxOpenInputs = 16;

// Video layers and picture elements all go into the final run; more than this many
// together are refused. Pictures are stills and cost far less than video inputs, so the
// bound is looser than the timeline's.
inline constexpr std::size_t kMaxOverlayInputs = 64;

struct ExportPlan {
  std::vector<std::string> args;  // ffmpeg's arguments, the output path last
  // A long timeline's segment runs, in order, empty for a plan of one run. Each writes its
  // frames as raw yuv420p at the output size into `pipe_path`, one after another; the run
  // of `args` reads them from there as its input 0, as one stream.
  std::vector<std::vector<std::string>> segments;
  std::filesystem::path pipe_path;  // the named pipe, made in the temporary directory
  double total_sec = 0;           // what progress is measured against
  // Holds the files the arguments refer to; removed with the plan.
  std::unique_ptr<ExportTempDir> temp_dir;
};

// The checks of the manifest that come before anything is touched, in order.
Result<void> validate_manifest(const RenderManifest& manifest);

// The 64-bit bit rate in kbit/s: width x height x fps / 10000, at least 4000.
std::uint64_t video_bitrate_kbps(const RenderOutputSpec& output);

// `temp_parent` is where the export's temporary directory goes (the system's by default);
// `max_inputs` is how many inputs one run may open for the main timeline before it is cut
// into segments; the pre-flight's ffmpeg runs are handed to `control`, when given, so that
// a cancel stops them.
Result<ExportPlan> plan_export(const RenderManifest& manifest, MediaChecks& checks,
                               const FontDirs& fonts,
                               const std::optional<std::filesystem::path>& temp_parent = {},
                               std::size_t max_inputs = kMaxOpenInputs,
                               RunControl* control = nullptr);

}  // namespace qv
