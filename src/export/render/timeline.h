// The main video timeline as one stream "[vseq]": clips in time order with black gaps,
// joined by concatenation or by cross-fades.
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
};

// The clips ordered by atSec ascending, stable; NaN compares equal to everything.
std::vector<const RenderSegment*> sort_by_start(const std::vector<RenderSegment>& clips);

Result<std::vector<TimelineElement>> build_elements(const std::vector<RenderSegment>& video,
                                                    double duration_sec);

// Graph text ending in "[vseq]".
std::string push_video(BuilderContext& context, const std::vector<TimelineElement>& elements,
                       std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// Graph text ending in "[vseq]"; `sorted` is the output of sort_by_start.
Result<std::string> push_video_xfade(BuilderContext& context,
                                     const std::vector<const RenderSegment*>& sorted,
                                     std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     double duration_sec);

}  // namespace qv
