// The export plan: the manifest checked against what the prepare step found out, and the
// ffmpeg argument lists that render the edit, with the files they read from the export's
// temporary folder. Text in, text out: nothing here looks at a file or writes one, so the
// same plan serves the export and its dry run (prepare.h does the I/O around it, and the
// runners in export_job.h carry it out or show it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "export/graph_text.h"
#include "export/manifest.h"
#include "export/text_overlay.h"
#include "export/window_policy.h"
#include "ffmpeg/listing.h"

namespace qv {

// A window shorter than this costs more than it gains: its run starts ffmpeg and an encoder,
// decodes up to its sources' next keyframes, and its piece starts with a key frame.
inline constexpr double kMinWindowSec = 4.0;
// Windows per run at once: more than one, so that a run done early takes another.
inline constexpr std::size_t kWindowsPerRun = 2;

// Video layers and picture elements all go into the final run; more than this many
// together are refused. Pictures are stills and cost far less than video inputs, so the
// bound is looser than the timeline's.
inline constexpr std::size_t kMaxOverlayInputs = 64;

// The longest argument the kernel hands a program (MAX_ARG_STRLEN, 32 pages, with its NUL):
// a run whose filter graph is longer cannot start at all ("Argument list too long").
inline constexpr std::size_t kMaxArgumentBytes = 32 * 4096 - 1;

// Every text overlay adds a drawtext filter of well over this many bytes to the final run's
// filter graph, so more overlays than kMaxArgumentBytes / this can never run; they are
// refused before a graph is built or a file written.
inline constexpr std::size_t kMinDrawtextBytes = 128;
inline constexpr std::size_t kMaxTextOverlays = kMaxArgumentBytes / kMinDrawtextBytes;

// Which file a path names, as the device and inode it resolves to.
struct FileId {
  std::uint64_t device = 0, inode = 0;
  bool operator==(const FileId&) const = default;
};

// What a path of the manifest names. A path the facts do not list counts as missing.
struct PathFacts {
  enum class Kind { usable, missing, address, not_regular };
  Kind kind = Kind::missing;  // for reading by ffmpeg (an address whatever is on disk)
  std::string refusal;        // address and not_regular: why ffmpeg may not read it
  std::optional<FileId> id;   // none when it cannot be looked up
};

// Everything the plan needs to know from outside the manifest, found out beforehand.
struct PlanFacts {
  std::map<std::string, PathFacts> paths;  // each source path, and the output path
  std::map<std::string, bool> has_audio;   // each heard source: whether it has a sound stream
  // What ffmpeg's listing says of each source it was asked about (clips and layers that
  // are not stills, and heard sources); a source not here is planned as a tidy file: its
  // streams starting together, square pixels, progressive frames.
  std::map<std::string, MediaProbe> media;
  // The key frames of the sources above that seek without an index.
  KeyFrameIndex key_frames;
  bool can_burn_subtitles = false;    // ffmpeg has the "subtitles" filter
  FontFiles fonts;                    // the fonts of the drawn texts and the subtitles
  std::filesystem::path temp_folder;  // where the planned files go; need not exist
  // The file the last run writes: the render file beside the output, renamed onto it once
  // whole. The output path itself when empty, for a plan that is only looked at.
  std::filesystem::path render_path;
  // What the machine offers the runs: the windows' policy when none is given.
  MachineFacts machine;
};

struct ExportPlan {
  // The run that writes the output (the facts' render path last): the whole export, or the
  // join of the windows' pieces (copied, not encoded again) with the sound mixed for the
  // whole edit.
  std::vector<std::string> args;
  // The edit's time windows in order, empty for a plan of one run. Each run renders its
  // window's frames, encoded, into a piece of its own in the temporary folder; nothing
  // passes between them, so they may run in any order or all at once.
  std::vector<std::vector<std::string>> windows;
  std::vector<std::int64_t> window_frames;  // how many frames each window renders
  std::size_t runs_at_once = 1;             // how many windows run side by side
  double total_sec = 0;                     // what progress is measured against
  // What the runs read from the temporary folder, in the order it is to be made.
  std::vector<PlannedFile> files;
};

// The checks of the manifest that come before anything is touched, in order.
Result<void> check_manifest(const RenderManifest& manifest, const PlanFacts& facts);

// The output path names a file the export reads (another spelling, a link, a hard link):
// ffmpeg would truncate the user's original before reading it. Nothing there yet is fine.
Result<void> check_output_is_no_source(const RenderManifest& manifest, const PlanFacts& facts);

// The audio sources that sound (gain and length above 0), each path once, in manifest
// order: those whose audio stream the facts must tell.
std::vector<std::string> sounding_sources(const RenderManifest& manifest);

// Every path ffmpeg reads as a moving picture or a sound (clips and layers that are not
// stills, sounding sources), each once, in manifest order: those the facts describe.
std::vector<std::string> probed_sources(const RenderManifest& manifest);

// How many text overlays there are and how many layers and pictures are stacked, each held
// to its bound. Needs no facts, so it comes before anything is worked out per item: a
// manifest of a million overlays is refused at once.
Result<void> check_item_counts(const RenderManifest& manifest);
// The same for the lengths of the lists alone, before their items are decoded.
Result<void> check_item_counts(std::size_t text_overlays, std::size_t layers_and_pictures);

// How many sources are heard, held to its bound: the probes say which sources sound.
Result<void> check_input_counts(const RenderManifest& manifest, const PlanFacts& facts);

// Whether the manifest has captions to burn in, should ffmpeg be able to.
bool has_captions(const RenderManifest& manifest);

// The 64-bit bit rate in kbit/s: width x height x fps / 10000, at least 4000.
std::uint64_t video_bitrate_kbps(const RenderOutputSpec& output);

// The runs of a manifest whose checks above have passed, the edit cut into windows as
// `policy` asks, or when none is given as the facts' machine allows for the output
// (window_policy). Fails only for a filter graph too long for a run.
Result<ExportPlan> build_plan(const RenderManifest& manifest, const PlanFacts& facts,
                              const std::optional<WindowPolicy>& policy = std::nullopt);

// The plan: every check above in order, then the probed sources' (source_checks.h), then
// build_plan.
Result<ExportPlan> plan_render(const RenderManifest& manifest, const PlanFacts& facts,
                               const std::optional<WindowPolicy>& policy = std::nullopt);

}  // namespace qv
