// Video layers and picture elements stacked over the main timeline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "export/graph_text.h"
#include "export/manifest.h"

namespace qv {

struct StackGraph {
  std::string graph;  // chains joined with ";"
  std::string label;  // the top of the stack
};

// `layers` is not empty. Only the layers that show in `window` are stacked, each read
// from where the window needs it; none may leave the label `base` as it is.
StackGraph push_video_layers(BuilderContext& context, std::string_view base,
                             const std::vector<RenderSegment>& layers, std::uint32_t width,
                             std::uint32_t height, std::uint32_t fps, FrameWindow window = {});

// Each element's picture decoded and checked, in z order, as the file "ovel{e}.png" in
// `folder` appended to `files`; their paths. On failure `files` holds those planned before.
Result<std::vector<std::filesystem::path>> plan_element_pictures(
    const std::vector<const OverlayEl*>& sorted, const std::filesystem::path& folder,
    std::vector<PlannedFile>& files);

// The elements (in z order, `pictures` from plan_element_pictures) that show in `window`,
// stacked over `base`.
StackGraph stack_overlay_elements(BuilderContext& context, std::string_view base,
                                  const std::vector<const OverlayEl*>& sorted,
                                  const std::vector<std::filesystem::path>& pictures,
                                  std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                  double duration_sec, FrameWindow window = {});

// `sorted` is the non-empty element list sorted by z (see sort_by_z); each element's
// picture is read from "ovel{e}.png" in `folder`, appended to `files` as the elements are
// gone through: on failure, `files` holds those planned before it.
Result<StackGraph> push_overlay_elements(BuilderContext& context, std::string_view base,
                                         const std::vector<const OverlayEl*>& sorted,
                                         std::uint32_t width, std::uint32_t height,
                                         std::uint32_t fps, double duration_sec,
                                         const std::filesystem::path& folder,
                                         std::vector<PlannedFile>& files);

// The elements ordered by z ascending, stable; NaN compares equal to everything.
std::vector<const OverlayEl*> sort_by_z(const std::vector<OverlayEl>& elements);

}  // namespace qv
