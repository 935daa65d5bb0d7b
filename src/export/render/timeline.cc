#include "export/render/timeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "export/render/clip_filter.h"

namespace qv {
namespace {

// Gaps shorter than this are dropped: they come from float noise in the page's times.
constexpr double kGapTolerance = 0.01;

constexpr std::array<std::string_view, 15> kTransitions = {
    "fade",       "fadeblack",   "fadewhite",  "dissolve",    "wipeleft",
    "wiperight",  "slideleft",   "slideright", "slideup",     "slidedown",
    "circleopen", "circleclose", "smoothleft", "smoothright", "pixelize"};

std::string transition_name(const std::string& type) {
  for (std::string_view name : kTransitions) {
    if (name == type) return type;
  }
  return "fade";
}

const std::string& display_name(const RenderSegment& clip) {
  return clip.label.empty() ? clip.source_path : clip.label;
}

// NaN counts as no duration too: nothing could be rendered from it.
bool has_duration(const RenderSegment& clip) { return clip.dur_sec > 0; }

Error no_duration(const RenderSegment& clip) {
  return fail("clip \"" + display_name(clip) + "\" has no duration");
}

Error too_many(std::size_t count) {
  return fail("timeline has too many segments for one export (" + std::to_string(count) + " > " +
              std::to_string(kMaxTimelineItems) + ")");
}

double usable_speed(double speed) { return speed > 0 ? speed : 1.0; }

// Frame counts of absurd times (1e308 s) saturate; sums and differences of them must too.
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
std::int64_t sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// A black stretch as a lavfi input; returns its input index.
std::uint32_t push_gap_input(BuilderContext& context, double duration, std::uint32_t width,
                             std::uint32_t height, std::uint32_t fps) {
  return context.push_input({"-f", "lavfi", "-t", fixed(clamp_non_negative(duration), 3), "-i",
                             "color=c=black:s=" + std::to_string(width) + "x" +
                                 std::to_string(height) + ":r=" + std::to_string(fps)});
}

std::string gap_chain(std::uint32_t input, char prefix, std::int64_t frames) {
  const std::string i = std::to_string(input);
  return "[" + i + ":v]format=yuv420p,setsar=1" + exact_frames(frames) + "[" +
         std::string(1, prefix) + i + "]";
}

// One item of the cross-fade timeline: a black gap or a clip of the manifest, with the
// frames it fills.
struct Piece {
  double gap = 0;
  const RenderSegment* clip = nullptr;
  std::int64_t frames = 0;  // a clip's: its head pad, itself and its tail pad
  std::int64_t body = 0;    // a clip's own frames, without the pads
};

// ",tpad=..." holding the first frame for the head pad and the last for the tail pad, in
// one filter: a second tpad in the chain would take the first one's end for its start.
std::string pads_of(const RenderSegment& clip) {
  std::vector<std::string> options;
  if (clip.pad_head_sec > 0) {
    options.push_back("start_mode=clone:start_duration=" + fixed(clip.pad_head_sec, 3));
  }
  if (clip.pad_tail_sec > 0) {
    options.push_back("stop_mode=clone:stop_duration=" + fixed(clip.pad_tail_sec, 3));
  }
  return options.empty() ? "" : ",tpad=" + join(options, ":");
}

std::int64_t pad_frames(double seconds, std::uint32_t fps) {
  return seconds > 0 ? printed_frames(seconds, fps) : 0;
}

}  // namespace

std::vector<const RenderSegment*> sort_by_start(const std::vector<RenderSegment>& clips) {
  const std::vector<std::size_t> order =
      stable_order(clips.size(),
                   [&](std::size_t a, std::size_t b) { return clips[a].at_sec < clips[b].at_sec; });
  std::vector<const RenderSegment*> sorted;
  sorted.reserve(order.size());
  for (std::size_t index : order) sorted.push_back(&clips[index]);
  return sorted;
}

Result<std::vector<TimelineElement>> build_elements(const std::vector<RenderSegment>& video,
                                                    double duration_sec) {
  std::vector<TimelineElement> elements;
  double cursor = 0;
  for (const RenderSegment* clip : sort_by_start(video)) {
    if (!has_duration(*clip)) return no_duration(*clip);
    const double at = clamp_non_negative(clip->at_sec);
    if (at > cursor + kGapTolerance) {
      elements.push_back({.duration = at - cursor, .nominal_end = at});
    }
    elements.push_back({.kind = TimelineElement::Kind::clip,
                        .duration = clip->dur_sec,
                        .clip = clip,
                        .in_point = clamp_non_negative(clip->src_in_sec),
                        .speed = usable_speed(clip->speed),
                        .fade_in = clamp_non_negative(clip->fade_in_sec),
                        .fade_out = clamp_non_negative(clip->fade_out_sec),
                        .nominal_end = at + clip->dur_sec});
    // Overlaps are not mixed: the next clip plays after this one, wherever it ends.
    cursor = at + clip->dur_sec;
  }
  if (duration_sec > cursor + kGapTolerance) {
    elements.push_back({.duration = duration_sec - cursor, .nominal_end = duration_sec});
  }
  if (elements.empty()) return fail("nothing to render");
  if (elements.size() > kMaxTimelineItems) return too_many(elements.size());
  return elements;
}

Result<std::string> push_video(BuilderContext& context,
                               const std::vector<TimelineElement>& elements, std::uint32_t width,
                               std::uint32_t height, std::uint32_t fps) {
  std::vector<std::string> chains;
  std::string labels;
  std::size_t count = 0;
  double end = 0;            // where the elements so far end, in seconds
  std::int64_t filled = 0;   // and in frames
  for (const TimelineElement& element : elements) {
    // The elements play one after another. Where that agrees with the manifest's times
    // (within the gap tolerance, or float noise) the manifest's time rules, so each clip
    // ends on its own frame; after an overlap everything plays later, as concatenated.
    end += element.duration;
    if (std::fabs(end - element.nominal_end) <= kGapTolerance) end = element.nominal_end;
    const std::int64_t frames = sub(frame_at(end, fps), filled);
    // Shorter than half a frame: it covers no frame of the output.
    if (frames <= 0) continue;
    filled = add(filled, frames);
    ++count;

    std::uint32_t input = 0;
    if (element.kind == TimelineElement::Kind::gap) {
      input = push_gap_input(context, element.duration, width, height, fps);
      chains.push_back(gap_chain(input, 'v', frames));
    } else {
      const RenderSegment& clip = *element.clip;
      input = push_clip_input(context, clip.source_path, clip.is_image, clip.frozen, fps,
                              element.in_point, element.duration, element.speed);
      const std::string exact = exact_frames(frames);
      ClipFilter filter = clip_filter_of(clip, input, element.speed, element.fade_in,
                                         element.fade_out, width, height, fps, exact, 'v');
      filter.duration = element.duration;
      build_clip_filter(filter, chains);
    }
    labels += "[v" + std::to_string(input) + "]";
  }
  if (count == 0) return fail("nothing to render");
  // concat places each piece after the one before by its mean frame spacing, which a piece
  // of one frame does not have: number the frames afresh.
  return join(chains, ";") + ";" + labels + "concat=n=" + std::to_string(count) +
         ":v=1:a=0,settb=1/" + std::to_string(fps) + ",setpts=N[vseq]";
}

Result<std::string> push_video_xfade(BuilderContext& context,
                                     const std::vector<const RenderSegment*>& sorted,
                                     std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     double duration_sec) {
  std::vector<Piece> pieces;
  double cursor = 0;
  for (const RenderSegment* clip : sorted) {
    if (!has_duration(*clip)) return no_duration(*clip);
    if (clip->at_sec > cursor + kGapTolerance) {
      pieces.push_back({.gap = clip->at_sec - cursor,
                        .frames = sub(frame_at(clip->at_sec, fps), frame_at(cursor, fps))});
    }
    const std::int64_t body =
        sub(frame_at(clip->at_sec + clip->dur_sec, fps), frame_at(clip->at_sec, fps));
    pieces.push_back(
        {.clip = clip,
         .frames = add(add(pad_frames(clip->pad_head_sec, fps), body),
                       pad_frames(clip->pad_tail_sec, fps)),
         .body = body});
    // std::max keeps the cursor when the end is NaN.
    cursor = std::max(cursor, clip->at_sec + clip->dur_sec);
  }
  if (duration_sec > cursor + kGapTolerance) {
    pieces.push_back({.gap = duration_sec - cursor,
                      .frames = sub(frame_at(duration_sec, fps), frame_at(cursor, fps))});
  }
  if (pieces.empty()) return fail("nothing to render");
  if (pieces.size() > kMaxTimelineItems) return too_many(pieces.size());
  // A piece shorter than half a frame covers no frame of the output.
  std::erase_if(pieces, [](const Piece& piece) {
    return piece.clip != nullptr ? piece.body <= 0 : piece.frames <= 0;
  });
  if (pieces.empty()) return fail("nothing to render");

  std::vector<std::string> chains;
  std::vector<std::string> labels;
  for (const Piece& piece : pieces) {
    std::uint32_t input = 0;
    if (piece.clip == nullptr) {
      input = push_gap_input(context, piece.gap, width, height, fps);
      chains.push_back(gap_chain(input, 'n', piece.frames));
    } else {
      const RenderSegment& clip = *piece.clip;
      const double speed = usable_speed(clip.speed);
      input = push_clip_input(context, clip.source_path, clip.is_image, clip.frozen, fps,
                              clamp_non_negative(clip.src_in_sec), clip.dur_sec, speed);
      // Held first and last frames give the transitions material to overlap.
      const std::string suffix = exact_frames(piece.body) + pads_of(clip);
      build_clip_filter(clip_filter_of(clip, input, speed, clip.fade_in_sec, clip.fade_out_sec,
                                       width, height, fps, suffix, 'n'),
                        chains);
    }
    labels.push_back("[n" + std::to_string(input) + "]");
  }

  const std::string frame_time = "settb=1/" + std::to_string(fps) + ",setpts=N";
  std::vector<std::string> joins;
  std::string joined = labels[0];
  std::int64_t length = pieces[0].frames;  // of the stream joined so far
  if (pieces.size() == 1) joins.push_back(joined + "null[vseq]");
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    const std::string out = k + 1 == pieces.size() ? "[vseq]" : "[x" + std::to_string(k) + "]";
    const RenderSegment* previous = pieces[k - 1].clip;
    if (previous == nullptr || !previous->xfade_to_next) {
      // concat hands on its frames in microseconds while every piece runs in 1/fps, and a
      // later xfade refuses inputs whose time bases differ: bring the result back to 1/fps,
      // numbered afresh (concat cannot place what follows a stream of one frame).
      joins.push_back(joined + labels[k] + "concat=n=2:v=1:a=0," + frame_time + out);
      length = add(length, pieces[k].frames);
    } else {
      // The next piece starts d before the end of the stream so far. xfade waits for good
      // for frames that neither side has, so d is held to both sides' lengths.
      const XfadeSpec& xfade = *previous->xfade_to_next;
      const double d = clamp_non_negative(xfade.duration_sec);
      std::int64_t overlap = printed_frames(d, fps);
      std::string duration = fixed(d, 3);
      if (overlap > length || overlap > pieces[k].frames) {
        overlap = std::min(length, pieces[k].frames);
        duration = fixed(static_cast<double>(overlap) / fps, 3);
      }
      joins.push_back(joined + labels[k] + "xfade=transition=" + transition_name(xfade.type) +
                      ":duration=" + duration + ":offset=" +
                      fixed(static_cast<double>(length - overlap) / fps, 3) + out);
      length = add(length, pieces[k].frames - overlap);
    }
    joined = out;
  }
  return join(chains, ";") + ";" + join(joins, ";");
}

std::int64_t frame_at(double seconds, std::uint32_t fps) {
  return round_i64(seconds * static_cast<double>(fps));
}

std::int64_t printed_frames(double seconds, std::uint32_t fps) {
  // What ffmpeg reads back from the text, in whole milliseconds.
  const double millis = std::round(std::strtod(fixed(seconds, 3).c_str(), nullptr) * 1000);
  return to_i64(std::floor(millis * static_cast<double>(fps) / 1000 + 0.5));
}

std::string exact_frames(std::int64_t frames) {
  return ",setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop=-1,trim=end_frame=" +
         std::to_string(frames);
}

}  // namespace qv
