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
#include "result.h"
#include "sidecar/encoder.h"

namespace qv {

// What the plan asks of ffmpeg before rendering. Failures degrade: a file that cannot be
// probed has no audio, an ffmpeg that cannot list its filters has no subtitle filter.
class MediaChecks {
 public:
  virtual ~MediaChecks() = default;
  // For each path: whether ffmpeg finds an audio stream in it.
  virtual std::vector<bool> has_audio(const std::vector<std::string>& paths) = 0;
  // Whether ffmpeg has the "subtitles" or "ass" filter.
  virtual bool can_burn_subtitles() = 0;
};

struct ExportPlan {
  std::vector<std::string> args;  // ffmpeg's arguments, the output path last
  double total_sec = 0;           // what progress is measured against
  // Holds the files the arguments refer to; removed with the plan.
  std::unique_ptr<ExportTempDir> temp_dir;
};

// The checks of the manifest that come before anything is touched, in order.
Result<void> validate_manifest(const RenderManifest& manifest);

// The 64-bit bit rate in kbit/s: width x height x fps / 10000, at least 4000.
std::uint64_t video_bitrate_kbps(const RenderOutputSpec& output);

// `temp_parent` is where the export's temporary directory goes (the system's by default).
Result<ExportPlan> plan_export(const RenderManifest& manifest, MediaChecks& checks,
                               const FontDirs& fonts,
                               const std::optional<std::filesystem::path>& temp_parent = {});

}  // namespace qv
