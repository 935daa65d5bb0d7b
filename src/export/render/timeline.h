// The main video timeline as one stream "[vseq]": clips in time order with black gaps,
// joined by concatenation or by cross-fades.
//
// Frame-exact: every clip and gap ends in exactly the frames its place on the timeline
// covers (the clip from round(at x fps) up to round((at + dur) x fps)), its last frame held
// when the source runs short. ffmpeg's own time-based cuts round each piece up, and the
// joins would pile those surplus frames up into a drift of seconds on a long edit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "export/graph_text.h"
#include "export/manifest.h"

namespace qv {

inline constexpr std::size_t kMaxTimelineItems = 200;

// One item of the concatenated timeline.
struct TimelineElement {
  enum class Kind { gap, clip };
  Kind kind = Kind::gap;
  double duration = 0;
  const RenderSegment* clip = nullptr;  // clip only: the manifest's record
  double in_point = 0;                  // clip only: srcInSec clamped to 0 or more
  double speed = 1;                     // clip only: speed if above 0, else 1
  double fade_in = 0, fade_out = 0;     // clip only: clamped to 0 or more
  // Where the element ends on the timeline: the next clip's start for a gap, atSec + durSec
  // for a clip, durationSec for the closing gap.
  double nominal_end = 0;
};

// The clips ordered by atSec ascending, stable; NaN compares equal to everything.
std::vector<const RenderSegment*> sort_by_start(const std::vector<RenderSegment>& clips);

Result<std::vector<TimelineElement>> build_elements(const std::vector<RenderSegment>& video,
                                                    double duration_sec);

// One piece of the main timeline as it goes to ffmpeg: a clip or a black gap, with the
// frames it fills and how it joins the stream before it.
struct TimelinePiece {
  const RenderSegment* clip = nullptr;  // null: a black gap
  double gap = 0;                       // a gap's length in seconds
  // A clip's settings as its chain uses them.
  double in_point = 0, duration = 0, speed = 1, fade_in = 0, fade_out = 0;
  std::int64_t frames = 0;  // all it fills, pads included
  std::int64_t body = 0;    // without the pads
  // Frames holding its first and last frame before and after the body, for a transition.
  std::int64_t head_pad = 0, tail_pad = 0;
  bool stateful = false;  // its effects carry state from frame to frame (carries_state)
  // A cross-fade from the stream before into this piece ("" for none): the transition, its
  // overlap in frames as written, and where it starts in the whole stream.
  std::string fade{};
  std::int64_t overlap = 0;
  std::string fade_duration{};
  std::int64_t fade_start = 0;
};

// The main timeline: its pieces in order, joined by one concat or, with cross-fades, pair
// by pair.
struct TimelinePlan {
  std::vector<TimelinePiece> pieces{};
  bool cross_fades = false;
  std::uint32_t fps = 0;
};

// The manifest's main timeline at its frame rate: cut by cross-fades when any clip has one,
// else concatenated.
Result<TimelinePlan> plan_timeline(const RenderManifest& m);

// The concatenated timeline's pieces; "nothing to render" when none covers a frame.
Result<TimelinePlan> place_elements(const std::vector<TimelineElement>& elements,
                                    std::uint32_t fps);
// The cross-fade timeline's pieces (`sorted` from sort_by_start), each fade held to what
// both its neighbours can give.
Result<TimelinePlan> place_pieces(const std::vector<const RenderSegment*>& sorted,
                                  std::uint32_t fps, double duration_sec);

// Groups the clips that play forward through one source close behind each other, as they
// come in timeline order: each group is cut from one input of its source (one seek, then
// each clip cuts its stretch out), instead of seeking again and decoding from a keyframe
// for every clip.
class InputSharing {
 public:
  // The group `piece` (the `index`th seen) belongs to: an earlier index it shares an input
  // with, or `index` for a new input; SIZE_MAX for a piece that never shares (a gap, a
  // still, a frozen clip).
  std::size_t add(const TimelinePiece& piece, std::size_t index);
  // Where group `group` ends in its source, so far.
  double end_of(std::size_t group) const { return ends_.at(group); }

 private:
  std::map<std::string, std::size_t, std::less<>> latest_;  // source path -> latest group
  std::map<std::size_t, double> ends_;
};

// Where each piece starts in the joined stream, in frames.
std::vector<std::int64_t> piece_begins(const TimelinePlan& plan);

// The frames [from, to) of piece k that show in a window, and the first frame of its body
// that the window needs.
struct WindowPart {
  std::size_t k = 0;
  std::int64_t from = 0, to = 0;
  std::int64_t entry = 0;
};

// The pieces that show in `window`, in order.
std::vector<WindowPart> window_parts(const TimelinePlan& plan, FrameWindow window);

// The stream's frames [window.first, window.last) as inputs and graph text ending in
// "[vseq]", the frames numbered from window.first; window.last is at most the whole
// stream's length. A window may start or end inside a piece where can_cut_at allows it:
// each piece shows exactly the frames it shows in a run of the whole stream. Clips that
// play forward through one source close behind each other are cut from one input of it.
std::string emit_timeline(BuilderContext& context, const TimelinePlan& plan, FrameWindow window,
                          std::uint32_t width, std::uint32_t height);

// How many frames pieces [first, last) make once joined.
std::int64_t timeline_frames(const TimelinePlan& plan, std::size_t first, std::size_t last);

// The stretches of the stream no window may start inside, as open intervals of frames:
// each cross-fade with a frame either side, each transition's held frames, and a clip
// whose effects carry state from frame to frame.
std::vector<std::pair<std::int64_t, std::int64_t>> uncut_spans(const TimelinePlan& plan);

// Graph text ending in "[vseq]"; "nothing to render" when no element covers a frame.
Result<std::string> push_video(BuilderContext& context,
                               const std::vector<TimelineElement>& elements, std::uint32_t width,
                               std::uint32_t height, std::uint32_t fps);

// Graph text ending in "[vseq]"; `sorted` is the output of sort_by_start. A cross-fade is
// held to what both neighbours can give: the stream before it and the piece after it.
Result<std::string> push_video_xfade(BuilderContext& context,
                                     const std::vector<const RenderSegment*>& sorted,
                                     std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     double duration_sec);

// Frame arithmetic, shared with the export plan.

// The output frame that `seconds` falls on: round(seconds x fps), half away from zero.
std::int64_t frame_at(double seconds, std::uint32_t fps);

// How many frames ffmpeg makes of a duration written with three decimals (as tpad and
// xfade read their durations): the printed milliseconds times fps, rounded half up.
std::int64_t printed_frames(double seconds, std::uint32_t fps);

// Exactly `frames` frames from 0, the last one held if the input has fewer, black if it has
// none (tpad and trim, numbered afresh at the link's frame rate).
// `may_yield_none`: the input may bring no frame at all (read from past its source's end),
// and its frames are then black.
std::string exact_frames(std::int64_t frames, bool may_yield_none = false);

}  // namespace qv
