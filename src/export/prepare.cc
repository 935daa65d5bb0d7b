/*
 * Turns a manifest into an export that can run, by doing the disk and ffmpeg work around the
 * plan's pure functions. Facts are gathered first: path lookups feed the manifest checks, and what
 * passes them is probed, checked again and matched with fonts. The facts then go by value to the
 * second half, which settles the temporary folder and the render file, has the plan built with
 * their paths, and writes the planned files. Order matters throughout, since a check relies on
 * facts filled in just before it and the plan's arguments carry paths that must be final by then.
 * A failed step returns its error at once, and the steps after it do not run.
 */
#include "export/prepare.h"

#include <sys/stat.h>

#include <set>

#include "export/source_checks.h"
#include "export/text_fonts.h"
#include "export/text_overlay.h"
#include "ffmpeg/local_media.h"
#include "os/fs.h"

namespace qv {
namespace {

// The kind and the id are found separately, so a path ffmpeg may not read can still have an id. A
// folder, for example, can be looked up by stat although it is no regular file.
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
  // stat follows symbolic links, so a link and its target get the same device and inode, as two
  // hard links do. That is what lets two spellings of one file be recognised. When stat fails, as
  // for an output not there yet, the id stays empty.
  if (is_usable_path(path) && ::stat(path.c_str(), &st) == 0) {
    facts.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  return facts;
}

// Every path the manifest reads or writes, looked up once.
PlanFacts look_up_paths(const RenderManifest& m) {
  PlanFacts facts;
  auto add = [&facts](const std::string& path) {
    // The test comes before the lookup because emplace would have its argument worked out even for
    // a path already listed. A source used by ten clips is looked up once.
    if (!facts.paths.contains(path)) facts.paths.emplace(path, look_up(path));
  };
  for (const auto* clips : {&m.video, &m.video_layers}) {
    for (const auto& clip : *clips) add(clip.source_path);
  }
  for (const auto& source : m.audio) add(source.source_path);
  add(m.output.path);
  return facts;
}

// Writes the file into the folder, each failure named after the step that needed it;
// `made` is how making the folder went.
Result<void> make_file(const PlannedFile& file, ExportTempDir& temp_dir, const Result<void>& made) {
  using Kind = PlannedFile::Kind;
  if (!made) {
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

// Stops at the first failure and leaves the files written before it in place. `made` is looked at
// per file, so a folder that could not be made is no error when the list is empty.
Result<void> make_files(const std::vector<PlannedFile>& files, ExportTempDir& temp_dir,
                        const Result<void>& made) {
  for (const PlannedFile& file : files) QV_TRY(make_file(file, temp_dir, made));
  return {};
}

// The same, the folder made first if it was not.
Result<void> make_files(const std::vector<PlannedFile>& files, ExportTempDir& temp_dir) {
  if (files.empty()) return {};
  return make_files(files, temp_dir, temp_dir.ensure());
}

// The fonts of the overlays drawn, and with burned-in subtitles the fallback font; for a
// text its font lacks, the installed font that has it.
FontFiles find_fonts(const FontDirs& dirs, const std::vector<Overlay>& overlays, bool burn_in) {
  FontFiles found;
  std::set<std::string, std::less<>> tried;
  auto find = [&](const std::string& font_id) {
    // Ids are remembered whether or not a font was found, so one that does not resolve is not
    // searched for again for the next overlay.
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

// Looks the paths up afresh and drops the facts afterwards. It does not compare the output with
// the sources; prepare_export does that as well.
Result<void> validate_manifest(const RenderManifest& m) {
  return check_manifest(m, look_up_paths(m));
}

Result<PlanFacts> prepare_export(const RenderManifest& m, MediaChecks& checks,
                                 const FontDirs& fonts, RunControl* control) {
  PlanFacts facts = look_up_paths(m);
  QV_TRY(check_manifest(m, facts));
  QV_TRY(check_output_is_no_source(m, facts));

  if (const std::vector<std::string> probed = probed_sources(m); !probed.empty()) {
    std::vector<std::optional<MediaProbe>> found = checks.probe(probed, control);
    // Answers are matched to paths by position. The second bound keeps the loop inside `found`
    // should it hold fewer answers than were asked for.
    for (std::size_t i = 0; i < probed.size() && i < found.size(); ++i) {
      if (!found[i]) continue;
      // The key frames are asked for while the probe is still whole; the line that stores it in
      // `media` moves it away.
      std::vector<KeyFrame> keys = checks.key_frames(probed[i], *found[i], control);
      if (!keys.empty()) facts.key_frames[probed[i]] = std::move(keys);
      facts.media[probed[i]] = std::move(*found[i]);
    }
    for (const std::string& path : sounding_sources(m)) {
      auto probe = facts.media.find(path);
      // A heard source that gave no probe counts as having no sound stream, the same as one probed
      // with an empty audio list.
      facts.has_audio[path] = probe != facts.media.end() && !probe->second.audio.empty();
    }
  }
  QV_TRY(check_input_counts(m, facts));
  QV_TRY(check_probed_sources(m, facts));

  // ffmpeg is asked about its filter only when there are captions. The answer must be in before
  // the fonts are searched, as it decides which overlays are drawn and whether the fallback font
  // is wanted.
  facts.can_burn_subtitles = has_captions(m) && checks.can_burn_subtitles();
  facts.fonts = find_fonts(fonts, m.overlays, facts.can_burn_subtitles);
  return facts;
}

Result<ReadyExport> ready_export(const RenderManifest& m, PlanFacts facts,
                                 const std::optional<std::filesystem::path>& temp_parent,
                                 const std::optional<WindowPolicy>& policy) {
  // A parent that cannot be made leaves the folder to the system's, and the render file
  // unrecorded: a start after a crash then cannot find it, but the export still works.
  std::optional<std::filesystem::path> parent = temp_parent;
  if (parent && !make_directories(*parent)) parent.reset();
  ReadyExport ready;
  ready.temp_dir =
      parent ? std::make_unique<ExportTempDir>(*parent) : std::make_unique<ExportTempDir>();
  // Made before the plan, so that the plan names the folder as made (another name when the
  // first was taken); a failure only counts once the plan has a file to put there.
  const Result<void> made = ready.temp_dir->ensure();
  // From here on a failure returns an error and destroys `ready`, which takes the folder and the
  // render file with it.
  ready.render_file.emplace(QV_TRY(RenderFile::create(m.output.path, parent)));
  facts.temp_folder = ready.temp_dir->path();
  facts.render_path = ready.render_file->path();
  ready.plan = QV_TRY(build_plan(m, facts, policy));
  QV_TRY(make_files(ready.plan.files, *ready.temp_dir, made));
  return ready;
}

// The plan's arguments name these files under the facts' temp_folder, so `temp_dir` has to be that
// same folder.
Result<void> write_plan_files(const ExportPlan& plan, ExportTempDir& temp_dir) {
  return make_files(plan.files, temp_dir);
}

Result<ReadyExport> plan_export(const RenderManifest& m, MediaChecks& checks, const FontDirs& fonts,
                                const std::optional<std::filesystem::path>& temp_parent,
                                const std::optional<WindowPolicy>& policy, RunControl* control) {
  PlanFacts facts = QV_TRY(prepare_export(m, checks, fonts, control));
  return ready_export(m, std::move(facts), temp_parent, policy);
}

Result<std::string> build_overlays(const FontDirs& fonts, const std::vector<Overlay>& overlays,
                                   std::uint32_t height, ExportTempDir& temp_dir, bool burn_in) {
  if (overlays.empty()) return std::string();
  // The folder is made before its path is read, so the filters name the folder as it was really
  // made.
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
  // The inputs are pushed onto a copy, which replaces the caller's context only after the pictures
  // are written. A failed write therefore leaves no input behind that names an absent file.
  BuilderContext planned = context;
  std::vector<PlannedFile> files;
  auto stack = push_overlay_elements(planned, base, sorted, width, height, fps, duration_sec,
                                     temp_dir.path(), files);
  QV_TRY(make_files(files, temp_dir));
  context = std::move(planned);
  return stack;
}

}  // namespace qv
