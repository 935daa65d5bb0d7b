#include "export/render/timeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>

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

std::string gap_chain(std::uint32_t input, char prefix, std::int64_t frames,
                      std::string_view suffix) {
  const std::string i = std::to_string(input);
  return "[" + i + ":v]format=yuv420p,setsar=1" + exact_frames(frames) + std::string(suffix) + "[" +
         std::string(1, prefix) + i + "]";
}

// A black gap of `seconds` ("-t") that fills `frames`.
TimelinePiece gap_piece(double seconds, std::int64_t frames) {
  return {.gap = seconds, .frames = frames, .body = frames};
}

// ",tpad=..." cloning the first frame `head` times before and the last `tail` times after,
// in one filter: a second tpad in the chain would take the first one's end for its start.
std::string pads_insert(std::int64_t head, std::int64_t tail) {
  std::vector<std::string> options;
  if (head > 0) options.push_back("start_mode=clone:start=" + std::to_string(head));
  if (tail > 0) options.push_back("stop_mode=clone:stop=" + std::to_string(tail));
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
                                 sub(frame_at(clip->at_sec, fps), frame_at(cursor, fps))));
    }
    const std::int64_t body =
        sub(frame_at(clip->at_sec + clip->dur_sec, fps), frame_at(clip->at_sec, fps));
    const std::int64_t head = pad_frames(clip->pad_head_sec, fps);
    const std::int64_t tail = pad_frames(clip->pad_tail_sec, fps);
    pieces.push_back({.clip = clip,
                      .in_point = clamp_non_negative(clip->src_in_sec),
                      .duration = clip->dur_sec,
                      .speed = usable_speed(clip->speed),
                      .fade_in = clip->fade_in_sec,
                      .fade_out = clip->fade_out_sec,
                      .frames = add(add(head, body), tail),
                      .body = body,
                      .head_pad = head,
                      .tail_pad = tail,
                      .stateful = carries_state(clip->effects ? &*clip->effects : nullptr)});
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

std::size_t InputSharing::add(const TimelinePiece& piece, std::size_t index) {
  const RenderSegment* clip = piece.clip;
  if (clip == nullptr || clip->is_image || clip->frozen) return SIZE_MAX;
  const double from = piece.in_point;
  const double to = from + clamp_non_negative(piece.duration * piece.speed);
  std::size_t group = index;
  auto it = latest_.find(clip->source_path);
  if (it != latest_.end() && from >= ends_[it->second] && from - ends_[it->second] <= kShareSpan) {
    group = it->second;
  } else {
    latest_[clip->source_path] = index;
  }
  ends_[group] = to;
  return group;
}

std::vector<std::int64_t> piece_begins(const TimelinePlan& plan) {
  const std::vector<TimelinePiece>& pieces = plan.pieces;
  std::vector<std::int64_t> begins(pieces.size(), 0);
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    begins[k] = sub(add(begins[k - 1], pieces[k - 1].frames), pieces[k].overlap);
  }
  return begins;
}

std::string emit_timeline(BuilderContext& context, const TimelinePlan& plan, FrameWindow window,
                          std::uint32_t width, std::uint32_t height) {
  const std::uint32_t fps = plan.fps;
  const char prefix = plan.cross_fades ? 'n' : 'v';
  const std::vector<std::int64_t> begins = piece_begins(plan);
  // xfade works in 4:4:4 and a join hands its format on: every piece of a timeline with
  // cross-fades goes through it, so that a frame is the same whichever window it is in.
  const std::string_view joined_format = plan.cross_fades ? ",format=yuv444p" : "";

  // The pieces that show in the window, and which of their frames: [from, to).
  struct Part {
    std::size_t k = 0;
    std::int64_t from = 0, to = 0;
    std::int64_t entry = 0;  // the first frame of its body the window needs
  };
  std::vector<Part> parts;
  for (std::size_t k = 0; k < plan.pieces.size(); ++k) {
    const TimelinePiece& piece = plan.pieces[k];
    const std::int64_t begin = begins[k], end = add(begin, piece.frames);
    if (end <= window.first || begin >= window.last) continue;
    const std::int64_t from = std::max<std::int64_t>(0, window.first - begin);
    parts.push_back({k, from, std::min(piece.frames, sub(window.last, begin)),
                     std::max<std::int64_t>(0, from - piece.head_pad)});
  }

  // Clips that play forward through one source share one input of it; group[p] is the
  // first part of p's group.
  const std::size_t n = parts.size();
  std::vector<std::size_t> group(n, SIZE_MAX), members(n, 0);
  InputSharing sharing;
  for (std::size_t p = 0; p < n; ++p) {
    group[p] = sharing.add(plan.pieces[parts[p].k], p);
    if (group[p] != SIZE_MAX) ++members[group[p]];
  }

  std::vector<std::string> chains;
  std::vector<std::string> labels;
  std::vector<std::uint32_t> shared_input(n, 0);
  std::vector<std::size_t> taken(n, 0);
  for (std::size_t p = 0; p < n; ++p) {
    const Part& part = parts[p];
    const TimelinePiece& piece = plan.pieces[part.k];
    std::string label_number;
    if (piece.clip == nullptr) {
      const std::int64_t frames = part.to - part.from;
      const double seconds = frames == piece.frames ? piece.gap : static_cast<double>(frames) / fps;
      const std::uint32_t input = push_gap_input(context, seconds, width, height, fps);
      chains.push_back(gap_chain(input, prefix, frames, joined_format));
      label_number = std::to_string(input);
    } else {
      const RenderSegment& clip = *piece.clip;
      // Cuts never fall inside the held frames, so a part has its pads whole or not at all.
      const std::int64_t body_to =
          std::clamp<std::int64_t>(part.to - piece.head_pad, part.entry, piece.body);
      const std::string suffix = exact_frames(body_to - part.entry) +
                                 pads_insert(part.from == 0 ? piece.head_pad : 0,
                                             part.to == piece.frames ? piece.tail_pad : 0) +
                                 std::string(joined_format);
      const std::size_t g = group[p];
      std::string source;
      std::uint32_t number = 0;
      if (g != SIZE_MAX && members[g] > 1) {
        const TimelinePiece& lead = plan.pieces[parts[g].k];
        if (g == p) {
          shared_input[g] = push_clip_input(
              context, clip.source_path, false, false, fps, lead.in_point,
              (sharing.end_of(g) - lead.in_point) / lead.speed, lead.speed, parts[g].entry);
          // Fitted once before the split: each clip's own copy of a fitted frame would be a
          // frame buffer apiece that its link keeps until the run ends.
          std::string split = "[" + std::to_string(shared_input[g]) + ":v]" + fit(width, height) +
                              ",split=" + std::to_string(members[g]);
          for (std::size_t m = 0; m < members[g]; ++m) {
            split += "[s" + std::to_string(shared_input[g]) + "_" + std::to_string(m) + "]";
          }
          chains.push_back(split);
        }
        source = "[s" + std::to_string(shared_input[g]) + "_" + std::to_string(taken[g]++) + "]";
        // Labels need a number of their own: the input's is shared.
        number = kSharedLabels + static_cast<std::uint32_t>(part.k);
      } else {
        number = push_clip_input(context, clip.source_path, clip.is_image, clip.frozen, fps,
                                 piece.in_point, piece.duration, piece.speed, part.entry);
      }
      ClipFilter filter = clip_filter_of(clip, number, piece.speed, piece.fade_in, piece.fade_out,
                                         width, height, fps, suffix, prefix);
      filter.duration = piece.duration;
      filter.in_point = piece.in_point;
      filter.entry = part.entry;
      filter.source = source;
      filter.fitted = !source.empty();
      build_clip_filter(filter, chains);
      label_number = std::to_string(number);
    }
    labels.push_back("[" + std::string(1, prefix) + label_number + "]");
  }

  // The frames numbered on the output's clock: layers, pictures and texts go by it.
  const std::string renumber = "settb=1/" + std::to_string(fps) + ",setpts=N";
  const std::string frame_time =
      renumber + (window.first > 0 ? "+" + std::to_string(window.first) : "");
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
  for (std::size_t p = 1; p < n; ++p) {
    const TimelinePiece& piece = plan.pieces[parts[p].k];
    const std::string out = "[x" + std::to_string(p) + "]";
    const std::string& label = labels[p];
    if (piece.fade.empty()) {
      // concat hands on its frames in microseconds while every piece runs in 1/fps, and a
      // later xfade refuses inputs whose time bases differ: bring the result back to 1/fps,
      // numbered afresh (concat cannot place what follows a stream of one frame).
      joins.push_back(joined + label + "concat=n=2:v=1:a=0," + renumber + out);
    } else {
      // A window never starts inside a fade: its offset counts from the window's start.
      joins.push_back(
          joined + label + "xfade=transition=" + piece.fade + ":duration=" + piece.fade_duration +
          ":offset=" + fixed(static_cast<double>(piece.fade_start - window.first) / fps, 3) + out);
    }
    joined = out;
  }
  joins.push_back(joined + frame_time + "[vseq]");
  return join(chains, ";") + ";" + join(joins, ";");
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
    frames = add(frames, plan.pieces[k].frames - (k > first ? plan.pieces[k].overlap : 0));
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
      spans.emplace_back(sub(piece.fade_start, 2), add(add(piece.fade_start, piece.overlap), 2));
    }
    if (piece.stateful) {
      spans.emplace_back(begin, add(begin, piece.frames));
    } else if (piece.clip != nullptr) {
      // A cut inside a clip leaves a frame of its body on either side of it.
      if (piece.head_pad > 0) spans.emplace_back(begin, add(begin, piece.head_pad + 1));
      if (piece.tail_pad > 0) {
        spans.emplace_back(sub(add(begin, piece.head_pad + piece.body), 1),
                           add(begin, piece.frames));
      }
    }
  }
  return spans;
}

Result<std::string> push_video(BuilderContext& context,
                               const std::vector<TimelineElement>& elements, std::uint32_t width,
                               std::uint32_t height, std::uint32_t fps) {
  auto plan = place_elements(elements, fps);
  if (!plan) return std::move(plan).take_error();
  return emit_timeline(context, *plan, {0, timeline_frames(*plan, 0, plan->pieces.size())}, width,
                       height);
}

Result<std::string> push_video_xfade(BuilderContext& context,
                                     const std::vector<const RenderSegment*>& sorted,
                                     std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     double duration_sec) {
  auto plan = place_pieces(sorted, fps, duration_sec);
  if (!plan) return std::move(plan).take_error();
  return emit_timeline(context, *plan, {0, timeline_frames(*plan, 0, plan->pieces.size())}, width,
                       height);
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
