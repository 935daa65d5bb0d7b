#include "export/plan.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/numbers.h"
#include "base/utf8.h"
#include "export/render/audio_mix.h"
#include "export/render/clip_filter.h"
#include "export/render/layers.h"
#include "export/render/timeline.h"
#include "export/source_checks.h"
#include "ffmpeg/encoder.h"
#include "ffmpeg/picture_fix.h"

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

// The single-clip fast path: one plain clip covering the whole output, nothing else. It
// plays the clip's own sound, so it serves only an edit that lists no sound: a listed one,
// even a muted one of the clip's file, is mixed (or left out) by the general path. Its one
// seek must land on a key frame by itself, which a source without an index cannot, and
// keep the sound in step, which a source whose streams start apart needs the general path
// for.
bool takes_fast_path(const RenderManifest& m, const PlanFacts& facts) {
  if (m.video.size() != 1 || !m.audio.empty()) return false;
  const RenderSegment& clip = m.video[0];
  if (facts.key_frames.contains(clip.source_path)) return false;
  // Nor can it hold black for a clip read from past its file's end.
  if (auto probe = facts.media.find(clip.source_path);
      probe != facts.media.end() &&
      (probe->second.streams_start_apart() ||
       (probe->second.duration_sec && clip.src_in_sec >= *probe->second.duration_sec))) {
    return false;
  }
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

// The frames where windows start, the first 0: about `policy.frames` long (or the edit cut
// into kWindowsPerRun windows a run), never starting inside a span the timeline or a
// layer cannot be cut in, and with at most `policy.max_inputs` timeline inputs and
// `policy.max_pieces` pieces where a cut allows it. Only the timeline is cut: the black after it,
// if any, goes with the last.
std::vector<std::int64_t> window_starts(const TimelinePlan& timeline,
                                        const std::vector<RenderSegment>& layers,
                                        std::int64_t total, const WindowPolicy& policy) {
  const std::uint32_t fps = timeline.fps;
  const std::int64_t limit = std::min(total, timeline_frames(timeline, 0, timeline.pieces.size()));
  std::int64_t length = policy.frames;
  if (length <= 0) {
    const auto runs =
        static_cast<std::int64_t>(std::max<std::size_t>(policy.runs, 1) * kWindowsPerRun);
    length = std::max(frame_at(kMinWindowSec, fps), total / runs + (total % runs != 0));
    length = std::max<std::int64_t>(length, 1);
  }
  const std::int64_t longest = add_sat(length, length / 2);
  std::vector<std::pair<std::int64_t, std::int64_t>> spans = uncut_spans(timeline);
  for (const RenderSegment& layer : layers) {
    if (!carries_state(layer.effects ? &*layer.effects : nullptr)) continue;
    const double start = clamp_non_negative(layer.at_sec);
    // Saturated frame numbers stay clear of the ends.
    const std::int64_t from = frame_at(start, fps);
    const std::int64_t to = frame_at(start + clamp_non_negative(layer.dur_sec), fps);
    spans.emplace_back(from - 2, add_sat(to, 2));
  }
  // The span a cut at `c` would fall inside, if any.
  auto inside = [&](std::int64_t c) -> const std::pair<std::int64_t, std::int64_t>* {
    for (const auto& span : spans) {
      if (span.first < c && c < span.second) return &span;
    }
    return nullptr;
  };
  const std::vector<std::int64_t> begins = piece_begins(timeline);
  // Whether the pieces that show in [from, to) open too many inputs or are too many, and
  // the last of them to start.
  auto too_many = [&](std::int64_t from, std::int64_t to, std::int64_t& last_begin) {
    std::size_t inputs = 0, pieces = 0;
    InputSharing sharing;
    for (std::size_t k = 0; k < begins.size(); ++k) {
      if (begins[k] < to && add_sat(begins[k], timeline.pieces[k].frames) > from) {
        const std::size_t group = sharing.add(timeline.pieces[k], k);
        if (group == SIZE_MAX || group == k) ++inputs;
        ++pieces;
        last_begin = std::max(last_begin, begins[k]);
      }
    }
    return inputs > policy.max_inputs || pieces > policy.max_pieces;
  };
  std::vector<std::int64_t> starts = {0};
  std::int64_t start = 0;
  for (;;) {
    // The last window may run up to half as long again rather than leave a short one,
    // unless it holds too many inputs.
    std::int64_t last_begin = start;
    if (limit - start <= longest && !too_many(start, limit, last_begin)) {
      break;
    }
    // The latest cut at most `length` on, stepping back over spans and over whole pieces
    // while the window holds too many.
    std::int64_t cut = std::min(add_sat(start, length), limit - 1);
    while (cut > start) {
      if (const auto* span = inside(cut)) {
        cut = span->first;
        continue;
      }
      last_begin = start;
      if (too_many(start, cut, last_begin) && last_begin > start) {
        cut = last_begin;
        continue;
      }
      break;
    }
    if (cut <= start) {
      // A fade or a clip that cannot be cut runs through the whole stretch: the first cut
      // after it.
      cut = add_sat(add_sat(start, length), 1);
      while (cut < limit) {
        const auto* span = inside(cut);
        if (span == nullptr) break;
        cut = span->second;
      }
      if (cut >= limit) break;
    }
    // A window cut short by a span after it goes with the window before, when that one
    // may take it: a run costs its start, its seeks and a key frame however few its frames.
    if (starts.size() > 1 && cut - start < length / 2) {
      const std::int64_t before = starts[starts.size() - 2];
      last_begin = before;
      if (cut - before <= longest && !too_many(before, cut, last_begin)) {
        starts.back() = cut;
        start = cut;
        continue;
      }
    }
    starts.push_back(cut);
    start = cut;
  }
  return starts;
}

// One window's run: its stretch of the timeline with the layers and pictures that show in
// it, then the texts, encoded into `piece`. Every source keeps its own clock (-copyts), so
// that what a window shows does not depend on where its run starts reading.
std::vector<std::string> window_run(const RenderManifest& m, const TimelinePlan& timeline,
                                    const BuilderContext& whole, FrameWindow window,
                                    bool side_by_side, std::size_t encoder_threads,
                                    const std::string& post,
                                    const std::vector<const OverlayEl*>& elements,
                                    const std::vector<std::filesystem::path>& pictures,
                                    const std::filesystem::path& piece) {
  const std::uint32_t width = m.output.width, height = m.output.height, fps = m.output.fps;
  BuilderContext run;
  run.args = {"-y", "-hide_banner", "-loglevel", "error", "-copyts", "-start_at_zero"};
  run.key_frames = whole.key_frames;
  run.picture_fixes = whole.picture_fixes;
  run.source_lengths = whole.source_lengths;
  if (side_by_side) run.input_options = {"-threads", "1"};
  const std::int64_t stream = timeline_frames(timeline, 0, timeline.pieces.size());
  std::string graph =
      emit_timeline(run, timeline, {window.first, std::min(window.last, stream)}, width, height);
  std::string label = "[vseq]";
  if (!m.video_layers.empty()) {
    StackGraph layers = push_video_layers(run, label, m.video_layers, width, height, fps, window);
    if (!layers.graph.empty()) {
      graph += ";" + layers.graph;
      label = std::move(layers.label);
    }
  }
  if (!elements.empty()) {
    StackGraph stacked = stack_overlay_elements(run, label, elements, pictures, width, height, fps,
                                                m.duration_sec, window);
    if (!stacked.graph.empty()) {
      graph += ";" + stacked.graph;
      label = std::move(stacked.label);
    }
  }
  // The picture ends exactly where the sound does: cut to durationSec, or padded with
  // black to it as the mix is padded with silence. Layers and pictures can run past the
  // timeline by a frame, so this comes after them. The frames are numbered afresh first:
  // the black ones follow where the stream claims to end, and xfade claims the wrong end.
  std::string finish = "settb=1/" + std::to_string(fps) + ",setpts=N";
  if (window.first > 0) finish += "+" + std::to_string(window.first);
  finish += ",tpad=stop=-1,trim=end_frame=" + std::to_string(window.last - window.first);
  if (!post.empty()) finish += "," + post;
  // The piece starts at 0 whichever frame of the edit it starts with.
  if (window.first > 0) finish += ",setpts=PTS-" + std::to_string(window.first);
  graph += ";" + label + finish + "[vout]";
  run.args.insert(run.args.end(), {"-filter_complex", std::move(graph), "-map", "[vout]", "-an"});
  const std::vector<std::string> encoder = video_encoder_args(encoder_threads);
  run.args.insert(run.args.end(), encoder.begin(), encoder.end());
  run.args.insert(run.args.end(), {"-b:v", std::to_string(video_bitrate_kbps(m.output)) + "k",
                                   "-progress", "pipe:1", "-nostats", piece.string()});
  return std::move(run.args);
}

// The list the join reads the pieces from, in order. Each piece's length is given in
// whole microseconds such that they add up to where the next piece starts, so that the
// join puts every frame exactly on its time however many pieces there are.
std::string piece_list(const std::vector<std::int64_t>& starts, std::int64_t total,
                       std::uint32_t fps) {
  std::string list = "ffconcat version 1.0\n";
  auto micros = [fps](std::int64_t frame) {
    std::int64_t whole;
    if (__builtin_mul_overflow(frame / fps, std::int64_t{1000000}, &whole)) return INT64_MAX / 2;
    return whole + (frame % fps * 1000000 + fps / 2) / fps;
  };
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::int64_t end = k + 1 < starts.size() ? starts[k + 1] : total;
    const std::int64_t us = micros(end) - micros(starts[k]);
    list += "file piece-" + std::to_string(k) + ".mp4\nduration " + std::to_string(us / 1000000) +
            "." + std::string(6 - std::to_string(us % 1000000).size(), '0') +
            std::to_string(us % 1000000) + "\n";
  }
  return list;
}

}  // namespace

Result<void> check_manifest(const RenderManifest& m, const PlanFacts& facts) {
  if (m.version != 1) return fail("unsupported manifest version " + std::to_string(m.version));
  if (m.output.width == 0 || m.output.height == 0 || m.output.fps == 0) {
    return fail("invalid output geometry");
  }
  if (m.video.empty()) return fail("manifest has no video segments");
  QV_TRY(check_item_counts(m));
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

std::vector<std::string> probed_sources(const RenderManifest& m) {
  std::vector<std::string> paths;
  std::set<std::string_view> seen;
  auto add = [&](const std::string& path) {
    if (seen.insert(path).second) paths.push_back(path);
  };
  for (const auto* clips : {&m.video, &m.video_layers}) {
    for (const RenderSegment& clip : *clips) {
      if (!clip.is_image) add(clip.source_path);
    }
  }
  for (const std::string& path : sounding_sources(m)) add(path);
  return paths;
}

Result<void> check_input_counts(const RenderManifest& m, const PlanFacts& facts) {
  if (const std::size_t audible = audible_sources(m.audio, facts).size();
      audible > kMaxAudioSources) {
    return fail("timeline has too many audio sources for one export (" + std::to_string(audible) +
                " > " + std::to_string(kMaxAudioSources) + ")");
  }
  return {};
}

Result<void> check_item_counts(std::size_t text_overlays, std::size_t layers_and_pictures) {
  if (text_overlays > kMaxTextOverlays) {
    return fail("timeline has too many text overlays for one export (" +
                std::to_string(text_overlays) + " > " + std::to_string(kMaxTextOverlays) + ")");
  }
  if (layers_and_pictures > kMaxOverlayInputs) {
    return fail("timeline has too many video layers and picture elements for one export (" +
                std::to_string(layers_and_pictures) + " > " + std::to_string(kMaxOverlayInputs) +
                ")");
  }
  return {};
}

Result<void> check_item_counts(const RenderManifest& m) {
  return check_item_counts(m.overlays.size(), m.video_layers.size() + m.overlay_elements.size());
}

namespace {

// A run with an argument longer than the kernel takes would fail to start after its files
// were written; refused now instead, naming the limit.
Result<void> check_argument_lengths(const ExportPlan& plan) {
  auto longest = [](const std::vector<std::string>& args) {
    std::size_t most = 0;
    for (const auto& arg : args) most = std::max(most, arg.size());
    return most;
  };
  std::size_t most = longest(plan.args);
  for (const auto& run : plan.windows) most = std::max(most, longest(run));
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

namespace {

// The one run of a single plain clip: read from its in point, fitted and encoded.
void push_fast_path(BuilderContext& context, const RenderManifest& m, const std::string& post,
                    const WindowPolicy& policy) {
  const RenderSegment& clip = m.video[0];
  std::string filters = std::string(context.picture_fix(clip.source_path)) +
                        normalize(m.output.width, m.output.height, m.output.fps);
  if (!post.empty()) filters += "," + post;
  context.args.insert(context.args.end(),
                      {"-ss", fixed(clamp_non_negative(clip.src_in_sec), 3), "-i", clip.source_path,
                       "-t", fixed(clamp_non_negative(clip.dur_sec), 3), "-map", "0:v:0", "-map",
                       "0:a:0?", "-vf", filters});
  const std::vector<std::string> encoder = video_encoder_args(encoder_threads(policy, 1));
  context.args.insert(context.args.end(), encoder.begin(), encoder.end());
  context.args.insert(context.args.end(),
                      {"-b:v", std::to_string(video_bitrate_kbps(m.output)) + "k"});
}

// The edit's time windows into `plan`, each a run rendering its piece, and into `context`
// the join: the pieces' video as it is, and the sound mixed once for the whole edit.
// Whether the join encodes sound.
Result<bool> push_windows(ExportPlan& plan, BuilderContext& context, const RenderManifest& m,
                          const PlanFacts& facts, const WindowPolicy& policy,
                          const std::string& post, const std::vector<const AudioSource*>& audible) {
  const std::filesystem::path& folder = facts.temp_folder;
  const std::uint32_t fps = m.output.fps;
  const TimelinePlan timeline = QV_TRY(plan_timeline(m));
  const std::vector<const OverlayEl*> elements = sort_by_z(m.overlay_elements);
  const std::vector<std::filesystem::path> pictures =
      QV_TRY(plan_element_pictures(elements, folder, plan.files));

  // Without a length the edit is as long as its timeline.
  std::int64_t total = frame_at(clamp_non_negative(m.duration_sec), fps);
  if (total <= 0) total = timeline_frames(timeline, 0, timeline.pieces.size());
  const std::vector<std::int64_t> starts = window_starts(timeline, m.video_layers, total, policy);
  // A short edit has fewer windows than runs: those it has share the CPUs.
  plan.runs_at_once = std::clamp<std::size_t>(policy.runs, 1, starts.size());
  const std::size_t threads = encoder_threads(policy, plan.runs_at_once);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const FrameWindow window{starts[k], k + 1 < starts.size() ? starts[k + 1] : total};
    plan.windows.push_back(window_run(m, timeline, context, window, plan.runs_at_once > 1, threads,
                                      post, elements, pictures,
                                      folder / ("piece-" + std::to_string(k) + ".mp4")));
    plan.window_frames.push_back(window.last - window.first);
  }
  plan.files.push_back(
      {PlannedFile::Kind::piece_list, "pieces.txt", piece_list(starts, total, fps)});

  context.push_input({"-f", "concat", "-i", (folder / "pieces.txt").string()});
  if (audible.empty()) {
    context.args.insert(context.args.end(), {"-map", "0:v", "-an", "-c:v", "copy"});
    return false;
  }
  std::string graph = push_audio(context, audible, m.duration_sec, facts.media);
  context.args.insert(context.args.end(), {"-filter_complex", std::move(graph), "-map", "0:v",
                                           "-map", "[aout]", "-c:v", "copy"});
  return true;
}

}  // namespace

Result<ExportPlan> build_plan(const RenderManifest& m, const PlanFacts& facts,
                              const std::optional<WindowPolicy>& given) {
  const WindowPolicy policy = given ? *given : window_policy(facts.machine, m.output);
  const std::vector<const AudioSource*> audible = audible_sources(m.audio, facts);
  ExportPlan plan;
  const bool burn_in = has_captions(m) && facts.can_burn_subtitles;
  std::vector<std::string> post_chain;
  std::string overlays = QV_TRY(build_text_overlays(m.overlays, m.output.height, burn_in,
                                                    facts.fonts, facts.temp_folder, plan.files));
  if (!overlays.empty()) post_chain.push_back(std::move(overlays));
  if (burn_in) post_chain.push_back(subtitle_filter(*m.caption_ass, facts, plan.files));
  const std::string post = join(post_chain, ",");

  BuilderContext context;
  context.args = {"-y", "-hide_banner", "-loglevel", "error"};
  // Camera files: interlaced frames and non-square pixels are set right before the fit.
  for (const auto& [path, probe] : facts.media) {
    if (std::string fix = picture_fix(probe); !fix.empty()) context.picture_fixes[path] = fix;
  }
  context.key_frames = &facts.key_frames;
  for (const auto& [path, probe] : facts.media) {
    if (probe.duration_sec) context.source_lengths[path] = *probe.duration_sec;
  }
  bool encode_audio = true;
  if (takes_fast_path(m, facts)) {
    push_fast_path(context, m, post, policy);
  } else {
    encode_audio = QV_TRY(push_windows(plan, context, m, facts, policy, post, audible));
  }

  std::vector<std::string>& args = context.args;
  if (encode_audio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
  const std::filesystem::path& render = facts.render_path;
  args.insert(args.end(), {"-progress", "pipe:1", "-nostats", "-movflags", "+faststart",
                           render.empty() ? m.output.path : render.string()});

  plan.args = std::move(args);
  plan.total_sec = clamp_non_negative(m.duration_sec);
  QV_TRY(check_argument_lengths(plan));
  return plan;
}

Result<ExportPlan> plan_render(const RenderManifest& m, const PlanFacts& facts,
                               const std::optional<WindowPolicy>& policy) {
  QV_TRY(check_manifest(m, facts));
  QV_TRY(check_output_is_no_source(m, facts));
  QV_TRY(check_input_counts(m, facts));
  QV_TRY(check_probed_sources(m, facts));
  return build_plan(m, facts, policy);
}

}  // namespace qv
