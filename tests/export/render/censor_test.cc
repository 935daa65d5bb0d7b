/*
 * Checks the filter graph text that push_censors builds to blur or pixelate regions of a picture.
 * For each region the picture is split, one copy is cropped and altered, and the result is laid
 * back over the other copy while the region's time span lasts. The output label of one region is
 * the input of the next, and the last label is returned for the caller to continue from. A table
 * compares whole graphs for ordinary and boundary values, and a separate test feeds extreme
 * numbers.
 */
#include "export/render/censor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qv {
namespace {

// Position and size are fractions of the frame: on 1920x1080 this is a 384x216 crop at 192,108,
// and the default times make it visible from 1 to 3 s. At strength 0.5 the blur radius is
// round(0.02 * 1080) = 22. The mosaic block is round(0.17 * 216) = 37 pixels, so the crop shrinks
// to 384 / 37 = 10.4 by 216 / 37 = 5.8, taken to the nearest even numbers 10 and 6.
Censor region(std::string kind, double strength = 0.5, double at = 1, double dur = 2) {
  return Censor{.kind = std::move(kind),
                .x = 0.1,
                .y = 0.1,
                .w = 0.2,
                .h = 0.2,
                .strength = strength,
                .at_sec = at,
                .dur_sec = dur};
}

// Rows name the fields they change; the defaults describe a full HD frame whose input label is
// [nz0].
struct CensorCase {
  const char* name;
  std::vector<Censor> regions;
  // First number in all labels of the call; the second is the region's index, as in [cen4_1]. Two
  // calls in one graph need different values, or their labels would collide.
  std::uint64_t n = 0;
  std::uint32_t width = 1920, height = 1080;
  std::string input = "[nz0]";
  std::string graph;
  std::string label;
};

// Test names and failure messages show the case by its name.
void PrintTo(const CensorCase& c, std::ostream* out) { *out << c.name; }

class CensorTest : public testing::TestWithParam<CensorCase> {};

TEST_P(CensorTest, BuildsTheRegionChains) {
  const CensorCase& c = GetParam();
  CensorGraph got = push_censors(c.input, c.regions, c.width, c.height, c.n);
  EXPECT_EQ(got.graph, c.graph);
  // The label is checked apart from the graph because the caller connects the next filter to it.
  EXPECT_EQ(got.label, c.label);
}

Censor zero_width() {
  Censor c = region("blur");
  // Zero is raised to two pixels, the smallest even size. Nothing but the width differs from the
  // "blur" row, yet the radius drops from 22 to 0: the size of the crop limits it, and that limit
  // wins over the floor of one pixel.
  c.w = 0;
  return c;
}

// Sizes and offsets are rounded to even pixels, so 13 pixel blocks turn 384x216 into 30x16
// although 216 / 13 is 16.6. An unknown kind such as "Mosaic" falls back to blur. A start at -1
// with length 3 still ends at 2: the end is computed before the start is raised to 0. Case names
// become test names, so they may hold letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Regions, CensorTest,
    testing::Values(
        CensorCase{
            .name = "blur",
            .regions = {region("blur")},
            .graph =
                "[nz0]split[cb0_0][cr0_0];[cr0_0]crop=384:216:192:108,boxblur=22:1[cp0_0];"
                "[cb0_0][cp0_0]overlay=x=192:y=108:enable='between(t\\,1.000\\,3.000)'[cen0_0]",
            .label = "[cen0_0]"},
        CensorCase{.name = "mosaic",
                   .regions = {region("mosaic")},
                   .graph = "[nz0]split[cb0_0][cr0_0];[cr0_0]crop=384:216:192:108,scale=10:6:flags="
                            "neighbor,scale=384:216:flags=neighbor[cp0_0];[cb0_0][cp0_0]overlay=x="
                            "192:y=108:enable='between(t\\,1.000\\,3.000)'[cen0_0]",
                   .label = "[cen0_0]"},
        // Strength is limited to 0..1: radius round(5.4) and round(37.8).
        CensorCase{
            .name = "blur_strength_below_range",
            .regions = {region("blur", -3)},
            .graph = "[nz0]split[cb0_0][cr0_0];[cr0_0]crop=384:216:192:108,boxblur=5:1[cp0_0];"
                     "[cb0_0][cp0_0]overlay=x=192:y=108:enable='between(t\\,1.000\\,3.000)'["
                     "cen0_0]",
            .label = "[cen0_0]"},
        CensorCase{
            .name = "blur_strength_above_range",
            .regions = {region("blur", 7)},
            .graph = "[nz0]split[cb0_0][cr0_0];[cr0_0]crop=384:216:192:108,boxblur=38:1[cp0_0]"
                     ";[cb0_0][cp0_0]overlay=x=192:y=108:enable='between(t\\,1.000\\,3.000)'["
                     "cen0_0]",
            .label = "[cen0_0]"},
        // Blocks of round(0.06 * 216) = 13 and round(0.28 * 216) = 60 pixels.
        CensorCase{
            .name = "mosaic_strength_below_range",
            .regions = {region("mosaic", -3)},
            .graph = "[nz0]split[cb0_0][cr0_0];[cr0_0]crop=384:216:192:108,scale=30:16:flags="
                     "neighbor,scale=384:216:flags=neighbor[cp0_0];[cb0_0][cp0_0]overlay=x="
                     "192:y=108:enable='between(t\\,1.000\\,3.000)'[cen0_0]",
            .label = "[cen0_0]"},
        CensorCase{.name = "mosaic_strength_above_range",
                   .regions = {region("mosaic", 7)},
                   .graph = "[nz0]split[cb0_0][cr0_0];[cr0_0]crop=384:216:192:108,scale=6:4:flags="
                            "neighbor,scale=384:216:flags=neighbor[cp0_0];[cb0_0][cp0_0]overlay=x="
                            "192:y=108:enable='between(t\\,1.000\\,3.000)'[cen0_0]",
                   .label = "[cen0_0]"},
        CensorCase{
            .name = "kind_is_case_sensitive",
            .regions = {region("Mosaic")},
            .graph = "[nz0]split[cb0_0][cr0_0];[cr0_0]crop=384:216:192:108,boxblur=22:1[cp0_0]"
                     ";[cb0_0][cp0_0]overlay=x=192:y=108:enable='between(t\\,1.000\\,3.000)'["
                     "cen0_0]",
            .label = "[cen0_0]"},
        CensorCase{
            .name = "zero_width_is_two_pixels",
            .regions = {zero_width()},
            .graph = "[nz0]split[cb0_0][cr0_0];[cr0_0]crop=2:216:192:108,boxblur=0:1[cp0_0];["
                     "cb0_0][cp0_0]overlay=x=192:y=108:enable='between(t\\,1.000\\,3.000)'[cen0_"
                     "0]",
            .label = "[cen0_0]"},
        CensorCase{
            .name = "start_before_the_clip",
            .regions = {region("blur", 0.5, -1, 3)},
            .graph = "[nz0]split[cb0_0][cr0_0];[cr0_0]crop=384:216:192:108,boxblur=22:1[cp0_0]"
                     ";[cb0_0][cp0_0]overlay=x=192:y=108:enable='between(t\\,0.000\\,2.000)'["
                     "cen0_0]",
            .label = "[cen0_0]"},
        // A tiny frame still blurs by one pixel: round(0.005 * 16) = 0 is raised to 1.
        CensorCase{
            .name = "blur_radius_floor",
            .regions = {region("blur", 0)},
            .width = 16,
            .height = 16,
            .graph = "[nz0]split[cb0_0][cr0_0];[cr0_0]crop=4:4:2:2,boxblur=1:1[cp0_0];[cb0_0]["
                     "cp0_0]overlay=x=2:y=2:enable='between(t\\,1.000\\,3.000)'[cen0_0]",
            .label = "[cen0_0]"},
        CensorCase{
            .name = "regions_stack",
            .regions = {region("blur"), region("mosaic", 0.5, 4, 1)},
            .n = 4,
            .input = "[nz4]",
            .graph =
                "[nz4]split[cb4_0][cr4_0];[cr4_0]crop=384:216:192:108,boxblur=22:1[cp4_0];[cb4_"
                "0][cp4_0]overlay=x=192:y=108:enable='between(t\\,1.000\\,3.000)'[cen4_0];[cen4_0]"
                "split[cb4_1][cr4_1];[cr4_1]crop=384:216:192:108,scale=10:6:flags=neighbor,scale="
                "384:216:flags=neighbor[cp4_1];[cb4_1][cp4_1]overlay=x=192:y=108:enable='between("
                "t\\,4.000\\,5.000)'[cen4_1]",
            .label = "[cen4_1]"},
        // Layers number their regions from 10000 up.
        CensorCase{
            .name = "layer_label_number",
            .regions = {region("blur")},
            .n = 10002,
            .input = "[lnz10002]",
            .graph = "[lnz10002]split[cb10002_0][cr10002_0];[cr10002_0]crop=384:216:192:108,"
                     "boxblur=22:1[cp10002_0];[cb10002_0][cp10002_0]overlay=x=192:y=108:enable="
                     "'between(t\\,1.000\\,3.000)'[cen10002_0]",
            .label = "[cen10002_0]"}),
    [](const testing::TestParamInfo<CensorCase>& info) { return std::string(info.param.name); });

// Values a page can send after its own arithmetic go through without undefined behaviour
// (the sanitizer build checks that); sizes saturate instead of wrapping.
TEST(CensorHostileTest, ExtremeNumbersStayDefined) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // The three regions mix NaN, infinite-looking sizes and overflowing sums, such as a start and a
  // duration of 1e308 each, whose end is beyond the range of double.
  const std::vector<Censor> regions = {
      {.kind = "blur",
       .x = kNaN,
       .y = -1e300,
       .w = 1e300,
       .h = -1e300,
       .strength = kNaN,
       .at_sec = kNaN,
       .dur_sec = 1e308},
      {.kind = "mosaic",
       .x = 1e300,
       .y = kNaN,
       .w = 1e-300,
       .h = 1e300,
       .strength = 1e308,
       .at_sec = -1e308,
       .dur_sec = -1e308},
      {.kind = "mosaic",
       .x = 0,
       .y = 0,
       .w = 1e300,
       .h = 1e300,
       .strength = -1e308,
       .at_sec = 1e308,
       .dur_sec = 1e308},
  };
  // 4294967295 is the largest 32-bit unsigned value, so frame sizes are at their limit as well.
  CensorGraph got = push_censors("[nz0]", regions, 4294967295u, 4294967295u, 0);
  // This is the first region: its width saturates at the largest even 64-bit number, while the
  // negative height, the NaN x and the negative y all come out as 2.
  EXPECT_NE(got.graph.find("crop=9223372036854775806:2:2:2,boxblur="), std::string::npos)
      << got.graph;
  // The index 2 shows that no region was dropped, not even the one with a negative duration.
  EXPECT_EQ(got.label, "[cen0_2]");
}

}  // namespace
}  // namespace qv
