// The main video timeline as one stream "[vseq]": clips in time order with black gaps,
// joined by concatenation or by cross-fades.
//
// Frame-exact: every clip and gap ends in exactly the frames its place on the timeline
// covers (the clip from round(at x fps) up to round((at + dur) x fps)), its last frame held
// when the source runs short. ffmpeg's own time-based cuts round each piece up, and the
// joins would pile those surplus frames up into a drift of seconds on a long edit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export/graph_text.h"
#include "export/manifest.h"
#include "result.h"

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

// Graph text ending in "[vseq]"; "nothing to render" when no element covers a frame.
Result<std::string> push_video(BuilderContext& context, const std::vector<TimelineElement>& elements,
                       std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// Graph text ending in "[vseq]"; `sorted` is the output of sort_by_start. A cross-fade is
// held to what both neighbours can give: the stream before it and the piece after it.
Result<std::string> push_video_xfade(BuilderContext& context,
                                     const std::vector<const RenderSegment*>& sorted,
                                     std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     double duration_sec);

// The "-t", "-i" and frame arithmetic below, shared with the export plan.

// The output frame that `seconds` falls on: round(seconds x fps), half away from zero.
std::int64_t frame_at(double seconds, std::uint32_t fps);

// How many frames ffmpeg makes of a duration written with three decimals (as tpad and
// xfade read their durations): the printed milliseconds times fps, rounded half up.
std::int64_t printed_frames(double seconds, std::uint32_t fps);

// ",setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop=-1,trim=end_frame=N": exactly `frames`
// frames from 0, the last one held if the input has fewer.
std::string exact_frames(std::int64_t frames);

}  // namespace qv
