#include "export/prepare.h"

#include <sys/stat.h>

#include <set>

#include "export/text_fonts.h"
#include "export/text_overlay.h"
#include "ffmpeg/local_media.h"
#include "os/fs.h"

namespace qv {
namespace {

PathFacts look_up(const std::string& path) {
  PathFacts facts;
  switch (classify_media_input(path)) {
    case MediaInput::usable:
      facts.kind = PathFacts::Kind::usable;
      break;
    case MediaInput::missing:
      facts.kind = PathFacts::Kind::missing;
      break;
    case MediaInput::address:
      facts.kind = PathFacts::Kind::address;
      break;
    case MediaInput::not_regular:
      facts.kind = PathFacts::Kind::not_regular;
      break;
  }
  if (facts.kind == PathFacts::Kind::address || facts.kind == PathFacts::Kind::not_regular) {
    facts.refusal = media_input_text(
        facts.kind == PathFacts::Kind::address ? MediaInput::address : MediaInput::not_regular);
  }
  struct stat st {};
  if (is_usable_path(path) && ::stat(path.c_str(), &st) == 0) {
    facts.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  return facts;
}

// Every path the manifest reads or writes, looked up once.
PlanFacts look_up_paths(const RenderManifest& m) {
  PlanFacts facts;
  auto add = [&facts](const std::string& path) {
    if (!facts.paths.contains(path)) facts.paths.emplace(path, look_up(path));
  };
  for (const auto* clips : {&m.video, &m.video_layers}) {
    for (const auto& clip : *clips) add(clip.source_path);
  }
  for (const auto& source : m.audio) add(source.source_path);
  add(m.output.path);
  return facts;
}

// Makes the folder and the file, each failure named after the step that needed it.
Result<void> make_file(const PlannedFile& file, ExportTempDir& temp_dir) {
  using Kind = PlannedFile::Kind;
  if (auto made = temp_dir.ensure(); !made) {
    switch (file.kind) {
      case Kind::overlay_text:
        return fail("overlay temp dir failed: " + made.error());
      case Kind::captions:
        return fail("ass temp dir failed: " + made.error());
      case Kind::piece_list:
        return fail("export temp dir failed: " + made.error());
      case Kind::picture:
        return fail("overlay-el dir failed: " + made.error());
    }
  }
  auto written = temp_dir.write_file(file.name, file.bytes);
  if (written) return {};
  switch (file.kind) {
    case Kind::overlay_text:
      return fail("overlay temp write failed: " + written.error());
    case Kind::captions:
      return fail("ass write failed: " + written.error());
    case Kind::piece_list:
      return fail("export temp write failed: " + written.error());
    case Kind::picture:
      break;
  }
  return fail("overlay-el write failed: " + written.error());
}

Result<void> make_files(const std::vector<PlannedFile>& files, ExportTempDir& temp_dir) {
  for (const PlannedFile& file : files) QV_TRY(make_file(file, temp_dir));
  return {};
}

// The fonts of the overlays drawn, and with burned-in subtitles the fallback font; for a
// text its font lacks, the installed font that has it.
FontFiles find_fonts(const FontDirs& dirs, const std::vector<Overlay>& overlays, bool burn_in) {
  FontFiles found;
  std::set<std::string, std::less<>> tried;
  auto find = [&](const std::string& font_id) {
    if (!tried.insert(font_id).second) return;
    if (auto font = resolve_font(dirs, font_id)) found.emplace(font_id, std::move(*font));
  };
  for (const Overlay& o : overlays) {
    if (is_drawn(o, burn_in)) find(o.font_id);
  }
  if (burn_in) find("");
  for (auto& [i, font] : text_fonts(overlays, burn_in, dirs)) {
    if (font.installed) found.for_overlay.emplace(i, std::move(font.file));
  }
  return found;
}

}  // namespace

Result<void> validate_manifest(const RenderManifest& m) {
  return check_manifest(m, look_up_paths(m));
}

Result<PlanFacts> prepare_export(const RenderManifest& m, MediaChecks& checks,
                                 const FontDirs& fonts, std::filesystem::path temp_folder,
                                 RunControl* control) {
  PlanFacts facts = look_up_paths(m);
  facts.temp_folder = std::move(temp_folder);
  QV_TRY(check_manifest(m, facts));
  QV_TRY(check_output_is_no_source(m, facts));

  if (const std::vector<std::string> sounding = sounding_sources(m); !sounding.empty()) {
    const std::vector<bool> found = checks.has_audio(sounding, control);
    for (std::size_t i = 0; i < sounding.size() && i < found.size(); ++i) {
      facts.has_audio[sounding[i]] = found[i];
    }
  }
  QV_TRY(check_input_counts(m, facts));

  facts.can_burn_subtitles = has_captions(m) && checks.can_burn_subtitles();
  facts.fonts = find_fonts(fonts, m.overlays, facts.can_burn_subtitles);
  return facts;
}

Result<PlannedExport> plan_and_write(const RenderManifest& m, PlanFacts facts,
                                     ExportTempDir& temp_dir, const WindowPolicy& policy) {
  PlannedExport plan = QV_TRY(plan_render(m, facts, policy));
  if (plan.files.empty()) return plan;
  QV_TRY(make_file(plan.files.front(), temp_dir));
  if (temp_dir.path() != facts.temp_folder) {
    // The name was taken: the arguments must name the folder that was made.
    facts.temp_folder = temp_dir.path();
    plan = QV_TRY(plan_render(m, facts, policy));
  }
  for (std::size_t i = 1; i < plan.files.size(); ++i) QV_TRY(make_file(plan.files[i], temp_dir));
  return plan;
}

Result<ExportPlan> plan_export(const RenderManifest& m, MediaChecks& checks, const FontDirs& fonts,
                               const std::optional<std::filesystem::path>& temp_parent,
                               const WindowPolicy& policy, RunControl* control) {
  auto temp_dir = temp_parent ? std::make_unique<ExportTempDir>(*temp_parent)
                              : std::make_unique<ExportTempDir>();
  PlanFacts facts = QV_TRY(prepare_export(m, checks, fonts, temp_dir->path(), control));
  PlannedExport planned = QV_TRY(plan_and_write(m, std::move(facts), *temp_dir, policy));
  ExportPlan plan;
  plan.args = std::move(planned.args);
  plan.windows = std::move(planned.windows);
  plan.window_frames = std::move(planned.window_frames);
  plan.total_sec = planned.total_sec;
  plan.temp_dir = std::move(temp_dir);
  return plan;
}

Result<std::string> build_overlays(const FontDirs& fonts, const std::vector<Overlay>& overlays,
                                   std::uint32_t height, ExportTempDir& temp_dir, bool burn_in) {
  if (overlays.empty()) return std::string();
  if (auto made = temp_dir.ensure(); !made) {
    return fail("overlay temp dir failed: " + made.error());
  }
  std::vector<PlannedFile> files;
  auto filters = build_text_overlays(overlays, height, burn_in,
                                     find_fonts(fonts, overlays, burn_in), temp_dir.path(), files);
  // The files planned before a failure are written first, and their failure comes first.
  QV_TRY(make_files(files, temp_dir));
  return filters;
}

Result<StackGraph> push_overlay_elements(BuilderContext& context, std::string_view base,
                                         const std::vector<const OverlayEl*>& sorted,
                                         std::uint32_t width, std::uint32_t height,
                                         std::uint32_t fps, double duration_sec,
                                         ExportTempDir& temp_dir) {
  if (auto made = temp_dir.ensure(); !made) {
    return fail("overlay-el dir failed: " + made.error());
  }
  BuilderContext planned = context;
  std::vector<PlannedFile> files;
  auto stack = push_overlay_elements(planned, base, sorted, width, height, fps, duration_sec,
                                     temp_dir.path(), files);
  QV_TRY(make_files(files, temp_dir));
  context = std::move(planned);
  return stack;
}

}  // namespace qv
