/*
 * These tests call the functions that build ffmpeg filter graphs and compare the text they return
 * with literal text; ffmpeg itself is not run. For both video layers and overlay pictures, a call
 * takes the label of the picture so far, stacks each item on it through numbered labels and
 * returns the graph with the label of the last overlay. It also adds the matching input arguments
 * to the BuilderContext, whose next_input sets the stream number of the first item. Overlay
 * pictures are first decoded from base64, checked and written as files below a temporary folder.
 * Table cases pin exact output, and separate tests feed extreme numbers, bad pictures and file
 * errors.
 */
#include "export/render/layers.h"

#include "export/prepare.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "export/render/examples.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "os/fs.h"

// Records are written with designated initializers naming only the fields a case sets;
// the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Neither value can go into a filter expression as a number, so the builders have to replace them
// before they print text.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The normalised picture of layer input `i` with transparent borders: `head` cuts it out of
// its source (by default the first 3 s), then it goes on the 30 fps grid from its start.
std::string normalized(int i, const std::string& head = "trim=end=3.000000,") {
  // A `head` must end with a comma, because the fps filter follows it directly. Input 1 gives
  // "[1:v]trim=end=3.000000,fps=..." and ends in [lnz1], the label the layer's next chain reads.
  // The border has alpha 0, so what lies below shows through wherever the source has another shape
  // than the frame.
  return "[" + std::to_string(i) + ":v]" + head +
         "fps=30:start_time=0,format=rgba,scale=1920:1080:force_original_aspect_ratio=decrease,pad="
         "1920:1080:(ow-iw)/"
         "2:(oh-ih)/2:color=0x00000000[lnz" +
         std::to_string(i) + "]";
}

// Halving, rounding and doubling keeps both sides even: scale 0.5 gives 2*round(480) = 960 by
// 2*round(270) = 540. eval=frame makes ffmpeg work the size out again for each frame, which an
// animated scale needs.
const std::string kFullScale =
    "scale=w='2*round((1.000000)*1920/2)':h='2*round((1.000000)*1080/2)':eval=frame";
// Positions are offsets of the picture's centre from the frame's centre, as fractions of the
// frame. An x of 0.25 puts the centre at 0.75 * 1920 = 1440, and half the overlay's width is taken
// off to get its left edge.
const std::string kCentred =
    "x='(0.5+(0.000000))*1920-overlay_w/2':y='(0.5+(0.000000))*1080-overlay_h/2'";

// One call of push_video_layers with what it must produce: `args` are the ffmpeg input arguments,
// `chains` are the parts of the graph before they are joined with semicolons, and `label` names
// the final picture.
struct LayerCase {
  const char* name;
  std::vector<RenderSegment> layers;
  std::vector<std::string> args;
  std::vector<std::string> chains;
  std::string label;
};

// Each case differs from the plain layer in a few fields, so a changed string points at the
// feature that moved. Order within a chain matters too: looks, censors, effects, fades and flips
// come before the shift to the layer's start, scaling and rotation after it.
TEST(PushVideoLayers, Chains) {
  const RenderSegment plain{.source_path = "l.mp4", .dur_sec = 3, .at_sec = 2};
  RenderSegment warm = plain;
  warm.color_look = "warm";
  RenderSegment censored = plain;
  // The region becomes pixels of the 1920x1080 frame: 0.2 * 1920 = 384 wide, 216 high, at 192,108.
  // Its times count from the layer's own start, as the censor runs before the shift: 1 to 3 s here
  // is 3 to 5 s on the timeline.
  censored.censors = {testing::example_blur_region()};
  // This layer covers 0 to 4 s and the next one 1 to 3 s, so they overlap. The second overlay must
  // read [lay0], the result of the first, and not [vseq], or the first layer would be lost.
  const RenderSegment under{.source_path = "u.mp4", .dur_sec = 4};
  // A still image is looped for its duration at the output frame rate and gets no -ss, unlike a
  // video input.
  RenderSegment over{.source_path = "o.png", .dur_sec = 2, .at_sec = 1, .is_image = true};
  over.transform = RenderTransform{
      .scale = 0.5, .x = 0.25, .y = -0.1, .rotation = 90, .flip_h = true, .flip_v = true};
  over.effects = Effects{.glow = 0.5};
  // The fade comes before the shift to the timeline, so it starts at 0 and not at the layer's
  // start of 1 s.
  over.fade_in_sec = 0.5;
  // The animation has no start of its own: it begins with the layer at 1 s and ends at 3 s, while
  // the layer stays visible until 5 s.
  RenderSegment animated{.source_path = "l.mp4", .dur_sec = 4, .at_sec = 1};
  animated.transform = RenderTransform{
      .scale = 0.5,
      .anim = TransformAnim{
          .to = {.scale = 1, .x = 0.2, .rotation = 45}, .easing = "ease-in", .dur_sec = 2}};
  // The scale stays 9 in the scale filter, but the square canvas for the rotation stops growing at
  // four diagonals. A diagonal is sqrt(1920^2 + 1080^2), about 2202.9, so four of them round to
  // the even 8812. The smaller scales in the other cases get one diagonal, 2202, which holds the
  // frame at any angle.
  RenderSegment big = plain;
  big.transform = RenderTransform{.scale = 9, .rotation = -30};
  // Three seconds on the timeline at speed 2 use 3 * 2 = 6 s of source. The input is cut at 6 s
  // first, then its timestamps are halved to fit the 3 s again.
  RenderSegment fast = plain;
  fast.speed = 2;
  RenderSegment stopped = plain;
  stopped.speed = 0;
  // Only 0.067 s is read, about two frames at 30 fps. The first frame is kept and repeated for 3 -
  // 1/30 = 2.967 s, which fills the layer's 3 s.
  RenderSegment frozen = plain;
  frozen.frozen = true;
  // Negative start, source position and duration all become 0 and a negative speed plays as 1. The
  // fade-out would begin at 0 - 1 = -1 s and is held at 0. The layer is still emitted, with an
  // empty length, so the labels stay in step with the list.
  const RenderSegment negative{.source_path = "l.mp4",
                               .src_in_sec = -1,
                               .dur_sec = -2,
                               .at_sec = -5,
                               .speed = -1,
                               .fade_out_sec = 1};
  RenderSegment nan_start = plain;
  nan_start.at_sec = kNaN;

  // Progress is the time since the start over the duration, held between 0 and 1, then cubed. At t
  // = 2 it is 0.5, cubed 0.125, so a scale going from 0.5 to 1 stands at 0.5625. The commas are
  // escaped because a bare one would end the filter in an ffmpeg graph.
  const std::string ease_in = "pow((clip((t-1.000)/2.000\\,0\\,1))\\,3)";
  const std::vector<std::string> plain_args{"-ss", "0.000", "-t", "3.000", "-i", "l.mp4"};
  // The source frames begin at 0, so 2 s are added to their timestamps to line them up with the
  // layer's place on the timeline.
  const std::string plain_limg = "setpts=PTS+2.000/TB," + kFullScale + "[limg0]";
  // The window runs from at_sec to at_sec + dur_sec, here 2 to 5. eof_action=pass lets the picture
  // below through once the layer's stream ends, where the default would repeat the last frame.
  const std::string plain_overlay = "[vseq][limg0]overlay=" + kCentred +
                                    ":eval=frame:eof_action=pass:enable='between(t\\,2.000\\,5."
                                    "000)'[lay0]";

  // The first case writes the whole graph out; later ones reuse the strings above for the parts
  // their feature must leave unchanged.
  const LayerCase cases[] = {
      {"without transform",
       {plain},
       plain_args,
       {"[1:v]trim=end=3.000000,fps=30:start_time=0,format=rgba,scale=1920:1080:force_original_"
        "aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0x00000000[lnz1]",
        "[lnz1]setpts=PTS+2.000/TB,scale=w='2*round((1.000000)*1920/2)':h='2*round((1."
        "000000)*1080/2)':eval=frame[limg0]",
        "[vseq][limg0]overlay=x='(0.5+(0.000000))*1920-overlay_w/2':y='(0.5+(0.000000))*1080-"
        "overlay_h/2':eval=frame:eof_action=pass:enable='between(t\\,2.000\\,5.000)'[lay0]"},
       "[lay0]"},
      {"warm colour look",
       {warm},
       plain_args,
       {normalized(1),
        "[lnz1]colorbalance=rm=0.06:bm=-0.06:rh=0.04:bh=-0.04,eq=saturation=1.10:contrast=1.04:"
        "gamma_r=1.05:gamma_b=0.95," +
            plain_limg,
        plain_overlay},
       "[lay0]"},
      {"censor labels are numbered from 10000",
       {censored},
       plain_args,
       {normalized(1),
        "[lnz1]split[cb10000_0][cr10000_0];[cr10000_0]crop=384:216:192:108,boxblur=22:1[cp10000_"
        "0];[cb10000_0][cp10000_0]overlay=x=192:y=108:enable='between(t\\,1.000\\,3.000)'[cen10000_"
        "0]",
        "[cen10000_0]" + plain_limg, plain_overlay},
       "[lay0]"},
      {"second layer stacks on the first",
       {under, over},
       {"-ss", "0.000", "-t", "4.000", "-i", "u.mp4", "-loop", "1", "-t", "2.000", "-r", "30", "-i",
        "o.png"},
       {normalized(1, "trim=end=4.000000,"), "[lnz1]setpts=PTS+0.000/TB," + kFullScale + "[limg0]",
        "[vseq][limg0]overlay=" + kCentred +
            ":eval=frame:eof_action=pass:enable='between(t\\,0.000\\,4.000)'[lay0]",
        normalized(2, "trim=end=2.000,"),
        "[lnz2]split[ga10001][gb10001];[gb10001]gblur=sigma=6[gbl10001];[ga10001][gbl10001]blend="
        "all_mode=screen:all_opacity=0.450,fade=t=in:st=0:d=0.500,hflip,vflip,setpts=PTS+1.000/"
        "TB,scale=w='2*round((0.500000)*1920/2)':h='2*round((0.500000)*1080/2)':eval=frame,"
        "rotate=a='(90.000000)*PI/180':ow=2202:oh=2202:fillcolor=0x00000000[limg1]",
        "[lay0][limg1]overlay=x='(0.5+(0.250000))*1920-overlay_w/2':y='(0.5+(-0.100000))*1080-"
        "overlay_h/2':eval=frame:eof_action=pass:enable='between(t\\,1.000\\,3.000)'[lay1]"},
       "[lay1]"},
      {"animation starts with the layer; rotation sized by its own scale",
       {animated},
       {"-ss", "0.000", "-t", "4.000", "-i", "l.mp4"},
       {normalized(1, "trim=end=4.000000,"),
        "[lnz1]setpts=PTS+1.000/TB,scale=w='2*round(((0.500000+0.500000*(" + ease_in +
            ")))*1920/2)':h='2*round(((0.500000+0.500000*(" + ease_in +
            ")))*1080/2)':eval=frame,rotate=a='((0.000000+45.000000*(" + ease_in +
            ")))*PI/180':ow=2202:oh=2202:fillcolor=0x00000000[limg0]",
        "[vseq][limg0]overlay=x='(0.5+((0.000000+0.200000*(" + ease_in +
            "))))*1920-overlay_w/2':y='(0.5+(0.000000))*1080-overlay_h/2':eval=frame:eof_action="
            "pass:enable='between(t\\,1.000\\,5.000)'[lay0]"},
       "[lay0]"},
      {"rotation canvas limited to four diagonals",
       {big},
       plain_args,
       {normalized(1),
        "[lnz1]setpts=PTS+2.000/TB,scale=w='2*round((9.000000)*1920/2)':h='2*round((9."
        "000000)*1080/2)':eval=frame,rotate=a='(-30.000000)*PI/180':ow=8812:oh=8812:fillcolor="
        "0x00000000[limg0]",
        plain_overlay},
       "[lay0]"},
      {"speed 2",
       {fast},
       {"-ss", "0.000", "-t", "6.000", "-i", "l.mp4"},
       {normalized(1, "trim=end=6.000000,setpts=0.500000*PTS,"), "[lnz1]" + plain_limg,
        plain_overlay},
       "[lay0]"},
      {"speed 0 plays at 1",
       {stopped},
       plain_args,
       {normalized(1), "[lnz1]" + plain_limg, plain_overlay},
       "[lay0]"},
      {"frozen",
       {frozen},
       {"-ss", "0.000", "-t", "0.067", "-i", "l.mp4"},
       {normalized(
            1, "select='eq(n\\,0)',setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop_duration=2.967,"),
        "[lnz1]" + plain_limg, plain_overlay},
       "[lay0]"},
      {"negative times and speed",
       {negative},
       {"-ss", "0.000", "-t", "0.000", "-i", "l.mp4"},
       {normalized(1, "trim=end=0.000000,"),
        "[lnz1]fade=t=out:st=0.000:d=1.000,setpts=PTS+0.000/TB," + kFullScale + "[limg0]",
        "[vseq][limg0]overlay=" + kCentred +
            ":eval=frame:eof_action=pass:enable='between(t\\,0.000\\,0.000)'[lay0]"},
       "[lay0]"},
      {"NaN start counts as 0",
       {nan_start},
       plain_args,
       {normalized(1), "[lnz1]setpts=PTS+0.000/TB," + kFullScale + "[limg0]",
        "[vseq][limg0]overlay=" + kCentred +
            ":eval=frame:eof_action=pass:enable='between(t\\,0.000\\,3.000)'[lay0]"},
       "[lay0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuilderContext context;
    // Input 0 is taken as already used, so the first layer reads [1:v]. The lnz labels follow the
    // input number, while limg and lay count layers from 0.
    context.next_input = 1;
    const StackGraph stack = push_video_layers(context, "[vseq]", c.layers, 1920, 1080, 30);
    EXPECT_EQ(stack.graph, join(c.chains, ";"));
    EXPECT_EQ(stack.label, c.label);
    EXPECT_EQ(context.args, c.args);
  }
}

// Bad numbers must neither fail the call nor drop a layer: two layers go in, so the graph has to
// end in [lay1] whatever the value.
TEST(PushVideoLayers, HostileNumbersStillGiveAGraph) {
  // 1e308 is finite, but multiplied by 1920 it overflows to infinity, so a check for finite input
  // alone does not cover it.
  const double values[] = {kNaN, kInf, -kInf, 1e308, -1e308, -1};
  for (double v : values) {
    SCOPED_TRACE(v);
    RenderSegment layer{.source_path = "l.mp4",
                        .src_in_sec = v,
                        .dur_sec = v,
                        .at_sec = v,
                        .frozen = true,
                        .speed = v,
                        .fade_in_sec = v,
                        .fade_out_sec = v};
    layer.transform = RenderTransform{
        .scale = v,
        .x = v,
        .y = v,
        .rotation = v,
        .anim = TransformAnim{.to = {.scale = v, .x = v, .y = v, .rotation = v}, .dur_sec = v}};
    layer.effects = Effects{.vignette = v, .grain = v, .glow = v};
    layer.censors = {{.x = v, .y = v, .w = v, .h = v, .strength = v, .at_sec = v, .dur_sec = v}};
    // Frozen and moving layers take different paths for the input length and the head of the
    // chain, so both get the same bad values.
    RenderSegment moving = layer;
    moving.frozen = false;
    BuilderContext context;
    const StackGraph stack = push_video_layers(context, "[vseq]", {layer, moving}, 1920, 1080, 30);
    EXPECT_EQ(stack.label, "[lay1]");
    EXPECT_TRUE(stack.graph.ends_with("[lay1]"));
  }
}

// A parent folder for the export directory whose name is not valid UTF-8, so that the path
// given to ffmpeg shows the replacement.
class ElementsTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so it needs a writable string. The byte 0xff never
  // occurs in valid UTF-8. If the folder can't be made, the fatal assertion keeps the test body
  // from running.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-layers-\xff-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    parent_ = pattern;
  }
  // The overload with an error code keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(parent_, ignored);
  }

  // Binary mode keeps the bytes as they are. A file that can't be opened reads as an empty string,
  // so comparing with expected bytes also proves that it exists.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path parent_;
};

// The heads of two PNG images (signature and header chunk): 1x1 and 2x3 pixels.
const std::string kPngA = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ";
// The length is given because the bytes contain zeros: without it the string would stop after the
// 8 signature bytes. The 33 bytes are the signature (8), chunk length (4), type (4), header data
// (13) and checksum (4), which puts the type at offset 12 and the width at 16.
const std::string kBytesA = std::string(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89",
    33);
// Its bytes differ from the first picture's, so a test can tell which element was written to which
// file.
const std::string kPngB = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAYAAAC56t6B";
const std::string kBytesB = std::string(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00"
    "\x03\x08\x06\x00\x00\x00\xb9\xea\xde\x81",
    33);

// Besides the graph, a case states the files written, in drawing order. Their count also sets how
// many looped inputs are expected.
struct ElementCase {
  const char* name;
  std::vector<OverlayEl> elements;
  std::vector<std::string> chains;
  std::string label;
  std::vector<std::string> files;  // the bytes of ovel0.png, ovel1.png, ...
};

TEST_F(ElementsTest, ChainsFilesAndInputs) {
  const OverlayEl full{
      .png = kPngA, .transform = {.scale = 1}, .at_sec = 1, .dur_sec = 3, .base_frac = 1};
  // This is 5e-7 away from 1, so it must give the same chain as exactly 1 and not a square box of
  // the frame's width.
  OverlayEl nearly_full = full;
  nearly_full.base_frac = 1.0000005;
  // The box side is a fraction of the frame's width: 0.25 * 1920 = 480, used for width and height
  // alike.
  OverlayEl quarter = full;
  quarter.base_frac = 0.25;
  OverlayEl turned = quarter;
  turned.transform = {
      .scale = 0.5, .x = 0.1, .y = -0.2, .rotation = 10, .flip_h = true, .flip_v = true};
  // The element runs from -1 to 2 s, so it is shown from 0 to 2, but its animation still counts
  // from -1. The target scale equals the start scale, so the scale expression stays a constant and
  // only x is animated.
  OverlayEl early = full;
  early.at_sec = -1;
  early.transform.anim = TransformAnim{.to = {.scale = 1, .x = 0.5}, .dur_sec = 0};
  // White space is accepted around the base64 only; inside the text it makes the decoding fail.
  OverlayEl spaced = full;
  spaced.png = "\t " + kPngA + "\r\n";
  // It comes first in the list but has the higher z, so it must be drawn last and get ovel1.png
  // and the second input.
  OverlayEl top = full;
  top.png = kPngB;
  top.at_sec = 2;
  top.z = 5;
  OverlayEl bottom = full;
  bottom.z = 1;

  // Each picture is cut to the 10 s timeline.
  const std::string full_chain = "[3:v]trim=end=10.000,format=rgba," + kFullScale + "[oimg0]";
  // A looped picture runs from 0 for the whole timeline, so it needs no timestamp shift, unlike a
  // video layer; the window alone decides when it shows.
  const std::string full_overlay = "[vseq][oimg0]overlay=" + kCentred +
                                   ":eval=frame:enable='between(t\\,1.000\\,4.000)'[ovel_out0]";
  // A duration of 0 is raised to 0.001 so that nothing divides by zero. At t = 0 the progress is 1
  // / 0.001 = 1000, held at 1, so x is at its target from the first visible frame.
  const std::string linear = "clip((t--1.000)/0.001\\,0\\,1)";

  const ElementCase cases[] = {
      {"full frame", {full}, {full_chain, full_overlay}, "[ovel_out0]", {kBytesA}},
      {"baseFrac within a millionth of 1 is full frame",
       {nearly_full},
       {full_chain, full_overlay},
       "[ovel_out0]",
       {kBytesA}},
      {"baseFrac 0.25 is a square box",
       {quarter},
       {"[3:v]trim=end=10.000,format=rgba,scale=w='2*round((1.000000)*480.000/"
        "2)':h='2*round((1.000000)*480.000/"
        "2)':eval=frame[oimg0]",
        full_overlay},
       "[ovel_out0]",
       {kBytesA}},
      {"flips and rotation",
       {turned},
       {"[3:v]trim=end=10.000,format=rgba,hflip,vflip,scale=w='2*round((0.500000)*480.000/"
        "2)':h='2*round((0."
        "500000)*480.000/2)':eval=frame,rotate=a='(10.000000)*PI/180':ow=2202:oh=2202:fillcolor="
        "0x00000000[oimg0]",
        "[vseq][oimg0]overlay=x='(0.5+(0.100000))*1920-overlay_w/2':y='(0.5+(-0.200000))*1080-"
        "overlay_h/2':eval=frame:enable='between(t\\,1.000\\,4.000)'[ovel_out0]"},
       "[ovel_out0]",
       {kBytesA}},
      {"enabled from 0, animated from its own start",
       {early},
       {full_chain,
        "[vseq][oimg0]overlay=x='(0.5+((0.000000+0.500000*(" + linear +
            "))))*1920-overlay_w/2':y='(0.5+(0.000000))*1080-overlay_h/2':eval=frame:enable='"
            "between(t\\,0.000\\,2.000)'[ovel_out0]"},
       "[ovel_out0]",
       {kBytesA}},
      {"white space around the base64",
       {spaced},
       {full_chain, full_overlay},
       "[ovel_out0]",
       {kBytesA}},
      {"drawn and written in z order",
       {top, bottom},
       {full_chain, full_overlay, "[4:v]trim=end=10.000,format=rgba," + kFullScale + "[oimg1]",
        "[ovel_out0][oimg1]overlay=" + kCentred +
            ":eval=frame:enable='between(t\\,2.000\\,5.000)'[ovel_out1]"},
       "[ovel_out1]",
       {kBytesA, kBytesB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportTempDir temp(parent_);
    BuilderContext context;
    context.next_input = 3;
    // sort_by_z returns pointers into the case's own list, so that list has to outlive the call.
    auto stack =
        push_overlay_elements(context, "[vseq]", sort_by_z(c.elements), 1920, 1080, 30, 10, temp);
    ASSERT_TRUE(stack.ok()) << stack.error();
    EXPECT_EQ(stack->graph, join(c.chains, ";"));
    EXPECT_EQ(stack->label, c.label);
    std::vector<std::string> args;
    for (std::size_t e = 0; e < c.files.size(); ++e) {
      const fs::path file = temp.path() / ("ovel" + std::to_string(e) + ".png");
      EXPECT_EQ(read(file), c.files[e]);
      // ffmpeg gets the path as text with invalid bytes replaced, while the file was read back
      // through the real path. The two strings differ here because of the parent folder's name.
      args.insert(args.end(), {"-loop", "1", "-t", "10.000", "-i", utf8_lossy(file.string())});
    }
    EXPECT_EQ(context.args, args);
    // Without this check, taking the last argument of an empty list would be undefined.
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args.back().find("\xEF\xBF\xBD"), std::string::npos);  // U+FFFD
  }
}

// The length comes from the export duration and not from the element, which sets none here. A
// negative or NaN duration becomes 0.
TEST_F(ElementsTest, InputLengthIsTheExportDuration) {
  const OverlayEl element{.png = kPngA, .transform = {.scale = 1}, .base_frac = 1};
  const struct {
    double duration;
    std::string t;
  } cases[] = {{9.5, "9.500"}, {-5, "0.000"}, {kNaN, "0.000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    ExportTempDir temp(parent_);
    BuilderContext context;
    ASSERT_TRUE(
        push_overlay_elements(context, "[vseq]", {&element}, 1920, 1080, 30, c.duration, temp)
            .ok());
    ASSERT_EQ(context.args.size(), 6u);
    // The six arguments are -loop, 1, -t, the length, -i and the path, so the length is at index
    // 3.
    EXPECT_EQ(context.args[3], c.t);
  }
}

// Anything else makes ffmpeg spin on its looped input for ever, without a word.
TEST_F(ElementsTest, APictureThatIsNoPngFails) {
  // These pictures must be valid base64, so that they get past decoding and fail on their content.
  // The buffer is large enough for any input: 33 bytes need 44 characters and a terminator, and it
  // has 70. Going through c_str() drops the unused zeros at the end.
  auto b64 = [](std::string bytes) {
    std::string out(bytes.size() * 2 + 4, '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    return std::string(out.c_str());
  };
  std::string no_width = kBytesA;
  // The width is the four bytes at offset 16; everything before it stays a valid PNG start.
  no_width.replace(16, 4, std::string(4, '\0'));
  std::string not_header = kBytesA;
  // Offset 12 holds the type of the first chunk, which has to be the header chunk.
  not_header.replace(12, 4, "IDAT");
  // The JPEG and the text are 40 bytes long, more than the 33 a PNG head takes, so they fail on
  // content and not on length. The JPEG start contains zeros and therefore needs its explicit
  // length of 20.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a JPEG", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20) +
                     std::string(20, 'x')},
      {"text", std::string(40, 'a')},
      {"the signature alone", kBytesA.substr(0, 8)},
      {"cut inside the header", kBytesA.substr(0, 30)},
      {"no header chunk first", not_header},
      {"a width of 0", no_width},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportTempDir temp(parent_);
    BuilderContext context;
    const OverlayEl bad{.png = b64(c.bytes), .transform = {.scale = 1}, .base_frac = 1};
    auto stack = push_overlay_elements(context, "[vseq]", {&bad}, 1920, 1080, 30, 10, temp);
    ASSERT_FALSE(stack.ok());
    EXPECT_EQ(stack.error(), "overlay element is not a PNG image");
  }
}

// Decoding is strict: standard alphabet, full padding and no leftover bits. "iVBORw0KGgo=" would
// decode to the 8 signature bytes; with p for o, one of the two unused bits in the last character
// is set, and it is refused.
TEST_F(ElementsTest, UndecodablePictureFails) {
  const struct {
    const char* name;
    std::string png;
  } cases[] = {
      {"data-URL prefix", "data:image/png;base64," + kPngA},
      {"missing padding", "iVBORw0KGgo"},
      {"non-zero bits after the last byte", "iVBORw0KGgp="},
      {"URL-safe alphabet", "ab-_"},
      {"white space inside", "iVBO Rw0KGgo="},
      {"text after the padding", kPngA + "x"},
      {"not base64", "not base64!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportTempDir temp(parent_);
    BuilderContext context;
    // A good picture goes first, to show how far the work gets before the second one fails.
    const OverlayEl good{.png = kPngA, .transform = {.scale = 1}, .base_frac = 1};
    const OverlayEl bad{.png = c.png, .transform = {.scale = 1}, .base_frac = 1};
    auto stack = push_overlay_elements(context, "[vseq]", {&good, &bad}, 1920, 1080, 30, 10, temp);
    ASSERT_FALSE(stack.ok());
    EXPECT_EQ(stack.error(), "overlay element PNG decode failed");
    // What came before the failure stays; the export job cleans up. Every picture is checked
    // before any input is added.
    EXPECT_EQ(read(temp.path() / "ovel0.png"), kBytesA);
    EXPECT_FALSE(fs::exists(temp.path() / "ovel1.png"));
    EXPECT_TRUE(context.args.empty());
  }
}

TEST_F(ElementsTest, FileSystemFailures) {
  const OverlayEl element{.png = kPngA, .transform = {.scale = 1}, .base_frac = 1};
  {
    // The constructor accepts a missing parent; the error shows up only when the call needs the
    // folder. Parents are not created, hence ENOENT.
    ExportTempDir temp(parent_ / "missing");
    BuilderContext context;
    auto stack = push_overlay_elements(context, "[vseq]", {&element}, 1920, 1080, 30, 10, temp);
    ASSERT_FALSE(stack.ok());
    EXPECT_EQ(stack.error(), "overlay-el dir failed: " + os_error_text(ENOENT));
    EXPECT_TRUE(context.args.empty());
  }
  {
    ExportTempDir temp(parent_);
    ASSERT_TRUE(temp.ensure().ok());
    // A folder standing where the first picture should go makes opening that file for writing fail
    // with EISDIR. ensure() has to run first, because the export folder must exist to put it in.
    fs::create_directory(temp.path() / "ovel0.png");
    BuilderContext context;
    auto stack = push_overlay_elements(context, "[vseq]", {&element}, 1920, 1080, 30, 10, temp);
    ASSERT_FALSE(stack.ok());
    EXPECT_EQ(stack.error(), "overlay-el write failed: " + os_error_text(EISDIR));
    EXPECT_TRUE(context.args.empty());
  }
}

// Numbers alone must not cause an error here, even as the export duration or as z. Two elements
// have to end in [ovel_out1], which shows that neither was dropped.
TEST_F(ElementsTest, HostileNumbersStillGiveAGraph) {
  const double values[] = {kNaN, kInf, -kInf, 1e308, -1e308, -1};
  for (double v : values) {
    SCOPED_TRACE(v);
    OverlayEl element{.png = kPngA,
                      .transform = {.scale = v, .x = v, .y = v, .rotation = v},
                      .at_sec = v,
                      .dur_sec = v,
                      .z = v,
                      .base_frac = v};
    OverlayEl animated = element;
    animated.transform.anim =
        TransformAnim{.to = {.scale = v, .x = v, .y = v, .rotation = v}, .dur_sec = v};
    ExportTempDir temp(parent_);
    BuilderContext context;
    // The list is a temporary, yet the pointers into it stay valid, as it lives until the whole
    // statement has finished.
    auto stack = push_overlay_elements(context, "[vseq]", sort_by_z({element, animated}), 1920,
                                       1080, 30, v, temp);
    ASSERT_TRUE(stack.ok()) << stack.error();
    EXPECT_EQ(stack->label, "[ovel_out1]");
  }
}

TEST(SortByZ, StableAscendingAndNaNKeepsItsPlace) {
  // `order` lists the original positions in drawing order, so {5, 1} gives {1, 0}. In the NaN
  // case, NaN counts as equal to both 2 and 1 and stays first, while 2 and 1 swap behind it.
  const struct {
    const char* name;
    std::vector<double> z;
    std::vector<std::size_t> order;
  } cases[] = {
      {"empty", {}, {}},
      {"ascending", {5, 1}, {1, 0}},
      {"equal z keep list order", {1, 1, 0, 1}, {2, 0, 1, 3}},
      {"NaN is equal to everything", {kNaN, 2, 1}, {0, 2, 1}},
      {"infinities", {kInf, -kInf, 0}, {1, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OverlayEl> elements(c.z.size());
    for (std::size_t i = 0; i < c.z.size(); ++i) elements[i].z = c.z[i];
    const auto sorted = sort_by_z(elements);
    std::vector<std::size_t> order;
    // Subtracting the start of the list turns a pointer into its original index. This works only
    // because the result points into the caller's list and not at copies.
    for (const OverlayEl* element : sorted) order.push_back(element - elements.data());
    EXPECT_EQ(order, c.order);
  }
}

}  // namespace
}  // namespace qv
