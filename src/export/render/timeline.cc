#include "export/render/timeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/numbers.h"
#include "export/render/clip_filter.h"
#include "export/vocabulary.h"

namespace qv {
namespace {

// Gaps shorter than this are dropped: they come from float noise in the page's times.
constexpr double kGapTolerance = 0.01;

std::string transition_name(const std::string& type) {
  const auto& transitions = vocabulary::kTransition;
  return std::string(vocabulary::knows(transitions, type) ? type : transitions.fallback);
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

// A black gap of `seconds` ("-t") that fills `frames`.
TimelinePiece gap_piece(double seconds, std::int64_t frames) {
  return {.gap = seconds, .frames = frames, .body = frames};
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

Result<TimelinePlan> place_elements(const std::vector<TimelineElement>& elements,
                                    std::uint32_t fps) {
  TimelinePlan plan;
  plan.fps = fps;
  double end = 0;           // where the elements so far end, in seconds
  std::int64_t filled = 0;  // and in frames
  for (const TimelineElement& element : elements) {
    // The elements play one after another. Where that agrees with the manifest's times
    // (within the gap tolerance, or float noise) the manifest's time rules, so each clip
    // ends on its own frame; after an overlap everything plays later, as concatenated.
    end += element.duration;
    if (std::fabs(end - element.nominal_end) <= kGapTolerance) end = element.nominal_end;
    const std::int64_t frames = sub_sat(frame_at(end, fps), filled);
    // Shorter than half a frame: it covers no frame of the output.
    if (frames <= 0) continue;
    filled = add_sat(filled, frames);
    if (element.kind == TimelineElement::Kind::gap) {
      plan.pieces.push_back(gap_piece(element.duration, frames));
    } else {
      plan.pieces.push_back(
          {.clip = element.clip,
           .in_point = element.in_point,
           .duration = element.duration,
           .speed = element.speed,
           .fade_in = element.fade_in,
           .fade_out = element.fade_out,
           .frames = frames,
           .body = frames,
           .stateful = carries_state(element.clip->effects ? &*element.clip->effects : nullptr)});
    }
  }
  if (plan.pieces.empty()) return fail("nothing to render");
  return plan;
}

Result<TimelinePlan> place_pieces(const std::vector<const RenderSegment*>& sorted,
                                  std::uint32_t fps, double duration_sec) {
  TimelinePlan plan;
  plan.fps = fps;
  plan.cross_fades = true;
  std::vector<TimelinePiece>& pieces = plan.pieces;
  double cursor = 0;
  for (const RenderSegment* clip : sorted) {
    if (!has_duration(*clip)) return no_duration(*clip);
    if (clip->at_sec > cursor + kGapTolerance) {
      pieces.push_back(gap_piece(clip->at_sec - cursor,
                                 sub_sat(frame_at(clip->at_sec, fps), frame_at(cursor, fps))));
    }
    const std::int64_t body =
        sub_sat(frame_at(clip->at_sec + clip->dur_sec, fps), frame_at(clip->at_sec, fps));
    const std::int64_t head = pad_frames(clip->pad_head_sec, fps);
    const std::int64_t tail = pad_frames(clip->pad_tail_sec, fps);
    pieces.push_back({.clip = clip,
                      .in_point = clamp_non_negative(clip->src_in_sec),
                      .duration = clip->dur_sec,
                      .speed = usable_speed(clip->speed),
                      .fade_in = clip->fade_in_sec,
                      .fade_out = clip->fade_out_sec,
                      .frames = add_sat(add_sat(head, body), tail),
                      .body = body,
                      .head_pad = head,
                      .tail_pad = tail,
                      .stateful = carries_state(clip->effects ? &*clip->effects : nullptr)});
    // std::max keeps the cursor when the end is NaN.
    cursor = std::max(cursor, clip->at_sec + clip->dur_sec);
  }
  if (duration_sec > cursor + kGapTolerance) {
    pieces.push_back(gap_piece(duration_sec - cursor,
                               sub_sat(frame_at(duration_sec, fps), frame_at(cursor, fps))));
  }
  if (pieces.empty()) return fail("nothing to render");
  if (pieces.size() > kMaxTimelineItems) return too_many(pieces.size());
  // A piece shorter than half a frame covers no frame of the output.
  std::erase_if(pieces, [](const TimelinePiece& piece) { return piece.body <= 0; });
  if (pieces.empty()) return fail("nothing to render");

  // The joins. The next piece starts d before the end of the stream so far. xfade waits for
  // good for frames that neither side has, so d is held to both sides' lengths.
  std::int64_t length = pieces[0].frames;  // of the stream joined so far
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    TimelinePiece& piece = pieces[k];
    const RenderSegment* previous = pieces[k - 1].clip;
    if (previous != nullptr && previous->xfade_to_next) {
      const XfadeSpec& xfade = *previous->xfade_to_next;
      const double d = clamp_non_negative(xfade.duration_sec);
      piece.fade = transition_name(xfade.type);
      piece.overlap = printed_frames(d, fps);
      piece.fade_duration = fixed(d, 3);
      if (piece.overlap > length || piece.overlap > piece.frames) {
        piece.overlap = std::min(length, piece.frames);
        piece.fade_duration = fixed(static_cast<double>(piece.overlap) / fps, 3);
      }
      piece.fade_start = length - piece.overlap;
    }
    length = add_sat(length, piece.frames - piece.overlap);
  }
  return plan;
}

std::vector<std::int64_t> piece_begins(const TimelinePlan& plan) {
  const std::vector<TimelinePiece>& pieces = plan.pieces;
  std::vector<std::int64_t> begins(pieces.size(), 0);
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    begins[k] = sub_sat(add_sat(begins[k - 1], pieces[k - 1].frames), pieces[k].overlap);
  }
  return begins;
}

std::vector<WindowPart> window_parts(const TimelinePlan& plan, FrameWindow window) {
  const std::vector<std::int64_t> begins = piece_begins(plan);
  std::vector<WindowPart> parts;
  for (std::size_t k = 0; k < plan.pieces.size(); ++k) {
    const TimelinePiece& piece = plan.pieces[k];
    const std::int64_t begin = begins[k], end = add_sat(begin, piece.frames);
    if (end <= window.first || begin >= window.last) continue;
    const std::int64_t from = std::max<std::int64_t>(0, window.first - begin);
    parts.push_back({k, from, std::min(piece.frames, sub_sat(window.last, begin)),
                     std::max<std::int64_t>(0, from - piece.head_pad)});
  }
  return parts;
}

Result<TimelinePlan> plan_timeline(const RenderManifest& m) {
  const std::uint32_t fps = m.output.fps;
  const bool cross_fades = std::any_of(m.video.begin(), m.video.end(), [](const auto& clip) {
    return clip.xfade_to_next.has_value();
  });
  if (cross_fades) return place_pieces(sort_by_start(m.video), fps, m.duration_sec);
  return place_elements(QV_TRY(build_elements(m.video, m.duration_sec)), fps);
}

std::int64_t timeline_frames(const TimelinePlan& plan, std::size_t first, std::size_t last) {
  std::int64_t frames = 0;
  for (std::size_t k = first; k < last; ++k) {
    frames = add_sat(frames, plan.pieces[k].frames - (k > first ? plan.pieces[k].overlap : 0));
  }
  return frames;
}

std::vector<std::pair<std::int64_t, std::int64_t>> uncut_spans(const TimelinePlan& plan) {
  const std::vector<std::int64_t> begins = piece_begins(plan);
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (std::size_t k = 0; k < plan.pieces.size(); ++k) {
    const TimelinePiece& piece = plan.pieces[k];
    const std::int64_t begin = begins[k];
    if (!piece.fade.empty()) {
      spans.emplace_back(sub_sat(piece.fade_start, 2),
                         add_sat(add_sat(piece.fade_start, piece.overlap), 2));
    }
    if (piece.stateful) {
      spans.emplace_back(begin, add_sat(begin, piece.frames));
    } else if (piece.clip != nullptr) {
      // A cut inside a clip leaves a frame of its body on either side of it.
      if (piece.head_pad > 0) spans.emplace_back(begin, add_sat(begin, piece.head_pad + 1));
      if (piece.tail_pad > 0) {
        spans.emplace_back(sub_sat(add_sat(begin, add_sat(piece.head_pad, piece.body)), 1),
                           add_sat(begin, piece.frames));
      }
    }
  }
  return spans;
}

std::int64_t frame_at(double seconds, std::uint32_t fps) {
  return round_i64(seconds * static_cast<double>(fps));
}

std::int64_t printed_frames(double seconds, std::uint32_t fps) {
  // What ffmpeg reads back from the text, in whole milliseconds.
  const double millis = std::round(std::strtod(fixed(seconds, 3).c_str(), nullptr) * 1000);
  return to_i64(std::floor(millis * static_cast<double>(fps) / 1000 + 0.5));
}

std::string exact_frames(std::int64_t frames, bool may_yield_none) {
  if (!may_yield_none) {
    return ",setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop=-1,trim=end_frame=" +
           std::to_string(frames);
  }
  // tpad clones only a frame that came: an input that yields none (read from past its end)
  // would end at once, and every later piece would play early. A black frame goes first,
  // so that there is always one to hold, and is cut off again with the count; the frames
  // are then numbered afresh, as the second tpad's clones start where the first one's input
  // ended, a frame early.
  return ",setpts=PTS-STARTPTS,tpad=start=1:color=black,tpad=stop_mode=clone:stop=-1,"
         "trim=start_frame=1:end_frame=" +
         std::to_string(add_sat(frames, 1)) + ",setpts=N/FRAME_RATE/TB";
}

}  // namespace qv
