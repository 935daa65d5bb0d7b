// The I/O around the pure export plan: before it, the manifest's files looked up, its
// sounding sources probed, ffmpeg asked for its subtitle filter and the fonts found; after
// it, the temporary folder made and the plan's files written into it. plan_export does all
// three; the dry run does only the first two and writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "export/fonts.h"
#include "export/manifest.h"
#include "export/media_checks.h"
#include "export/plan.h"
#include "export/render/layers.h"
#include "export/temp_dir.h"
#include "ffmpeg/runner.h"

namespace qv {

struct ExportPlan {
  // The run that writes the output, its path last: the whole export, or the join of the
  // windows' pieces.
  std::vector<std::string> args;
  // The time windows' runs, each writing its piece into the temporary directory; empty
  // for a plan of one run.
  std::vector<std::vector<std::string>> windows;
  std::vector<std::int64_t> window_frames;  // how many frames each window renders
  double total_sec = 0;                     // what progress is measured against
  // Holds the files the arguments refer to; removed with the plan.
  std::unique_ptr<ExportTempDir> temp_dir;
};

// The checks of the manifest that come before anything is touched, in order, with its
// files looked up.
Result<void> validate_manifest(const RenderManifest& manifest);

// What plan_render needs to know about `manifest`, found out in the order the checks need
// it, so that nothing a check refuses is ever handed to ffmpeg: the files looked up and
// checked, then the sounding sources probed (each run handed to `control`, when given, so
// that a cancel stops it) and their number checked, then the subtitle filter and the fonts.
// `temp_folder` is where the plan is to put its files; nothing is made there.
Result<PlanFacts> prepare_export(const RenderManifest& manifest, MediaChecks& checks,
                                 const FontDirs& fonts, std::filesystem::path temp_folder,
                                 RunControl* control = nullptr);

// Plans `manifest` and makes what the plan reads: `temp_dir`, then each planned file in
// order. When the folder could not be made under the name the facts gave and was made
// under another, the plan is made again for that name.
Result<PlannedExport> plan_and_write(const RenderManifest& manifest, PlanFacts facts,
                                     ExportTempDir& temp_dir, const WindowPolicy& policy = {});

// `temp_parent` is where the export's temporary directory goes (the system's by default);
// `policy` says how the edit is cut into time windows; the pre-flight's ffmpeg runs are
// handed to `control`, when given, so that a cancel stops them.
Result<ExportPlan> plan_export(const RenderManifest& manifest, MediaChecks& checks,
                               const FontDirs& fonts,
                               const std::optional<std::filesystem::path>& temp_parent = {},
                               const WindowPolicy& policy = {}, RunControl* control = nullptr);

// build_text_overlays with its fonts found and its text files written into `temp_dir`
// (created unless the list is empty).
Result<std::string> build_overlays(const FontDirs& fonts, const std::vector<Overlay>& overlays,
                                   std::uint32_t height, ExportTempDir& temp_dir, bool burn_in);

// push_overlay_elements with each picture written into `temp_dir`, which is created if
// needed. What was written before a failure stays; `context` is left as it was when a
// file cannot be written.
Result<StackGraph> push_overlay_elements(BuilderContext& context, std::string_view base,
                                         const std::vector<const OverlayEl*>& sorted,
                                         std::uint32_t width, std::uint32_t height,
                                         std::uint32_t fps, double duration_sec,
                                         ExportTempDir& temp_dir);

}  // namespace qv
