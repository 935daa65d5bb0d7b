// The I/O around the pure export plan: before it, the manifest's files looked up, its
// sounding sources probed, ffmpeg asked for its subtitle filter and the fonts found; then
// the export's place on disk made (its temporary folder, the render file beside the
// output), the plan made for that place and its files written there. plan_export does it
// all; the dry run does only the first part and names the place without making it.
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
#include "export/render_file.h"
#include "export/temp_dir.h"
#include "ffmpeg/runner.h"

namespace qv {

// An export made ready to run: its place on disk made, the plan made for that place and
// the plan's files written there. The temporary folder and the render file go with this
// object, unless a run moved the render file onto the output.
struct ReadyExport {
  ExportPlan plan;
  std::unique_ptr<ExportTempDir> temp_dir;
  std::optional<RenderFile> render_file;
};

// The checks of the manifest that come before anything is touched, in order, with its
// files looked up.
Result<void> validate_manifest(const RenderManifest& manifest);

// What the plan needs to know about `manifest`, found out in the order the checks need it,
// so that nothing a check refuses is ever handed to ffmpeg: the files looked up and
// checked, then the sounding sources probed (each run handed to `control`, when given, so
// that a cancel stops it) and their number checked, then the subtitle filter and the fonts.
// Every check of plan_render has passed once this returns facts; where the plan's files
// go is left for the runner to say, and the machine's facts for export_render to read.
Result<PlanFacts> prepare_export(const RenderManifest& manifest, MediaChecks& checks,
                                 const FontDirs& fonts, RunControl* control = nullptr);

// Makes the place of the export of `manifest` (prepared as `facts` say): its temporary
// folder under `temp_parent`, and the render file beside the output, with its record in
// `temp_parent` when given; then the plan for that place (its windows as `policy` asks, or
// as the facts' machine allows), and the plan's files.
Result<ReadyExport> ready_export(const RenderManifest& manifest, PlanFacts facts,
                                 const std::optional<std::filesystem::path>& temp_parent = {},
                                 const std::optional<WindowPolicy>& policy = std::nullopt);

// Writes the plan's files into `temp_dir`, made first if it was not; each failure named
// after the step that needed the file.
Result<void> write_plan_files(const ExportPlan& plan, ExportTempDir& temp_dir);

// prepare_export, then ready_export.
Result<ReadyExport> plan_export(const RenderManifest& manifest, MediaChecks& checks,
                                const FontDirs& fonts,
                                const std::optional<std::filesystem::path>& temp_parent = {},
                                const std::optional<WindowPolicy>& policy = std::nullopt,
                                RunControl* control = nullptr);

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
