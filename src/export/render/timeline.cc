#include "export/render/timeline.h"

#include <algorithm>
#include <array>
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

// A black stretch as a lavfi input; returns its input index.
std::uint32_t push_gap_input(BuilderContext& context, double duration, std::uint32_t width,
                             std::uint32_t height, std::uint32_t fps) {
  return context.push_input({"-f", "lavfi", "-t", fixed(clamp_non_negative(duration), 3), "-i",
                             "color=c=black:s=" + std::to_string(width) + "x" +
                                 std::to_string(height) + ":r=" + std::to_string(fps)});
}

std::string gap_chain(std::uint32_t input, char prefix) {
  const std::string i = std::to_string(input);
  return "[" + i + ":v]format=yuv420p,setsar=1[" + std::string(1, prefix) + i + "]";
}

// One item of the cross-fade timeline: a black gap or a clip of the manifest.
struct Piece {
  double gap = 0;
  const RenderSegment* clip = nullptr;

  // Clips count their head and tail padding.
  double length() const {
    return clip == nullptr ? gap : clip->dur_sec + clip->pad_tail_sec + clip->pad_head_sec;
  }
};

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
    if (at > cursor + kGapTolerance) elements.push_back({.duration = at - cursor});
    elements.push_back({.kind = TimelineElement::Kind::clip,
                        .duration = clip->dur_sec,
                        .clip = clip,
                        .in_point = clamp_non_negative(clip->src_in_sec),
                        .speed = usable_speed(clip->speed),
                        .fade_in = clamp_non_negative(clip->fade_in_sec),
                        .fade_out = clamp_non_negative(clip->fade_out_sec)});
    // Overlaps are not mixed: the next clip plays after this one, wherever it ends.
    cursor = at + clip->dur_sec;
  }
  if (duration_sec > cursor + kGapTolerance) {
    elements.push_back({.duration = duration_sec - cursor});
  }
  if (elements.empty()) return fail("nothing to render");
  if (elements.size() > kMaxTimelineItems) return too_many(elements.size());
  return elements;
}

std::string push_video(BuilderContext& context, const std::vector<TimelineElement>& elements,
                       std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  std::vector<std::string> chains;
  std::string labels;
  for (const TimelineElement& element : elements) {
    std::uint32_t input = 0;
    if (element.kind == TimelineElement::Kind::gap) {
      input = push_gap_input(context, element.duration, width, height, fps);
      chains.push_back(gap_chain(input, 'v'));
    } else {
      const RenderSegment& clip = *element.clip;
      input = push_clip_input(context, clip.source_path, clip.is_image, clip.frozen, fps,
                              element.in_point, element.duration, element.speed);
      ClipFilter filter = clip_filter_of(clip, input, element.speed, element.fade_in,
                                         element.fade_out, width, height, fps, "", 'v');
      filter.duration = element.duration;
      build_clip_filter(filter, chains);
    }
    labels += "[v" + std::to_string(input) + "]";
  }
  return join(chains, ";") + ";" + labels + "concat=n=" + std::to_string(elements.size()) +
         ":v=1:a=0[vseq]";
}

Result<std::string> push_video_xfade(BuilderContext& context,
                                     const std::vector<const RenderSegment*>& sorted,
                                     std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     double duration_sec) {
  std::vector<Piece> pieces;
  double cursor = 0;
  for (const RenderSegment* clip : sorted) {
    if (!has_duration(*clip)) return no_duration(*clip);
    if (clip->at_sec > cursor + kGapTolerance) pieces.push_back({.gap = clip->at_sec - cursor});
    pieces.push_back({.clip = clip});
    // std::max keeps the cursor when the end is NaN.
    cursor = std::max(cursor, clip->at_sec + clip->dur_sec);
  }
  if (duration_sec > cursor + kGapTolerance) pieces.push_back({.gap = duration_sec - cursor});
  if (pieces.empty()) return fail("nothing to render");
  if (pieces.size() > kMaxTimelineItems) return too_many(pieces.size());

  std::vector<std::string> chains;
  std::vector<std::string> labels;
  for (const Piece& piece : pieces) {
    std::uint32_t input = 0;
    if (piece.clip == nullptr) {
      input = push_gap_input(context, piece.gap, width, height, fps);
      chains.push_back(gap_chain(input, 'n'));
    } else {
      const RenderSegment& clip = *piece.clip;
      const double speed = usable_speed(clip.speed);
      input = push_clip_input(context, clip.source_path, clip.is_image, clip.frozen, fps,
                              clamp_non_negative(clip.src_in_sec), clip.dur_sec, speed);
      // Held first and last frames give the transitions material to overlap.
      std::string suffix;
      if (clip.pad_head_sec > 0) {
        suffix += ",tpad=start_mode=clone:start_duration=" + fixed(clip.pad_head_sec, 3);
      }
      if (clip.pad_tail_sec > 0) {
        suffix += ",tpad=stop_mode=clone:stop_duration=" + fixed(clip.pad_tail_sec, 3);
      }
      build_clip_filter(clip_filter_of(clip, input, speed, clip.fade_in_sec, clip.fade_out_sec,
                                       width, height, fps, suffix, 'n'),
                        chains);
    }
    labels.push_back("[n" + std::to_string(input) + "]");
  }

  std::vector<std::string> joins;
  std::string joined = labels[0];
  double length = pieces[0].length();  // of the stream joined so far
  if (pieces.size() == 1) joins.push_back(joined + "null[vseq]");
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    const std::string out = k + 1 == pieces.size() ? "[vseq]" : "[x" + std::to_string(k) + "]";
    const RenderSegment* previous = pieces[k - 1].clip;
    if (previous == nullptr || !previous->xfade_to_next) {
      // concat hands on its frames in microseconds while every piece runs in 1/fps, and a
      // later xfade refuses inputs whose time bases differ: bring the result back to 1/fps.
      joins.push_back(joined + labels[k] + "concat=n=2:v=1:a=0,settb=1/" + std::to_string(fps) +
                      out);
      length += pieces[k].length();
    } else {
      // The next piece starts d seconds before the end of the stream so far.
      const XfadeSpec& xfade = *previous->xfade_to_next;
      const double d = clamp_non_negative(xfade.duration_sec);
      joins.push_back(joined + labels[k] + "xfade=transition=" + transition_name(xfade.type) +
                      ":duration=" + fixed(d, 3) +
                      ":offset=" + fixed(clamp_non_negative(length - d), 3) + out);
      length += pieces[k].length() - d;
    }
    joined = out;
  }
  return join(chains, ";") + ";" + join(joins, ";");
}

}  // namespace qv
