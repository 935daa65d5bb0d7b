/*
 * Checks the ffmpeg text for one clip of the picture track: the input arguments from
 * push_clip_input and the filter chains from build_clip_filter. Clips are made by editing a
 * default five second clip, and filter_of turns one into the builder's parameters at 1920x1080 and
 * 30 fps. Without a transform or censors a clip is one chain; censors break it into a fit, the
 * region chains and a continuation, and a transform adds a black frame and an overlay. The builder
 * also reports whether the clip is plain, and clip_is_plain must give the same answer from the
 * segment alone. Extreme numbers are run through the same calls at the end.
 */
#include "export/render/clip_filter.h"

#include <gtest/gtest.h>

#include "export/render/examples.h"

#include <limits>
#include <string>
#include <vector>

namespace qv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The 1920x1080 fit, the 30 fps grid counted from the clip's start, and the whole
// normalisation, as every chain spells them.
const std::string kFit =
    "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2";
// start_time=0 makes the fps filter count from zero even if the first frame arrives later; without
// it the grid would begin at that frame's own time.
const std::string kGrid = ",fps=30:start_time=0";
// Used whole when nothing has to go between the grid and the pixel format. Rows with looks,
// effects or fades join kFit and kGrid themselves, because those filters belong in that gap.
const std::string kNorm = kFit + kGrid + ",format=yuv420p,setsar=1";
// The cut of clip(): its first 5 s of source.
const std::string kHead = "trim=end=5.000000,";
// Starts with a comma so that it can be appended directly after the grid.
const std::string kWarm =
    ",colorbalance=rm=0.06:bm=-0.06:rh=0.04:bh=-0.04,eq=saturation=1.10:contrast=1.04:gamma_r="
    "1.05:gamma_b=0.95";
// The chain for testing::example_blur_region() with label number 0. The rows that use it therefore
// have to keep input 0.
const std::string kBlurChain =
    "[nz0]split[cb0_0][cr0_0];[cr0_0]crop=384:216:192:108,boxblur=22:1[cp0_0];[cb0_0][cp0_0]"
    "overlay=x=192:y=108:enable='between(t\\,1.000\\,3.000)'[cen0_0]";

// The layer under a transformed picture. color has no end of its own, so the overlay on top of it
// relies on shortest=1 to finish.
std::string base(int i) {
  return "color=c=black:s=1920x1080:r=30[tfbase" + std::to_string(i) + "]";
}

// Rows depend on the 5 s length: kHead is its cut, and at speed 2 the same clip needs 10 s of
// source.
RenderSegment clip() {
  RenderSegment c;
  c.source_path = "/media/a.mp4";
  c.dur_sec = 5;
  return c;
}

// x and y are shifts from the centre as fractions of the frame. Scale 0.5 with x = 0.1 puts a 960
// pixel wide picture at (1920 - 960) / 2 + 0.1 * 1920 = 672.
RenderTransform placed(double scale, double x = 0, double y = 0, double rotation = 0) {
  RenderTransform t;
  t.scale = scale;
  t.x = x;
  t.y = y;
  t.rotation = rotation;
  return t;
}

// Changes nothing in the picture, but its presence alone sends the clip down the overlay path and
// makes it not plain.
RenderTransform at_rest(double scale = 1) { return placed(scale); }

// Describes the end state of an animation; the start is the transform it is attached to. The end's
// y is not set, so with a start y of 0 the expected expressions hold y constant.
TransformAnim anim_to(double scale, double x, double rotation, std::string easing, double dur) {
  TransformAnim a;
  a.to.scale = scale;
  a.to.x = x;
  a.to.rotation = rotation;
  a.easing = std::move(easing);
  a.dur_sec = dur;
  return a;
}

// The result holds pointers into c, so it must not outlive the segment. A temporary segment works
// as long as the builder is called within the same expression.
ClipFilter filter_of(const RenderSegment& c, std::uint32_t input, std::string_view suffix,
                     char prefix, std::int64_t entry = 0) {
  return ClipFilter{.input = input,
                    .is_image = c.is_image,
                    .frozen = c.frozen,
                    .transform = c.transform ? &*c.transform : nullptr,
                    .color_look = c.color_look,
                    .effects = c.effects ? &*c.effects : nullptr,
                    .censors = c.censors,
                    .duration = c.dur_sec,
                    .speed = c.speed,
                    .fade_in = c.fade_in_sec,
                    .fade_out = c.fade_out_sec,
                    .width = 1920,
                    .height = 1080,
                    .fps = 30,
                    .in_point = c.src_in_sec,
                    .entry = entry,
                    .suffix = suffix,
                    .prefix = prefix};
}

// chains is what the builder should append, in order, and plain is the answer expected from both
// plain checks. The input number also ends up in the labels, as in [v3] or [tfimg2].
struct ChainCase {
  const char* name;
  RenderSegment clip;
  std::vector<std::string> chains;
  bool plain = false;
  std::uint32_t input = 0;
  // Appended after the normalisation, just before the output label, so it has to begin with a
  // comma.
  std::string suffix = {};
  char prefix = 'v';
  std::int64_t entry = 0;  // the run's first frame of the clip
};

// Test names and failure messages show the case by its name.
void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

// Takes any callable, so a row can set several fields in place and still be a single expression.
template <class Edit>
RenderSegment with(Edit edit) {
  RenderSegment c = clip();
  edit(c);
  return c;
}

class ClipChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ClipChainTest, BuildsTheChains) {
  const ChainCase& c = GetParam();
  // An entry is already there, as when earlier clips have been written. The builder must append
  // after it and leave it untouched.
  std::vector<std::string> chains = {"earlier"};
  const bool plain =
      build_clip_filter(filter_of(c.clip, c.input, c.suffix, c.prefix, c.entry), chains);
  std::vector<std::string> expected = {"earlier"};
  expected.insert(expected.end(), c.chains.begin(), c.chains.end());
  EXPECT_EQ(chains, expected);
  EXPECT_EQ(plain, c.plain);
  // Both must agree, because clip_is_plain answers from the segment without building anything.
  // Neither the suffix nor the entry frame affects the answer.
  EXPECT_EQ(clip_is_plain(c.clip), c.plain);
}

// The result is part of the test name, which GoogleTest limits to letters, digits and underscores.
std::string name_of(const ::testing::TestParamInfo<ChainCase>& info) { return info.param.name; }

// The cut is in source time and so scales with speed: 5 s at speed 2 trims at 10 s and halves the
// timestamps, at speed 0.5 it trims at 2.5 s and doubles them. Plain depends on effect, not on
// which fields are set: a speed within tolerance, an unknown look or effects that are off still
// count as plain.
INSTANTIATE_TEST_SUITE_P(
    NoTransform, ClipChainTest,
    ::testing::Values(
        ChainCase{.name = "plain",
                  .clip = clip(),
                  .chains = {"[0:v]" + kHead + kNorm + "[v0]"},
                  .plain = true},
        ChainCase{.name = "speed_2",
                  .clip = with([](auto& c) { c.speed = 2; }),
                  .chains = {"[1:v]trim=end=10.000000,setpts=0.500000*PTS," + kNorm + "[v1]"},
                  .input = 1},
        ChainCase{.name = "speed_half",
                  .clip = with([](auto& c) { c.speed = 0.5; }),
                  .chains = {"[0:v]trim=end=2.500000,setpts=2.000000*PTS," + kNorm + "[v0]"}},
        ChainCase{.name = "speed_within_tolerance",
                  .clip = with([](auto& c) { c.speed = 1.0000000001; }),
                  .chains = {"[0:v]" + kHead + kNorm + "[v0]"},
                  .plain = true},
        ChainCase{.name = "image_ignores_speed",
                  .clip = with([](auto& c) {
                    c.is_image = true;
                    // A still picture has no pace, so the speed changes neither the cut nor the
                    // plain answer.
                    c.speed = 2;
                  }),
                  .chains = {"[0:v]trim=end=5.000," + kNorm + "[v0]"},
                  .plain = true},
        ChainCase{
            .name = "frozen",
            .clip = with([](auto& c) {
              c.frozen = true;
              // The selected frame already lasts 1/30 s, so the padding is 3 - 0.033 = 2.967 s.
              // Adding the full 3 s would make the clip a frame too long.
              c.dur_sec = 3;
            }),
            .chains = {"[0:v]select='eq(n\\,0)',setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop_"
                       "duration=2.967," +
                       kNorm + "[v0]"}},
        ChainCase{
            .name = "frozen_shorter_than_a_frame",
            .clip = with([](auto& c) {
              c.frozen = true;
              // 0.01 - 0.033 is negative and is held at 0, which leaves the single frame.
              c.dur_sec = 0.01;
            }),
            .chains = {"[0:v]select='eq(n\\,0)',setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop_"
                       "duration=0.000," +
                       kNorm + "[v0]"}},
        // A later in-point is cut out and its clock moved back to 0.
        ChainCase{.name = "later_in_point",
                  .clip = with([](auto& c) { c.src_in_sec = 2; }),
                  .chains = {"[0:v]trim=start=2.000000:end=7.000000,setpts=PTS-2.000000/TB," +
                             kNorm + "[v0]"},
                  .plain = true},
        ChainCase{.name = "later_in_point_speed_2",
                  .clip = with([](auto& c) {
                    c.src_in_sec = 2;
                    // The end is 2 + 5 * 2 = 12 s of source. The in-point is subtracted before the
                    // scaling; the other way round the clip would not start at 0.
                    c.speed = 2;
                  }),
                  .chains = {"[0:v]trim=start=2.000000:end=12.000000,setpts=(PTS-2.000000/TB)*0."
                             "500000," +
                             kNorm + "[v0]"}},
        ChainCase{.name = "frozen_later_in_point",
                  .clip = with([](auto& c) {
                    c.frozen = true;
                    c.dur_sec = 3;
                    // The trim must come before the select, since eq(n,0) takes the first frame
                    // that reaches it, which has to be the one at the in-point.
                    c.src_in_sec = 2;
                  }),
                  .chains = {"[0:v]trim=start=2.000000,select='eq(n\\,0)',setpts=PTS-STARTPTS,tpad="
                             "stop_mode=clone:stop_duration=2.967," +
                             kNorm + "[v0]"}},
        ChainCase{
            .name = "frozen_image_ignores_in_point",
            .clip = with([](auto& c) {
              c.frozen = c.is_image = true;
              c.dur_sec = 3;
              // An image shows the same picture at any time, so there is no trim to a later start.
              c.src_in_sec = 2;
            }),
            .chains = {"[0:v]select='eq(n\\,0)',setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop_"
                       "duration=2.967," +
                       kNorm + "[v0]"}},
        // A run that starts inside the clip drops the frames before its first on the grid.
        ChainCase{.name = "window_entry",
                  .clip = clip(),
                  .chains = {"[0:v]" + kHead + kFit + kGrid +
                             ",trim=start_pts=5,format=yuv420p,setsar=1[v0]"},
                  .plain = true,
                  .entry = 5},
        ChainCase{
            .name = "suffix_and_prefix",
            .clip = clip(),
            .chains = {"[3:v]" + kHead + kNorm + ",tpad=stop_mode=clone:stop_duration=0.250[n3]"},
            .plain = true,
            .input = 3,
            .suffix = ",tpad=stop_mode=clone:stop_duration=0.250",
            .prefix = 'n'},
        ChainCase{
            .name = "warm",
            .clip = with([](auto& c) { c.color_look = "warm"; }),
            .chains = {"[0:v]" + kHead + kFit + kGrid + kWarm + ",format=yuv420p,setsar=1[v0]"}},
        ChainCase{.name = "bw",
                  .clip = with([](auto& c) { c.color_look = "bw"; }),
                  .chains = {"[0:v]" + kHead + kFit + kGrid +
                             ",colorchannelmixer=0.30:0.50:0.20:0:0.30:0.50:0.20:0:0.30:0.50:"
                             "0.20,eq=contrast=1.06,format=yuv420p,setsar=1[v0]"}},
        ChainCase{.name = "look_is_case_sensitive",
                  .clip = with([](auto& c) { c.color_look = "Warm"; }),
                  .chains = {"[0:v]" + kHead + kNorm + "[v0]"},
                  .plain = true},
        ChainCase{.name = "look_none_is_unknown",
                  .clip = with([](auto& c) { c.color_look = "none"; }),
                  .chains = {"[0:v]" + kHead + kNorm + "[v0]"},
                  .plain = true},
        // 0.01 * 44 rounds to 0 and is raised to 1.
        ChainCase{.name = "faint_grain",
                  .clip = with([](auto& c) { c.effects = Effects{.grain = 0.01}; }),
                  .chains = {"[0:v]" + kHead + kFit + kGrid +
                             ",noise=c0s=1:allf=t+u,format=yuv420p,setsar=1[v0]"}},
        ChainCase{.name = "grain_above_one",
                  .clip = with([](auto& c) { c.effects = Effects{.grain = 5}; }),
                  .chains = {"[0:v]" + kHead + kFit + kGrid +
                             ",noise=c0s=44:allf=t+u,format=yuv420p,setsar=1[v0]"}},
        ChainCase{
            .name = "all_effects_in_order",
            .clip = with([](auto& c) {
              // The order is fixed as vignette, grain, glow. Grain is 0.5 * 44 = 22. Glow splits
              // the picture and blends a blurred copy back over it, and its labels carry the input
              // number 3 so that several clips fit in one graph.
              c.effects = Effects{.vignette = 1, .grain = 0.5, .glow = 2};
            }),
            .chains = {"[3:v]" + kHead + kFit + kGrid +
                       ",vignette=a=1.4000,noise=c0s=22:allf=t+u,split[ga3][gb3];[gb3]"
                       "gblur=sigma=10[gbl3];[ga3][gbl3]blend=all_mode=screen:all_opacity=0.700,"
                       "format=yuv420p,setsar=1[v3]"},
            .input = 3},
        ChainCase{.name = "effects_off",
                  .clip = with([](auto& c) {
                    // Zero, negative and NaN amounts are three ways of being off, and none leaves
                    // a filter behind.
                    c.effects = Effects{.vignette = 0, .grain = -1, .glow = kNaN};
                  }),
                  .chains = {"[0:v]" + kHead + kNorm + "[v0]"},
                  .plain = true},
        ChainCase{.name = "fades",
                  .clip = with([](auto& c) {
                    c.fade_in_sec = 0.5;
                    // The fade-out is placed from the end: 5 - 1 = 4 s.
                    c.fade_out_sec = 1;
                  }),
                  .chains = {"[0:v]" + kHead + kFit + kGrid +
                             ",fade=t=in:st=0:d=0.500,fade=t=out:st=4.000:d=1.000,format="
                             "yuv420p,setsar=1[v0]"}},
        ChainCase{.name = "fade_out_longer_than_clip",
                  .clip = with([](auto& c) {
                    c.dur_sec = 2;
                    // 2 - 3 would be before the clip, so the fade starts at 0 and keeps its length
                    // of 3 s. It is then still unfinished when the clip ends.
                    c.fade_out_sec = 3;
                  }),
                  .chains = {"[0:v]trim=end=2.000000," + kFit + kGrid +
                             ",fade=t=out:st=0.000:d=3.000,format=yuv420p,setsar=1[v0]"}},
        ChainCase{.name = "negative_fades_are_off",
                  .clip = with([](auto& c) {
                    c.fade_in_sec = -1;
                    c.fade_out_sec = -1;
                  }),
                  .chains = {"[0:v]" + kHead + kNorm + "[v0]"},
                  .plain = true},
        ChainCase{
            .name = "censor",
            .clip = with([](auto& c) { c.censors = {testing::example_blur_region()}; }),
            .chains = {"[0:v]" + kHead + kFit + "[nz0]", kBlurChain, "[cen0_0]" + kNorm + "[n0]"},
            .prefix = 'n'},
        // The cut and speed go before the censors; the later chain starts clean.
        ChainCase{
            .name = "censor_after_speed_with_look",
            .clip = with([](auto& c) {
              c.censors = {testing::example_blur_region()};
              c.speed = 2;
              // The region's times count in the finished clip, so the speed change has to come
              // first. The look waits for the chain after the censors, which repeats the fit but
              // not the cut or the speed; repeating those would apply them twice.
              c.color_look = "warm";
            }),
            .chains = {"[0:v]trim=end=10.000000,setpts=0.500000*PTS," + kFit + "[nz0]", kBlurChain,
                       "[cen0_0]" + kFit + kGrid + kWarm + ",format=yuv420p,setsar=1[v0]"}}),
    name_of);

// With a transform the picture is fitted, altered, laid over a black frame and then put on the
// frame grid. A turned picture gets a square canvas as wide as the diagonal, 2202 for 1920x1080,
// and is centred by negative offsets: (1920 - 2202) / 2 = -141. A fixed scale of 0 is raised to
// 1%, which gives 19.2 by 10.8 pixels, rounded to the even sizes 20 and 10.
INSTANTIATE_TEST_SUITE_P(
    Transform, ClipChainTest,
    ::testing::Values(
        ChainCase{.name = "static_example",
                  .clip = with([](auto& c) {
                    // The sizes are 960x540. For y, (1080 - 540) / 2 - 0.1 * 1080 = 162, so a
                    // negative y moves the picture up.
                    c.transform = placed(0.5, 0.1, -0.1);
                    c.transform->flip_h = true;
                  }),
                  .chains = {"[2:v]" + kHead + kFit + ",hflip,scale=960:540[tfimg2]", base(2),
                             "[tfbase2][tfimg2]overlay=x=672:y=162:shortest=1[tfout2]",
                             "[tfout2]fps=30:start_time=0,format=yuv420p,setsar=1[v2]"},
                  .input = 2},
        // The black frame under the picture starts at the run's first frame too.
        ChainCase{.name = "window_entry_transformed",
                  .clip = with([](auto& c) { c.transform = at_rest(); }),
                  .chains = {"[0:v]" + kHead + kFit + ",scale=1920:1080[tfimg0]",
                             "color=c=black:s=1920x1080:r=30,setpts=PTS+5[tfbase0]",
                             "[tfbase0][tfimg0]overlay=x=0:y=0:shortest=1[tfout0]",
                             "[tfout0]fps=30:start_time=0,trim=start_pts=5,format=yuv420p,"
                             "setsar=1[v0]"},
                  .entry = 5},
        ChainCase{
            .name = "static_rotated",
            .clip = with([](auto& c) { c.transform = placed(1, 0, 0, 90); }),
            .chains =
                {"[0:v]" + kHead + kFit +
                     ",scale=1920:1080,rotate=1.570796:ow=2202:oh=2202:fillcolor=black[tfimg0]",
                 base(0), "[tfbase0][tfimg0]overlay=x=-141:y=-561:shortest=1[tfout0]",
                 "[tfout0]fps=30:start_time=0,format=yuv420p,setsar=1[v0]"}},
        ChainCase{.name = "static_scale_zero_is_one_percent",
                  .clip = with([](auto& c) { c.transform = at_rest(0); }),
                  .chains = {"[0:v]" + kHead + kFit + ",scale=20:10[tfimg0]", base(0),
                             "[tfbase0][tfimg0]overlay=x=950:y=535:shortest=1[tfout0]",
                             "[tfout0]fps=30:start_time=0,format=yuv420p,setsar=1[v0]"}},
        ChainCase{.name = "flips_and_crop",
                  .clip = with([](auto& c) {
                    c.transform = at_rest();
                    c.transform->flip_h = c.transform->flip_v = true;
                    // What is left is 1 - 0.1 - 0.3 = 0.6 of the width, 1152, and 0.8 of the
                    // height, 864. The pad puts it back at its old place, 192,216, so the cropped
                    // edges turn black and the frame keeps its size for the scaling. Flips come
                    // first, so the crop applies to the flipped picture.
                    c.transform->crop = Crop{.l = 0.1, .t = 0.2, .r = 0.3, .b = 0};
                  }),
                  .chains = {"[0:v]" + kHead + kFit +
                                 ",hflip,vflip,crop=1152:864:192:216,pad=1920:1080:192:216:black,"
                                 "scale=1920:1080[tfimg0]",
                             base(0), "[tfbase0][tfimg0]overlay=x=0:y=0:shortest=1[tfout0]",
                             "[tfout0]fps=30:start_time=0,format=yuv420p,setsar=1[v0]"}},
        ChainCase{.name = "tiny_crop_is_ignored",
                  .clip = with([](auto& c) {
                    c.transform = at_rest();
                    // Each side takes off a few hundredths of a pixel, too little to be worth a
                    // crop and pad.
                    c.transform->crop =
                        Crop{.l = 0.00002, .t = 0.00002, .r = 0.00002, .b = 0.00002};
                  }),
                  .chains = {"[0:v]" + kHead + kFit + ",scale=1920:1080[tfimg0]", base(0),
                             "[tfbase0][tfimg0]overlay=x=0:y=0:shortest=1[tfout0]",
                             "[tfout0]fps=30:start_time=0,format=yuv420p,setsar=1[v0]"}},
        ChainCase{.name = "negative_crop_counts_as_none",
                  .clip = with([](auto& c) {
                    c.transform = at_rest();
                    // Negative and NaN sides count as 0; with b at 0 too nothing is cropped and
                    // the filters are left out.
                    c.transform->crop = Crop{.l = -0.5, .t = kNaN, .r = -1, .b = 0};
                  }),
                  .chains = {"[0:v]" + kHead + kFit + ",scale=1920:1080[tfimg0]", base(0),
                             "[tfbase0][tfimg0]overlay=x=0:y=0:shortest=1[tfout0]",
                             "[tfout0]fps=30:start_time=0,format=yuv420p,setsar=1[v0]"}},
        // Look, effects, fades and the suffix follow the composite.
        ChainCase{.name = "inserts_after_composite",
                  .clip = with([](auto& c) {
                    // These filters then act on the black surround as well as on the picture,
                    // which is why they appear in the chain after [tfout1].
                    c.transform = at_rest();
                    c.color_look = "warm";
                    c.effects = Effects{.grain = 0.5};
                    c.fade_in_sec = 1;
                  }),
                  .chains = {"[1:v]" + kHead + kFit + ",scale=1920:1080[tfimg1]", base(1),
                             "[tfbase1][tfimg1]overlay=x=0:y=0:shortest=1[tfout1]",
                             "[tfout1]fps=30:start_time=0" + kWarm +
                                 ",noise=c0s=22:allf=t+u,fade=t=in:st=0:d=1.000,format=yuv420p,"
                                 "setsar=1,tpad=stop_mode=clone:stop_duration=1.000[n1]"},
                  .input = 1,
                  .suffix = ",tpad=stop_mode=clone:stop_duration=1.000",
                  .prefix = 'n'},
        ChainCase{.name = "censor_then_transform",
                  .clip = with([](auto& c) {
                    c.censors = {testing::example_blur_region()};
                    // The frame grid is missing from the chain after the censors, because with a
                    // transform it is applied once, behind the overlay.
                    c.transform = at_rest();
                  }),
                  .chains = {"[0:v]" + kHead + kFit + "[nz0]", kBlurChain,
                             "[cen0_0]" + kFit + ",scale=1920:1080[tfimg0]", base(0),
                             "[tfbase0][tfimg0]overlay=x=0:y=0:shortest=1[tfout0]",
                             "[tfout0]fps=30:start_time=0,format=yuv420p,setsar=1[v0]"}},
        ChainCase{
            .name = "animated_example",
            .clip = with([](auto& c) {
              c.transform = at_rest(0.5);
              // Expressions hold the start value plus the difference times the eased progress. One
              // second into the 2 s, ease-out gives 1 - 0.5^3 = 0.875, so the scale is 0.5 + 0.5 *
              // 0.875 = 0.9375 and the width 1800. eval=frame makes ffmpeg recompute this as the
              // clip plays.
              c.transform->anim = anim_to(1, 0, 0, "ease-out", 2);
            }),
            .chains =
                {"[0:v]" + kHead + kFit +
                     ",scale=w='2*round(((0.500000+0.500000*((1-pow(1-(clip(t/2.000\\,0\\,1))\\,3)"
                     "))))*1920/2)':h='2*round(((0.500000+0.500000*((1-pow(1-(clip(t/2.000\\,0\\,"
                     "1))\\,3)))))*1080/2)':eval=frame[tfimg0]",
                 base(0),
                 "[tfbase0][tfimg0]overlay=x='((1920-overlay_w)/2)+(0.000000)*1920':y='((1080-"
                 "overlay_h)/2)+(0.000000)*1080':eval=frame:shortest=1[tfout0]",
                 "[tfout0]fps=30:start_time=0,format=yuv420p,setsar=1[v0]"}},
        // No 1% floor when animated; "linear" is the raw progress.
        ChainCase{
            .name = "animated_from_zero_linear",
            .clip = with([](auto& c) {
              c.transform = at_rest(0);
              c.transform->anim = anim_to(1, 0, 0, "linear", 1);
            }),
            .chains = {"[0:v]" + kHead + kFit +
                           ",scale=w='2*round(((0.000000+1.000000*(clip(t/1.000\\,0\\,1))))*1920/"
                           "2)':h='2*round(((0.000000+1.000000*(clip(t/1.000\\,0\\,1))))*1080/2)':"
                           "eval=frame[tfimg0]",
                       base(0),
                       "[tfbase0][tfimg0]overlay=x='((1920-overlay_w)/2)+(0.000000)*1920':y='(("
                       "1080-overlay_h)/2)+(0.000000)*1080':eval=frame:shortest=1[tfout0]",
                       "[tfout0]fps=30:start_time=0,format=yuv420p,setsar=1[v0]"}},
        ChainCase{
            .name = "animated_scale_zero_stays_zero",
            .clip = with([](auto& c) {
              c.transform = at_rest(0);
              // Start and end are equal, so the expression is a bare constant with no progress
              // term, even though the animation is present.
              c.transform->anim = anim_to(0, 0, 0, "", 1);
            }),
            .chains = {"[0:v]" + kHead + kFit +
                           ",scale=w='2*round((0.000000)*1920/2)':h='2*round((0.000000)*1080/2)':"
                           "eval=frame[tfimg0]",
                       base(0),
                       "[tfbase0][tfimg0]overlay=x='((1920-overlay_w)/2)+(0.000000)*1920':y='(("
                       "1080-overlay_h)/2)+(0.000000)*1080':eval=frame:shortest=1[tfout0]",
                       "[tfout0]fps=30:start_time=0,format=yuv420p,setsar=1[v0]"}},
        // A zero duration animates over 1 ms; the canvas is 2 x the diagonal for scale 2.
        ChainCase{
            .name = "animated_rotation_and_position",
            .clip = with([](auto& c) {
              c.transform = at_rest();
              // The canvas size cannot follow the animation, so it is made for the larger of the
              // two scales: 2 * 2202.9 rounds to 4406. The overlay reads overlay_w and overlay_h
              // and so stays centred on that canvas.
              c.transform->anim = anim_to(2, 0.25, 90, "ease-in", 0);
            }),
            .chains =
                {"[0:v]" + kHead + kFit +
                     ",scale=w='2*round(((1.000000+1.000000*(pow((clip(t/0.001\\,0\\,1))\\,"
                     "3))))*1920/2)':h='2*round(((1.000000+1.000000*(pow((clip(t/0.001\\,0\\,1)"
                     ")\\,3))))*1080/2)':eval=frame,rotate=a='((0.000000+90.000000*(pow((clip(t/"
                     "0.001\\,0\\,1))\\,3))))*PI/180':ow=4406:oh=4406:fillcolor=black[tfimg0]",
                 base(0),
                 "[tfbase0][tfimg0]overlay=x='((1920-overlay_w)/2)+((0.000000+0.250000*(pow("
                 "(clip(t/0.001\\,0\\,1))\\,3))))*1920':y='((1080-overlay_h)/2)+(0.000000)*"
                 "1080':eval=frame:shortest=1[tfout0]",
                 "[tfout0]fps=30:start_time=0,format=yuv420p,setsar=1[v0]"}},
        // The rotation canvas grows with the scale up to 4 x the diagonal.
        ChainCase{
            .name = "animated_rotation_canvas_limit",
            .clip = with([](auto& c) {
              c.transform = placed(10, 0, 0, 45);
              // At scale 10 the diagonal would be about 22029 pixels; the limit gives 4 * 2202.9,
              // rounded to the even number 8812. The easing name "x" has no effect, as start and
              // end are the same.
              c.transform->anim = anim_to(10, 0, 45, "x", 1);
            }),
            .chains = {"[0:v]" + kHead + kFit +
                           ",scale=w='2*round((10.000000)*1920/2)':h='2*round((10.000000)*1080/2)':"
                           "eval=frame,rotate=a='(45.000000)*PI/180':ow=8812:oh=8812:fillcolor="
                           "black[tfimg0]",
                       base(0),
                       "[tfbase0][tfimg0]overlay=x='((1920-overlay_w)/2)+(0.000000)*1920':y='(("
                       "1080-overlay_h)/2)+(0.000000)*1080':eval=frame:shortest=1[tfout0]",
                       "[tfout0]fps=30:start_time=0,format=yuv420p,setsar=1[v0]"}},
        ChainCase{
            .name = "shake",
            .clip = with([](auto& c) {
              c.transform = at_rest();
              // The sines have weights 0.6 and 0.4, so the shift is at most 0.05 * 1920 = 96
              // pixels sideways. The picture is enlarged to 2170, which overhangs by 125 on each
              // side, so the black frame stays hidden. The first rate is 2 * pi * 2 = 12.566371,
              // and the others are 1.7, 1.3 and 2.1 times that.
              c.transform->shake = Shake{.amp = 0.05, .freq = 2};
            }),
            .chains = {"[0:v]" + kHead + kFit + ",scale=2170:1220[tfimg0]", base(0),
                       "[tfbase0][tfimg0]overlay=x='(0.5+((0.000000+0.050000*(0.6*sin(12.566371*t)"
                       "+0.4*sin(21.362830*t+1.3)))))*1920-overlay_w/2':y='(0.5+((0.000000+0.050000"
                       "*(0.6*sin(16.336282*t+0.7)+0.4*sin(26.389378*t+2.1)))))*1080-overlay_h/2'"
                       ":eval=frame:shortest=1[tfout0]",
                       "[tfout0]fps=30:start_time=0,format=yuv420p,setsar=1[v0]"}},
        // Shake wins over anim; scale 0 shakes at 1% size.
        ChainCase{
            .name = "shake_ignores_anim_and_floors_scale",
            .clip = with([](auto& c) {
              c.transform = placed(0, 0.1, -0.2, 30);
              // The raised scale of 0.01 takes the same enlargement, giving 22x12, and the square
              // canvas of 26 holds its diagonal of about 25.1. The position of 0.1 and -0.2
              // remains the centre of the shaking.
              c.transform->shake = Shake{.amp = 0.05, .freq = 2};
              // None of these numbers may appear in the expected text: no scale of 3 and no
              // easing.
              c.transform->anim = anim_to(3, 0, 0, "ease-in", 1);
            }),
            .chains = {"[0:v]" + kHead + kFit +
                           ",scale=22:12,rotate=0.523599:ow=26:oh=26:fillcolor=black[tfimg0]",
                       base(0),
                       "[tfbase0][tfimg0]overlay=x='(0.5+((0.100000+0.050000*(0.6*sin(12.566371*t)"
                       "+0.4*sin(21.362830*t+1.3)))))*1920-overlay_w/2':y='(0.5+((-0.200000+0."
                       "050000*(0.6*sin(16.336282*t+0.7)+0.4*sin(26.389378*t+2.1)))))*1080-overlay_"
                       "h/2':eval=frame:shortest=1[tfout0]",
                       "[tfout0]fps=30:start_time=0,format=yuv420p,setsar=1[v0]"}}),
    name_of);

// Covers how much of a file is opened for a clip, which may be a little more than is shown, since
// the trim in the filter chain makes the exact cut.
TEST(ClipInputTest, AppendsInputArguments) {
  struct Case {
    const char* name;
    bool is_image, frozen;
    double in_point, duration, speed;
    std::vector<std::string> args;
    std::int64_t entry = 0;  // the run's first frame of the clip
  };
  // A window at frame 60 of 30 fps lies 2 s into the clip, so with in-point 2 it needs source from
  // 4 s, opens at 3 and reads 4 s up to the end at 7. At frame 15 the margin would reach back to
  // 1.5 and stops at the in-point 2. At speed 2, frame 30 is 2 s of source, so reading starts at 1
  // and runs to 6. A frozen clip reads 2 / 30 = 0.067 s wherever the window is. For the rounding
  // row, 1.1234 - 0.123 = 1.0004 becomes 1.001, so the last bit is not lost.
  const Case cases[] = {
      {"video", false, false, 2, 5, 1, {"-ss", "2.000", "-t", "5.000", "-i", "/m/a"}},
      {"speed_2_reads_twice_the_span",
       false,
       false,
       0,
       3,
       2,
       {"-ss", "0.000", "-t", "6.000", "-i", "/m/a"}},
      {"image_plays_its_duration",
       true,
       false,
       4,
       3,
       2,
       {"-loop", "1", "-t", "3.000", "-r", "30", "-i", "/m/a"}},
      {"frozen_reads_two_frames",
       false,
       true,
       1,
       3,
       2,
       {"-ss", "1.000", "-t", "0.067", "-i", "/m/a"}},
      {"negatives_clamp", false, false, -2, -5, 1, {"-ss", "0.000", "-t", "0.000", "-i", "/m/a"}},
      {"nan_clamps", false, false, kNaN, kNaN, 1, {"-ss", "0.000", "-t", "0.000", "-i", "/m/a"}},
      {"image_negative_duration",
       true,
       false,
       0,
       -1,
       1,
       {"-loop", "1", "-t", "0.000", "-r", "30", "-i", "/m/a"}},
      {"seek_floors_and_length_rounds_up_to_the_ms",
       false,
       false,
       0.1234,
       1,
       1,
       {"-ss", "0.123", "-t", "1.001", "-i", "/m/a"}},
      // A run from the clip's frame 60 (2 s in) reads from a second before it.
      {"window_reads_a_margin_early",
       false,
       false,
       2,
       5,
       1,
       {"-ss", "3.000", "-t", "4.000", "-i", "/m/a"},
       60},
      {"window_margin_stops_at_the_in_point",
       false,
       false,
       2,
       5,
       1,
       {"-ss", "2.000", "-t", "5.000", "-i", "/m/a"},
       15},
      {"window_at_speed_2",
       false,
       false,
       0,
       3,
       2,
       {"-ss", "1.000", "-t", "5.000", "-i", "/m/a"},
       30},
      {"frozen_window_reads_the_first_frames",
       false,
       true,
       1,
       3,
       2,
       {"-ss", "1.000", "-t", "0.067", "-i", "/m/a"},
       30},
      {"image_window_reads_from_the_frame_before",
       true,
       false,
       0,
       3,
       1,
       {"-loop", "1", "-ss", "1.000", "-t", "2.000", "-r", "30", "-i", "/m/a"},
       31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with an argument and three inputs already present, to show that the call appends and
    // counts on from there.
    BuilderContext context{.args = {"-y"}, .next_input = 3};
    // The return value is the index this input received, which the filter chains need for [3:v];
    // the counter then moves on to 4.
    EXPECT_EQ(push_clip_input(context, "/m/a", c.is_image, c.frozen, 30, c.in_point, c.duration,
                              c.speed, c.entry),
              3u);
    std::vector<std::string> expected = {"-y"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(context.args, expected);
    EXPECT_EQ(context.next_input, 4u);
  }
}

TEST(EaseExprTest, WrapsTheProgress) {
  // The commas are escaped because a bare comma would end the filter in an ffmpeg graph. Both
  // halves of ease-in-out meet at 0.5: 4 * 0.5^3 and 1 - 1^3 / 2 are each 0.5, so there is no
  // jump. Unknown names, including ones in other case, return the progress unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"ease-in", "pow((p)\\,3)"},
      {"ease-out", "(1-pow(1-(p)\\,3))"},
      {"ease-in-out", "if(lt((p)\\,0.5)\\,4*pow((p)\\,3)\\,1-pow(2-2*(p)\\,3)/2)"},
      {"linear", "p"},
      {"", "p"},
      {"Ease-In", "p"},
  };
  for (const auto& [easing, expected] : cases)
    EXPECT_EQ(ease_expr(easing, "p"), expected) << easing;
}

TEST(NormalizeTest, FitsPadsAndResamples) {
  // Differs from kNorm in the grid: this function writes fps without start_time=0, so the two
  // texts cannot be swapped.
  EXPECT_EQ(normalize(1920, 1080, 30), kFit + ",fps=30,format=yuv420p,setsar=1");
  EXPECT_EQ(normalize(720, 1280, 24),
            "scale=720:1280:force_original_aspect_ratio=decrease,pad=720:1280:(ow-iw)/2:(oh-ih)/2,"
            "fps=24,format=yuv420p,setsar=1");
}

// Numbers a page can produce after its own arithmetic: the builders must neither crash nor
// hit undefined behaviour (the sanitizer build checks that), and pixel sizes saturate.
TEST(ClipHostileTest, ExtremeNumbersStayDefined) {
  // Wraps a transform in the default clip; the inner lambda may capture by reference because
  // with() runs it before returning.
  const auto transformed = [](RenderTransform t) {
    return with([&](auto& c) { c.transform = t; });
  };
  RenderTransform spinning_giant = placed(1e300, 1e300, -1e300, 1e300);
  // Copied from the giant, so the start values stay huge while the end values are NaN and the
  // differences between them are undefined numbers too.
  RenderTransform anim_giant = spinning_giant;
  anim_giant.anim = anim_to(kNaN, kNaN, -1e308, "ease-in-out", 1e308);
  RenderTransform shaking = spinning_giant;
  shaking.shake = Shake{.amp = 1e300, .freq = 1e308};
  RenderTransform cropped = placed(kNaN, kNaN, kNaN, kNaN);
  // The sides add up to far more than the whole picture, so the remaining size would be negative
  // if it were not limited.
  cropped.crop = Crop{.l = 1e300, .t = 1e300, .r = 1e300, .b = 1e300};
  const RenderSegment cases[] = {
      with([](auto& c) { c.speed = 1e308; }),
      with([](auto& c) { c.speed = 0; }),
      with([](auto& c) { c.speed = -1e308; }),
      with([](auto& c) { c.speed = kNaN; }),
      with([](auto& c) {
        c.dur_sec = 1e308;
        c.fade_in_sec = 1e308;
        c.fade_out_sec = -1e308;
        c.frozen = true;
      }),
      with([](auto& c) { c.effects = Effects{.vignette = 1e308, .grain = 1e308, .glow = 1e308}; }),
      transformed(spinning_giant),
      transformed(anim_giant),
      transformed(shaking),
      transformed(cropped),
  };
  for (const RenderSegment& c : cases) {
    std::vector<std::string> chains;
    build_clip_filter(filter_of(c, 0, "", 'v'), chains);
    // Stops the test here if nothing was built, since back() on an empty vector is undefined
    // behaviour.
    ASSERT_FALSE(chains.empty());
    EXPECT_TRUE(chains.back().ends_with("[v0]")) << chains.back();
    // The answer does not matter; the call is made so that the sanitizers see it with these
    // values.
    clip_is_plain(c);
  }

  std::vector<std::string> chains;
  // The temporary segment lives until the end of this statement, which is long enough for the
  // pointers that filter_of takes into it.
  build_clip_filter(filter_of(transformed(spinning_giant), 0, "", 'v'), chains);
  // 9223372036854775806 is the largest even 64-bit number, so even rounding holds at the limit as
  // well. The angle is not limited: it is converted to radians in this order of operations so that
  // the digits printed by fixed() match.
  EXPECT_EQ(chains[0],
            "[0:v]" + kHead + kFit + ",scale=9223372036854775806:9223372036854775806,rotate=" +
                fixed(1e300 * 3.141592653589793 / 180, 6) +
                ":ow=9223372036854775806:oh=9223372036854775806:fillcolor=black[tfimg0]");

  BuilderContext context;
  push_clip_input(context, "/m/a", false, false, 30, 1e308, 1e308, 1e308);
  // Three options with a value each: -ss, -t and -i. Just the count is checked, as the point is
  // that the sums and products of 1e308 overflow without harm.
  EXPECT_EQ(context.args.size(), 6u);
}

}  // namespace
}  // namespace qv
