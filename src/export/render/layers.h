// Video layers and picture elements stacked over the main timeline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "export/graph_text.h"
#include "export/manifest.h"
#include "export/temp_dir.h"
#include "base/result.h"

namespace qv {

struct StackGraph {
  std::string graph;  // chains joined with ";"
  std::string label;  // the top of the stack
};

// `layers` is not empty.
StackGraph push_video_layers(BuilderContext& context, std::string_view base,
                             const std::vector<RenderSegment>& layers, std::uint32_t width,
                             std::uint32_t height, std::uint32_t fps);

// `sorted` is the non-empty element list sorted by z (see sort_by_z); each element's PNG
// is written as "ovel{e}.png" into `temp_dir`, which is created if needed.
Result<StackGraph> push_overlay_elements(BuilderContext& context, std::string_view base,
                                         const std::vector<const OverlayEl*>& sorted,
                                         std::uint32_t width, std::uint32_t height,
                                         std::uint32_t fps, double duration_sec,
                                         ExportTempDir& temp_dir);

// The elements ordered by z ascending, stable; NaN compares equal to everything.
std::vector<const OverlayEl*> sort_by_z(const std::vector<OverlayEl>& elements);

}  // namespace qv
