/*
 * Builds the ffmpeg filter text that hides rectangles of a picture. Each region adds one chain
 * that splits the picture, crops and blurs or pixelates one copy, and lays it back over the other
 * copy at the same place. The chains are linked by their labels, so a later region works on the
 * picture the earlier ones left, and overlapping regions add up.
 */
#include "export/render/censor.h"

#include <algorithm>
#include <cmath>

#include "export/graph_text.h"

namespace qv {
namespace {

std::string region_filter(const Censor& region, std::int64_t wc, std::int64_t hc, std::int64_t xc,
                          std::int64_t yc, std::uint32_t width, std::uint32_t height) {
  const double strength = std::clamp(std::isnan(region.strength) ? 0.0 : region.strength, 0.0, 1.0);
  const std::string crop = "crop=" + std::to_string(wc) + ":" + std::to_string(hc) + ":" +
                           std::to_string(xc) + ":" + std::to_string(yc);
  if (region.kind == "mosaic") {
    // Shrink with nearest-neighbour sampling, then enlarge back: visible blocks.
    std::int64_t block =
        std::max<std::int64_t>(round_i64((strength * 0.22 + 0.06) * double(hc)), 2);
    // With hc 200 and strength 0.5 the block is 0.17 * 200 = 34 pixels, so a 400 x 200 region
    // shrinks to about 11 x 5 samples.
    std::int64_t sw = even_size(std::max<double>(double(wc / block), 2));
    std::int64_t sh = even_size(std::max<double>(double(hc / block), 2));
    return crop + ",scale=" + std::to_string(sw) + ":" + std::to_string(sh) +
           ":flags=neighbor,scale=" + std::to_string(wc) + ":" + std::to_string(hc) +
           ":flags=neighbor";
  }
  // The radius follows the whole picture, not the region: at 1920x1080 and strength 0.5 it is 0.02
  // * 1080, about 22. A 60x40 region then caps it at 10.
  std::int64_t radius = std::max<std::int64_t>(
      round_i64((strength * 0.03 + 0.005) * double(std::min(width, height))), 1);
  // boxblur refuses a radius above half the smaller side of a plane, and the chroma planes
  // of 4:2:0 video are half the region's size: a small region at a high strength would
  // otherwise fail the whole export.
  radius = std::min(radius, std::min(wc, hc) / 4);
  return crop + ",boxblur=" + std::to_string(radius) + ":1";
}

}  // namespace

CensorGraph push_censors(std::string_view input_label, std::span<const Censor> censors,
                         std::uint32_t width, std::uint32_t height, std::uint64_t n) {
  std::vector<std::string> chains;
  std::string current(input_label);
  for (std::size_t r = 0; r < censors.size(); ++r) {
    const Censor& region = censors[r];
    std::int64_t wc = even_size(region.w * width), hc = even_size(region.h * height);
    std::int64_t xc = even_size(region.x * width), yc = even_size(region.y * height);
    const std::string id = std::to_string(n) + "_" + std::to_string(r);
    const std::string out = "[cen" + id + "]";
    // Labels carry both `n` and `r`, since a label may be used only once in a filter graph.
    chains.push_back(current + "split[cb" + id + "][cr" + id + "];[cr" + id + "]" +
                     region_filter(region, wc, hc, xc, yc, width, height) + "[cp" + id + "];[cb" +
                     id + "][cp" + id + "]overlay=x=" + std::to_string(xc) +
                     ":y=" + std::to_string(yc) + ":enable='between(t\\," +
                     fixed(clamp_non_negative(region.at_sec), 3) + "\\," +
                     fixed(region.at_sec + region.dur_sec, 3) + ")'" + out);
    current = out;
  }
  return {join(chains, ";"), current};
}

}  // namespace qv
