#include "export/render/timeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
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

// How far apart in the source two clips may be and still share an input: decoding that
// stretch costs less than seeking again and decoding up from a keyframe.
constexpr double kShareSpan = 2.0;
// Labels of clips cut from a shared input are numbered from here, clear of input numbers.
constexpr std::uint32_t kSharedLabels = 100000;

// Frame counts of absurd times (1e308 s) saturate; sums and differences of them must too.
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}
std::int64_t sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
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

// A black gap of `seconds` ("-t") that fills `frames`.
TimelinePiece gap_piece(double seconds, std::int64_t frames) {
  return {.gap = seconds, .frames = frames, .body = frames};
}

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
    const std::int64_t frames = sub(frame_at(end, fps), filled);
    // Shorter than half a frame: it covers no frame of the output.
    if (frames <= 0) continue;
    filled = add(filled, frames);
    if (element.kind == TimelineElement::Kind::gap) {
      plan.pieces.push_back(gap_piece(element.duration, frames));
    } else {
      plan.pieces.push_back({.clip = element.clip,
                             .in_point = element.in_point,
                             .duration = element.duration,
                             .speed = element.speed,
                             .fade_in = element.fade_in,
                             .fade_out = element.fade_out,
                             .frames = frames,
                             .body = frames});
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
                                 sub(frame_at(clip->at_sec, fps), frame_at(cursor, fps))));
    }
    const std::int64_t body =
        sub(frame_at(clip->at_sec + clip->dur_sec, fps), frame_at(clip->at_sec, fps));
    pieces.push_back({.clip = clip,
                      .in_point = clamp_non_negative(clip->src_in_sec),
                      .duration = clip->dur_sec,
                      .speed = usable_speed(clip->speed),
                      .fade_in = clip->fade_in_sec,
                      .fade_out = clip->fade_out_sec,
                      .frames = add(add(pad_frames(clip->pad_head_sec, fps), body),
                                    pad_frames(clip->pad_tail_sec, fps)),
                      .body = body,
                      .pads = pads_of(*clip)});
    // std::max keeps the cursor when the end is NaN.
    cursor = std::max(cursor, clip->at_sec + clip->dur_sec);
  }
  if (duration_sec > cursor + kGapTolerance) {
    pieces.push_back(
        gap_piece(duration_sec - cursor, sub(frame_at(duration_sec, fps), frame_at(cursor, fps))));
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
    length = add(length, piece.frames - piece.overlap);
  }
  return plan;
}

std::string emit_timeline(BuilderContext& context, const TimelinePlan& plan, std::size_t first,
                          std::size_t last, std::uint32_t width, std::uint32_t height,
                          bool share_inputs) {
  const std::uint32_t fps = plan.fps;
  const char prefix = plan.cross_fades ? 'n' : 'v';
  // Clips that play forward through one source, close behind each other, can share one
  // input: one seek, then each cuts its stretch out, instead of seeking again and decoding
  // from a keyframe for every clip. group[k] is the first piece of k's group.
  std::vector<std::size_t> group(last, SIZE_MAX);
  std::vector<std::size_t> members(last, 0);
  std::vector<double> group_end(last, 0);
  if (share_inputs) {
    std::map<std::string, std::size_t> open;  // source path -> its latest group
    for (std::size_t k = first; k < last; ++k) {
      const RenderSegment* clip = plan.pieces[k].clip;
      if (clip == nullptr || clip->is_image || clip->frozen) continue;
      const double from = plan.pieces[k].in_point;
      const double to = from + clamp_non_negative(plan.pieces[k].duration * plan.pieces[k].speed);
      auto it = open.find(clip->source_path);
      if (it != open.end() && from >= group_end[it->second] &&
          from - group_end[it->second] <= kShareSpan) {
        group[k] = it->second;
      } else {
        group[k] = k;
        open[clip->source_path] = k;
      }
      group_end[group[k]] = to;
      ++members[group[k]];
    }
  }

  std::vector<std::string> chains;
  std::vector<std::string> labels;
  std::vector<std::uint32_t> shared_input(last, 0);
  std::vector<std::size_t> taken(last, 0);
  for (std::size_t k = first; k < last; ++k) {
    const TimelinePiece& piece = plan.pieces[k];
    std::string label_number;
    if (piece.clip == nullptr) {
      const std::uint32_t input = push_gap_input(context, piece.gap, width, height, fps);
      chains.push_back(gap_chain(input, prefix, piece.frames));
      label_number = std::to_string(input);
    } else {
      const RenderSegment& clip = *piece.clip;
      // Held first and last frames give the transitions material to overlap.
      const std::string suffix = exact_frames(piece.body) + piece.pads;
      const std::size_t g = share_inputs ? group[k] : SIZE_MAX;
      std::string source, cut;
      std::uint32_t number = 0;
      if (g != SIZE_MAX && members[g] > 1) {
        const TimelinePiece& lead = plan.pieces[g];
        if (g == k) {
          shared_input[g] = push_clip_input(context, clip.source_path, false, false, fps,
                                            lead.in_point, group_end[g] - lead.in_point, 1);
          std::string split =
              "[" + std::to_string(shared_input[g]) + ":v]split=" + std::to_string(members[g]);
          for (std::size_t m = 0; m < members[g]; ++m) {
            split += "[s" + std::to_string(shared_input[g]) + "_" + std::to_string(m) + "]";
          }
          chains.push_back(split);
        }
        source = "[s" + std::to_string(shared_input[g]) + "_" + std::to_string(taken[g]++) + "]";
        const double from = piece.in_point - lead.in_point;
        cut = "trim=start=" + fixed(from, 6) +
              ":end=" + fixed(from + clamp_non_negative(piece.duration * piece.speed), 6) +
              ",setpts=PTS-STARTPTS,";
        // Labels need a number of their own: the input's is shared.
        number = kSharedLabels + static_cast<std::uint32_t>(k);
      } else {
        number = push_clip_input(context, clip.source_path, clip.is_image, clip.frozen, fps,
                                 piece.in_point, piece.duration, piece.speed);
      }
      ClipFilter filter = clip_filter_of(clip, number, piece.speed, piece.fade_in, piece.fade_out,
                                         width, height, fps, suffix, prefix);
      filter.duration = piece.duration;
      filter.source = source;
      filter.cut = cut;
      build_clip_filter(filter, chains);
      label_number = std::to_string(number);
    }
    labels.push_back("[" + std::string(1, prefix) + label_number + "]");
  }

  const std::string frame_time = "settb=1/" + std::to_string(fps) + ",setpts=N";
  if (!plan.cross_fades) {
    // concat places each piece after the one before by its mean frame spacing, which a
    // piece of one frame does not have: number the frames afresh.
    std::string all;
    for (const std::string& label : labels) all += label;
    return join(chains, ";") + ";" + all + "concat=n=" + std::to_string(labels.size()) +
           ":v=1:a=0," + frame_time + "[vseq]";
  }
  std::vector<std::string> joins;
  std::string joined = labels[0];
  // Where this stretch starts in the whole stream (it is never cut inside a fade): the
  // fades' offsets count from there.
  const std::int64_t stream_start = timeline_frames(plan, 0, first);
  if (last - first == 1) joins.push_back(joined + "null[vseq]");
  for (std::size_t k = first + 1; k < last; ++k) {
    const TimelinePiece& piece = plan.pieces[k];
    const std::string out = k + 1 == last ? "[vseq]" : "[x" + std::to_string(k - first) + "]";
    const std::string& label = labels[k - first];
    if (piece.fade.empty()) {
      // concat hands on its frames in microseconds while every piece runs in 1/fps, and a
      // later xfade refuses inputs whose time bases differ: bring the result back to 1/fps,
      // numbered afresh (concat cannot place what follows a stream of one frame).
      joins.push_back(joined + label + "concat=n=2:v=1:a=0," + frame_time + out);
    } else {
      joins.push_back(
          joined + label + "xfade=transition=" + piece.fade + ":duration=" + piece.fade_duration +
          ":offset=" + fixed(static_cast<double>(piece.fade_start - stream_start) / fps, 3) + out);
    }
    joined = out;
  }
  return join(chains, ";") + ";" + join(joins, ";");
}

std::int64_t timeline_frames(const TimelinePlan& plan, std::size_t first, std::size_t last) {
  std::int64_t frames = 0;
  for (std::size_t k = first; k < last; ++k) {
    frames = add(frames, plan.pieces[k].frames - (k > first ? plan.pieces[k].overlap : 0));
  }
  return frames;
}

std::vector<std::size_t> segment_starts(const TimelinePlan& plan, std::size_t max_pieces) {
  const std::vector<TimelinePiece>& pieces = plan.pieces;
  const std::size_t n = pieces.size();
  if (max_pieces == 0 || n <= max_pieces) return {0};
  // Where each piece starts in the whole stream, and the earliest frame any fade from
  // piece k on reaches back to: a cut before k must not be inside a fade.
  std::vector<std::int64_t> begins(n, 0);
  for (std::size_t k = 1; k < n; ++k) {
    begins[k] = sub(add(begins[k - 1], pieces[k - 1].frames), pieces[k].overlap);
  }
  std::vector<std::int64_t> reach(n + 1, std::numeric_limits<std::int64_t>::max());
  for (std::size_t k = n; k-- > 0;) {
    reach[k] = pieces[k].fade.empty() ? reach[k + 1] : std::min(reach[k + 1], pieces[k].fade_start);
  }
  auto can_cut = [&](std::size_t k) { return pieces[k].fade.empty() && reach[k + 1] >= begins[k]; };
  std::vector<std::size_t> starts = {0};
  std::size_t start = 0;
  while (n - start > max_pieces) {
    std::size_t cut = start + max_pieces;
    while (cut > start && !can_cut(cut)) --cut;
    if (cut == start) {
      // A fade runs through the whole stretch: go on to the first place it can be cut.
      cut = start + max_pieces + 1;
      while (cut < n && !can_cut(cut)) ++cut;
      if (cut == n) break;
    }
    starts.push_back(cut);
    start = cut;
  }
  return starts;
}

Result<std::string> push_video(BuilderContext& context,
                               const std::vector<TimelineElement>& elements, std::uint32_t width,
                               std::uint32_t height, std::uint32_t fps) {
  auto plan = place_elements(elements, fps);
  if (!plan) return std::move(plan).take_error();
  return emit_timeline(context, *plan, 0, plan->pieces.size(), width, height);
}

Result<std::string> push_video_xfade(BuilderContext& context,
                                     const std::vector<const RenderSegment*>& sorted,
                                     std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     double duration_sec) {
  auto plan = place_pieces(sorted, fps, duration_sec);
  if (!plan) return std::move(plan).take_error();
  return emit_timeline(context, *plan, 0, plan->pieces.size(), width, height);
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
