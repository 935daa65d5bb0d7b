#include "export/plan.h"

#include <algorithm>
#include <cmath>

#include "base/utf8.h"
#include "export/render/audio_mix.h"
#include "export/render/clip_filter.h"
#include "export/render/layers.h"
#include "export/render/timeline.h"
#include "ffmpeg/encoder.h"

namespace qv {
namespace {

const std::string& display_name(const std::string& label, const std::string& path) {
  return label.empty() ? path : label;
}

bool sounds(const AudioSource& source) { return source.gain > 0 && source.dur_sec > 0; }

const PathFacts& facts_of(const PlanFacts& facts, const std::string& path) {
  static const PathFacts kMissing;
  auto found = facts.paths.find(path);
  return found == facts.paths.end() ? kMissing : found->second;
}

// The sources that will be heard: non-silent and with an audio stream, in manifest order.
std::vector<const AudioSource*> audible_sources(const std::vector<AudioSource>& audio,
                                                const PlanFacts& facts) {
  std::vector<const AudioSource*> audible;
  for (const auto& source : audio) {
    if (!sounds(source)) continue;
    auto found = facts.has_audio.find(source.source_path);
    if (found != facts.has_audio.end() && found->second) audible.push_back(&source);
  }
  return audible;
}

// The single-clip fast path: one plain clip covering the whole output, nothing else.
bool takes_fast_path(const RenderManifest& m, bool has_audible) {
  if (m.video.size() != 1 || has_audible) return false;
  const RenderSegment& clip = m.video[0];
  // Written so that NaN fails every comparison and so the whole test.
  return std::fabs(clip.at_sec) <= 0.01 && std::fabs(m.duration_sec - clip.dur_sec) <= 0.05 &&
         !clip.is_image && m.overlay_elements.empty() && m.video_layers.empty() &&
         clip_is_plain(clip);
}

std::string subtitle_filter(const std::string& caption_ass, const PlanFacts& facts,
                            std::vector<PlannedFile>& files) {
  files.push_back({PlannedFile::Kind::captions, "captions.ass", caption_ass});
  std::string filter =
      "subtitles=filename=" + fg_quote(utf8_lossy((facts.temp_folder / "captions.ass").native()));
  if (auto font = facts.fonts.find("");
      font != facts.fonts.end() && font->second.has_parent_path()) {
    filter += ":fontsdir=" + fg_quote(utf8_lossy(font->second.parent_path().native()));
  }
  return filter;
}

struct Segments {
  std::vector<std::vector<std::string>> runs;
  std::filesystem::path pipe;
};

// One ffmpeg run per stretch of the timeline, each writing exactly its frames, raw, into one
// named pipe in the temporary folder.
Segments plan_segments(const TimelinePlan& timeline, const std::vector<std::size_t>& starts,
                       std::uint32_t width, std::uint32_t height,
                       const std::filesystem::path& folder, std::vector<PlannedFile>& files) {
  Segments segments;
  segments.pipe = folder / "timeline.yuv";
  files.push_back({PlannedFile::Kind::pipe, "timeline.yuv", ""});
  for (std::size_t s = 0; s < starts.size(); ++s) {
    const std::size_t first = starts[s];
    const std::size_t last = s + 1 < starts.size() ? starts[s + 1] : timeline.pieces.size();
    BuilderContext run;
    run.args = {"-y", "-hide_banner", "-loglevel", "error"};
    std::string graph = emit_timeline(run, timeline, first, last, width, height, true);
    run.args.insert(
        run.args.end(),
        {"-filter_complex", std::move(graph), "-map", "[vseq]", "-frames:v",
         std::to_string(timeline_frames(timeline, first, last)), "-f", "rawvideo", "-pix_fmt",
         "yuv420p", "-progress", "pipe:1", "-nostats", segments.pipe.string()});
    segments.runs.push_back(std::move(run.args));
  }
  return segments;
}

}  // namespace

Result<void> check_manifest(const RenderManifest& m, const PlanFacts& facts) {
  if (m.version != 1) return fail("unsupported manifest version " + std::to_string(m.version));
  if (m.output.width == 0 || m.output.height == 0 || m.output.fps == 0) {
    return fail("invalid output geometry");
  }
  if (m.video.empty()) return fail("manifest has no video segments");
  // Every file ffmpeg will open must be one local regular file: a missing one is named, and
  // an address or a FIFO never reaches ffmpeg, which would fetch it or wait on it for good.
  auto check = [&facts](std::string_view what, const std::string& label, const std::string& path,
                        bool missing_too = true) -> Result<void> {
    const PathFacts& found = facts_of(facts, path);
    using Kind = PathFacts::Kind;
    if (found.kind == Kind::usable || (found.kind == Kind::missing && !missing_too)) return {};
    const std::string name = "\"" + display_name(label, path) + "\"";
    // A folder or a FIFO is no file to play either: the page offers to relink a source on
    // this text, so it is the same.
    if (found.kind == Kind::missing || found.kind == Kind::not_regular) {
      return fail(std::string(what) + " for " + name + " is missing: " + path);
    }
    return fail(std::string(what) + " for " + name + " can't be used: " + found.refusal);
  };
  for (const auto& clip : m.video) {
    QV_TRY(check("source file", clip.label, clip.source_path));
  }
  for (const auto& source : m.audio) {
    if (!sounds(source)) continue;
    QV_TRY(check("audio source", source.label, source.source_path));
  }
  // A missing layer is left to ffmpeg's own error, as it always was.
  for (const auto& layer : m.video_layers) {
    QV_TRY(check("source file", layer.label, layer.source_path, false));
  }
  if (facts_of(facts, m.output.path).kind == PathFacts::Kind::address) {
    return fail("the output must be a local file, not \"" + m.output.path + "\"");
  }
  return {};
}

Result<void> check_output_is_no_source(const RenderManifest& m, const PlanFacts& facts) {
  const std::optional<FileId>& out = facts_of(facts, m.output.path).id;
  if (!out) return {};
  auto same = [&](const std::string& path) { return facts_of(facts, path).id == out; };
  auto refuse = [](const std::string& label, const std::string& path) {
    return fail("the output file is the source \"" + display_name(label, path) +
                "\" itself; choose another file to export to");
  };
  for (const auto* clips : {&m.video, &m.video_layers}) {
    for (const auto& clip : *clips) {
      if (same(clip.source_path)) return refuse(clip.label, clip.source_path);
    }
  }
  for (const auto& source : m.audio) {
    if (same(source.source_path)) return refuse(source.label, source.source_path);
  }
  return {};
}

std::vector<std::string> sounding_sources(const RenderManifest& m) {
  std::vector<std::string> distinct;
  for (const auto& source : m.audio) {
    if (sounds(source) &&
        std::find(distinct.begin(), distinct.end(), source.source_path) == distinct.end()) {
      distinct.push_back(source.source_path);
    }
  }
  return distinct;
}

Result<void> check_input_counts(const RenderManifest& m, const PlanFacts& facts) {
  if (const std::size_t audible = audible_sources(m.audio, facts).size();
      audible > kMaxAudioSources) {
    return fail("timeline has too many audio sources for one export (" + std::to_string(audible) +
                " > " + std::to_string(kMaxAudioSources) + ")");
  }
  if (m.overlays.size() > kMaxTextOverlays) {
    return fail("timeline has too many text overlays for one export (" +
                std::to_string(m.overlays.size()) + " > " + std::to_string(kMaxTextOverlays) + ")");
  }
  if (const std::size_t overlays = m.video_layers.size() + m.overlay_elements.size();
      overlays > kMaxOverlayInputs) {
    return fail("timeline has too many video layers and picture elements for one export (" +
                std::to_string(overlays) + " > " + std::to_string(kMaxOverlayInputs) + ")");
  }
  return {};
}

namespace {

// A run with an argument longer than the kernel takes would fail to start after its files
// were written; refused now instead, naming the limit.
Result<void> check_argument_lengths(const PlannedExport& plan) {
  auto longest = [](const std::vector<std::string>& args) {
    std::size_t most = 0;
    for (const auto& arg : args) most = std::max(most, arg.size());
    return most;
  };
  std::size_t most = longest(plan.args);
  for (const auto& run : plan.segments) most = std::max(most, longest(run));
  if (most <= kMaxArgumentBytes) return {};
  return fail("timeline's filter graph is too long for one ffmpeg run (" + std::to_string(most) +
              " > " + std::to_string(kMaxArgumentBytes) +
              " bytes); use fewer text overlays, layers or picture elements");
}

}  // namespace

bool has_captions(const RenderManifest& m) {
  return m.caption_ass && !trim_whitespace(*m.caption_ass).empty();
}

std::uint64_t video_bitrate_kbps(const RenderOutputSpec& output) {
  std::uint64_t rate = std::uint64_t{output.width} * output.height * output.fps / 10000;
  return rate < 4000 ? 4000 : rate;
}

Result<PlannedExport> plan_render(const RenderManifest& m, const PlanFacts& facts,
                                  std::size_t max_inputs) {
  QV_TRY(check_manifest(m, facts));
  QV_TRY(check_output_is_no_source(m, facts));
  QV_TRY(check_input_counts(m, facts));
  const std::vector<const AudioSource*> audible = audible_sources(m.audio, facts);

  PlannedExport plan;
  const std::filesystem::path& folder = facts.temp_folder;
  const bool burn_in = has_captions(m) && facts.can_burn_subtitles;

  std::vector<std::string> post_chain;
  std::string overlays = QV_TRY(
      build_text_overlays(m.overlays, m.output.height, burn_in, facts.fonts, folder, plan.files));
  if (!overlays.empty()) post_chain.push_back(std::move(overlays));
  if (burn_in) post_chain.push_back(subtitle_filter(*m.caption_ass, facts, plan.files));
  const std::string post = join(post_chain, ",");
  const std::uint32_t width = m.output.width, height = m.output.height, fps = m.output.fps;

  BuilderContext context;
  context.args = {"-y", "-hide_banner", "-loglevel", "error"};
  bool encode_audio;
  if (takes_fast_path(m, !audible.empty())) {
    const RenderSegment& clip = m.video[0];
    std::string filters = normalize(width, height, fps);
    if (!post.empty()) filters += "," + post;
    context.args.insert(context.args.end(),
                        {"-ss", fixed(clamp_non_negative(clip.src_in_sec), 3), "-i",
                         clip.source_path, "-t", fixed(clamp_non_negative(clip.dur_sec), 3), "-map",
                         "0:v:0", "-map", "0:a:0?", "-vf", filters});
    encode_audio = true;
  } else {
    std::string graph;
    bool cross_fades = false;
    for (const auto& clip : m.video) cross_fades = cross_fades || clip.xfade_to_next.has_value();
    auto timeline = [&]() -> Result<TimelinePlan> {
      if (cross_fades) return place_pieces(sort_by_start(m.video), fps, m.duration_sec);
      auto elements = build_elements(m.video, m.duration_sec);
      if (!elements) return std::move(elements).take_error();
      return place_elements(*elements, fps);
    }();
    if (!timeline) return std::move(timeline).take_error();
    const std::vector<std::size_t> starts = segment_starts(*timeline, max_inputs);
    if (starts.size() == 1) {
      graph = emit_timeline(context, *timeline, 0, timeline->pieces.size(), width, height);
    } else {
      Segments segmented = plan_segments(*timeline, starts, width, height, folder, plan.files);
      plan.segments = std::move(segmented.runs);
      plan.pipe_path = segmented.pipe;
      // The final run reads the segments' frames as its first input.
      context.push_input({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                          std::to_string(width) + "x" + std::to_string(height), "-framerate",
                          std::to_string(fps), "-i", segmented.pipe.string()});
      graph = "[0:v]setsar=1[vseq]";
    }
    std::string label = "[vseq]";
    if (!m.video_layers.empty()) {
      StackGraph layers = push_video_layers(context, label, m.video_layers, width, height, fps);
      graph += ";" + layers.graph;
      label = std::move(layers.label);
    }
    if (!m.overlay_elements.empty()) {
      auto elements = push_overlay_elements(context, label, sort_by_z(m.overlay_elements), width,
                                            height, fps, m.duration_sec, folder, plan.files);
      if (!elements) return std::move(elements).take_error();
      graph += ";" + elements->graph;
      label = std::move(elements->label);
    }
    // The picture ends exactly where the sound does: cut to durationSec, or padded with
    // black to it as the mix is padded with silence. Layers and pictures can run past the
    // timeline by a frame, so this comes after them. The frames are numbered afresh first:
    // the black ones follow where the stream claims to end, and xfade claims the wrong end.
    std::vector<std::string> finish;
    if (const std::int64_t frames = frame_at(clamp_non_negative(m.duration_sec), fps); frames > 0) {
      finish.push_back("settb=1/" + std::to_string(fps) +
                       ",setpts=N,tpad=stop=-1,trim=end_frame=" + std::to_string(frames));
    }
    if (!post.empty()) finish.push_back(post);
    if (!finish.empty()) {
      graph += ";" + label + join(finish, ",") + "[vout]";
      label = "[vout]";
    }
    encode_audio = !audible.empty();
    if (encode_audio) {
      graph += ";" + push_audio(context, audible, m.duration_sec);
      context.args.insert(context.args.end(),
                          {"-filter_complex", std::move(graph), "-map", label, "-map", "[aout]"});
    } else {
      context.args.insert(context.args.end(),
                          {"-filter_complex", std::move(graph), "-map", label, "-an"});
    }
  }

  std::vector<std::string>& args = context.args;
  args.insert(args.end(), kVideoEncoderArgs.begin(), kVideoEncoderArgs.end());
  args.insert(args.end(), {"-b:v", std::to_string(video_bitrate_kbps(m.output)) + "k"});
  if (encode_audio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
  args.insert(args.end(),
              {"-progress", "pipe:1", "-nostats", "-movflags", "+faststart", m.output.path});

  plan.args = std::move(args);
  plan.total_sec = clamp_non_negative(m.duration_sec);
  QV_TRY(check_argument_lengths(plan));
  return plan;
}

}  // namespace qv
