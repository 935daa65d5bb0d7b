#include "export/render/timeline.h"

#include <gtest/gtest.h>

#include "export/render/clip_filter.h"
#include "export/render/examples.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace qv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::string kFit =
    "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2";
const std::string kNorm = kFit + ",fps=30:start_time=0,format=yuv420p,setsar=1";
const std::string kBlack = "color=c=black:s=1920x1080:r=30";

// A clip's first `seconds` of source, normalised.
std::string norm(const char* seconds) {
  return "trim=end=" + std::string(seconds) + ".000000," + kNorm;
}

// The tail that makes a piece exactly `frames` frames long.
std::string exact(int frames) {
  return ",setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop=-1,trim=end_frame=" +
         std::to_string(frames);
}
const std::string kBlackPiece = "format=yuv420p,setsar=1";
const std::string kConcatEnd = ",settb=1/30,setpts=N";
// Every piece of a timeline with cross-fades ends in the format xfade works in.
const std::string k444 = ",format=yuv444p";

// The last join `k` of a timeline with cross-fades, its frames numbered on the output's clock.
std::string numbered(int k) {
  const std::string x = "[x" + std::to_string(k) + "]";
  return x + ";" + x + kConcatEnd.substr(1) + "[vseq]";
}

RenderSegment clip(std::string path, double at, double dur) {
  RenderSegment c;
  c.source_path = std::move(path);
  c.at_sec = at;
  c.dur_sec = dur;
  return c;
}

RenderSegment fading(RenderSegment c, std::string type, double dur) {
  c.xfade_to_next = XfadeSpec{.type = std::move(type), .duration_sec = dur};
  return c;
}

std::vector<std::string> clip_args(std::string in, std::string t, std::string path) {
  return {"-ss", std::move(in), "-t", std::move(t), "-i", std::move(path)};
}

std::vector<std::string> gap_args(std::string t) {
  return {"-f", "lavfi", "-t", std::move(t), "-i", kBlack};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Clips start at 0, 2, 4, ... and last 1 s, so a gap separates each from the next.
std::vector<RenderSegment> spaced_clips(int count, double first_at = 0) {
  std::vector<RenderSegment> clips;
  for (int k = 0; k < count; ++k) clips.push_back(clip("/m/c.mp4", first_at + 2 * k, 1));
  return clips;
}

// ---- ordering ----

TEST(SortByStartTest, StableAscendingWithNaNAsEqual) {
  const std::vector<RenderSegment> clips = {clip("a", 2, 1), clip("b", 1, 1), clip("c", 2, 1),
                                            clip("d", 0, 1)};
  std::vector<std::string> order;
  for (const RenderSegment* c : sort_by_start(clips)) order.push_back(c->source_path);
  EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "a", "c"}));

  // NaN is equal to both neighbours here, so nothing moves.
  const std::vector<RenderSegment> with_nan = {clip("a", 3, 1), clip("b", kNaN, 1),
                                               clip("c", 1, 1)};
  const auto sorted = sort_by_start(with_nan);
  ASSERT_EQ(sorted.size(), 3u);
  std::vector<std::string> names;
  for (const RenderSegment* c : sorted) names.push_back(c->source_path);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

// ---- build_elements ----

// An expected element: a gap of `duration`, or the clip at `clip` in the input list.
struct Item {
  double duration;
  int clip = -1;
};

struct ElementsCase {
  const char* name;
  std::vector<RenderSegment> video;
  double total;
  std::vector<Item> items;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ElementsCase& c, std::ostream* out) { *out << c.name; }

class BuildElementsTest : public ::testing::TestWithParam<ElementsCase> {};

TEST_P(BuildElementsTest, PlacesClipsAndGaps) {
  const ElementsCase& c = GetParam();
  auto elements = build_elements(c.video, c.total);
  ASSERT_TRUE(elements.ok()) << elements.error();
  ASSERT_EQ(elements->size(), c.items.size());
  for (std::size_t k = 0; k < c.items.size(); ++k) {
    SCOPED_TRACE(k);
    const TimelineElement& got = (*elements)[k];
    const Item& want = c.items[k];
    if (want.clip < 0) {
      EXPECT_EQ(got.kind, TimelineElement::Kind::gap);
      EXPECT_NEAR(got.duration, want.duration, 1e-9);
    } else {
      EXPECT_EQ(got.kind, TimelineElement::Kind::clip);
      EXPECT_EQ(got.clip, &c.video[want.clip]);
      EXPECT_EQ(got.duration, c.video[want.clip].dur_sec);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Valid, BuildElementsTest,
    ::testing::Values(
        ElementsCase{"one_clip_covering", {clip("a", 0, 5)}, 5, {{5, 0}}},
        ElementsCase{"gaps_around", {clip("a", 2, 2)}, 5, {{2}, {2, 0}, {1}}},
        ElementsCase{
            "small_hole_dropped", {clip("a", 0, 3), clip("b", 3.005, 1)}, 0, {{3, 0}, {1, 1}}},
        ElementsCase{
            "hole_kept", {clip("a", 0, 3), clip("b", 3.02, 1)}, 0, {{3, 0}, {0.02}, {1, 1}}},
        ElementsCase{"sorted_by_start", {clip("b", 5, 1), clip("a", 0, 5)}, 6, {{5, 1}, {1, 0}}},
        ElementsCase{"negative_start_placed_at_zero",
                     {clip("a", -1, 3), clip("b", 2.5, 1)},
                     0,
                     {{3, 0}, {1, 1}}},
        // The cursor follows the last clip even when it ends before the previous one.
        ElementsCase{
            "overlap_moves_later", {clip("a", 0, 10), clip("b", 2, 1)}, 10, {{10, 0}, {1, 1}, {7}}},
        ElementsCase{"nan_start_plays_at_cursor",
                     {clip("a", kNaN, 1), clip("b", 2, 1)},
                     0,
                     {{1, 0}, {1}, {1, 1}}},
        ElementsCase{"no_clips_all_black", {}, 5, {{5}}}),
    [](const ::testing::TestParamInfo<ElementsCase>& info) {
      return std::string(info.param.name);
    });

TEST(BuildElementsTest, ExactlyTheLimitIsAccepted) {
  auto elements = build_elements(spaced_clips(100, 1), 0);  // gap, clip, gap, clip, ...
  ASSERT_TRUE(elements.ok()) << elements.error();
  EXPECT_EQ(elements->size(), kMaxTimelineItems);
}

TEST(BuildElementsTest, ClipMembersAreSanitised) {
  RenderSegment c = clip("a", 0, 4);
  c.src_in_sec = -2;
  c.speed = 0;
  c.fade_in_sec = -1;
  c.fade_out_sec = kNaN;
  RenderSegment d = clip("b", 4, 1);
  d.src_in_sec = 1.5;
  d.speed = 2;
  d.fade_in_sec = 0.5;
  d.fade_out_sec = 0.25;
  const std::vector<RenderSegment> video = {c, d};
  auto elements = build_elements(video, 0);
  ASSERT_TRUE(elements.ok()) << elements.error();
  ASSERT_EQ(elements->size(), 2u);
  const TimelineElement& first = (*elements)[0];
  EXPECT_EQ(first.in_point, 0);
  EXPECT_EQ(first.speed, 1);
  EXPECT_EQ(first.fade_in, 0);
  EXPECT_EQ(first.fade_out, 0);
  const TimelineElement& second = (*elements)[1];
  EXPECT_EQ(second.in_point, 1.5);
  EXPECT_EQ(second.speed, 2);
  EXPECT_EQ(second.fade_in, 0.5);
  EXPECT_EQ(second.fade_out, 0.25);
}

struct TimelineErrorCase {
  const char* name;
  std::vector<RenderSegment> video;
  double total;
  std::string error;
};

RenderSegment labelled(RenderSegment c, std::string label) {
  c.label = std::move(label);
  return c;
}

const std::vector<TimelineErrorCase> kErrorCases = {
    {"no_duration_label",
     {clip("a", 0, 2), labelled(clip("/m/i.mp4", 2, 0), "intro")},
     4,
     "clip \"intro\" has no duration"},
    {"no_duration_path", {clip("/m/i.mp4", 0, -1)}, 4, "clip \"/m/i.mp4\" has no duration"},
    {"nan_duration", {clip("/m/i.mp4", 0, kNaN)}, 4, "clip \"/m/i.mp4\" has no duration"},
    {"nothing", {}, 0.01, "nothing to render"},
    {"too_many", spaced_clips(101), 0, "timeline has too many segments for one export (201 > 200)"},
};

TEST(BuildElementsTest, Errors) {
  for (const auto& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    auto elements = build_elements(c.video, c.total);
    ASSERT_FALSE(elements.ok());
    EXPECT_EQ(elements.error(), c.error);
  }
}

TEST(PushVideoXfadeTest, Errors) {
  for (const auto& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    BuilderContext context;
    auto graph = push_video_xfade(context, sort_by_start(c.video), 1920, 1080, 30, c.total);
    ASSERT_FALSE(graph.ok());
    EXPECT_EQ(graph.error(), c.error);
    EXPECT_TRUE(context.args.empty());
  }
}

// ---- push_video ----

struct VideoCase {
  const char* name;
  std::vector<RenderSegment> video;
  double total;
  std::vector<std::string> args;
  std::string graph;
};

// Test names and failure messages show the case by its name.
void PrintTo(const VideoCase& c, std::ostream* out) { *out << c.name; }

class PushVideoTest : public ::testing::TestWithParam<VideoCase> {};

TEST_P(PushVideoTest, ConcatenatesThePieces) {
  const VideoCase& c = GetParam();
  auto elements = build_elements(c.video, c.total);
  ASSERT_TRUE(elements.ok()) << elements.error();
  BuilderContext context;
  auto graph = push_video(context, *elements, 1920, 1080, 30);
  ASSERT_TRUE(graph.ok()) << graph.error();
  EXPECT_EQ(*graph, c.graph);
  EXPECT_EQ(context.args, c.args);
}

RenderSegment odd_numbers() {
  RenderSegment c = clip("a.mp4", 0, 2);
  c.src_in_sec = -3;
  c.speed = -1;
  c.fade_in_sec = -1;
  c.fade_out_sec = 0.5;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Concat, PushVideoTest,
    ::testing::Values(
        VideoCase{"one_clip",
                  {clip("a.mp4", 0, 5)},
                  5,
                  clip_args("0.000", "5.000", "a.mp4"),
                  "[0:v]" + norm("5") + exact(150) + "[v0];[v0]concat=n=1:v=1:a=0" + kConcatEnd +
                      "[vseq]"},
        VideoCase{
            "gaps_are_black_inputs",
            {clip("a.mp4", 2, 2)},
            5,
            concat({gap_args("2.000"), clip_args("0.000", "2.000", "a.mp4"), gap_args("1.000")}),
            "[0:v]" + kBlackPiece + exact(60) + "[v0];[1:v]" + norm("2") + exact(60) +
                "[v1];[2:v]" + kBlackPiece + exact(30) + "[v2];[v0][v1][v2]concat=n=3:v=1:a=0" +
                kConcatEnd + "[vseq]"},
        // Negative in-point and fade-in clamp to 0, speed 0 or less plays at 1.
        VideoCase{"clip_members_sanitised",
                  {odd_numbers()},
                  2,
                  clip_args("0.000", "2.000", "a.mp4"),
                  "[0:v]trim=end=2.000000," + kFit +
                      ",fps=30:start_time=0,fade=t=out:st=1.500:d=0.500,format=yuv420p,setsar=1" +
                      exact(60) + "[v0];[v0]concat=n=1:v=1:a=0" + kConcatEnd + "[vseq]"}),
    [](const ::testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.name); });

TEST(PushVideoTest, NumbersInputsAfterEarlierOnes) {
  const std::vector<RenderSegment> video = {clip("a.mp4", 0, 1)};
  auto elements = build_elements(video, 2);
  ASSERT_TRUE(elements.ok());
  BuilderContext context{.args = {"-y"}, .next_input = 5};
  EXPECT_EQ(push_video(context, *elements, 1920, 1080, 30).value(),
            "[5:v]" + norm("1") + exact(30) + "[v5];[6:v]" + kBlackPiece + exact(30) +
                "[v6];[v5][v6]concat=n=2:v=1:a=0" + kConcatEnd + "[vseq]");
  EXPECT_EQ(context.next_input, 7u);
}

// The frames each piece is cut to, in order, read back from the graph.
std::vector<int> piece_frames(const std::string& graph) {
  std::vector<int> frames;
  const std::string key = "trim=end_frame=";
  for (std::size_t at = graph.find(key); at != std::string::npos; at = graph.find(key, at + 1)) {
    frames.push_back(std::stoi(graph.substr(at + key.size())));
  }
  return frames;
}

struct FramesCase {
  const char* name;
  std::vector<RenderSegment> video;
  double total;
  std::vector<int> frames;  // of each piece that gets an input, in order
};

void PrintTo(const FramesCase& c, std::ostream* out) { *out << c.name; }

class ConcatFramesTest : public ::testing::TestWithParam<FramesCase> {};

// Each piece ends on the frame its end time falls on, so clips sit where the manifest puts
// them however their lengths fall between frames.
TEST_P(ConcatFramesTest, CutsEachPieceToItsFrames) {
  const FramesCase& c = GetParam();
  auto elements = build_elements(c.video, c.total);
  ASSERT_TRUE(elements.ok()) << elements.error();
  BuilderContext context;
  auto graph = push_video(context, *elements, 1920, 1080, 30);
  ASSERT_TRUE(graph.ok()) << graph.error();
  EXPECT_EQ(piece_frames(*graph), c.frames);
  EXPECT_EQ(context.next_input, c.frames.size());
  EXPECT_TRUE(graph->ends_with("concat=n=" + std::to_string(c.frames.size()) + ":v=1:a=0" +
                               kConcatEnd + "[vseq]"));
}

INSTANTIATE_TEST_SUITE_P(
    Concat, ConcatFramesTest,
    ::testing::Values(
        // 0.37 s is 11.1 frames, 0.87 s 26.1, 1.275 s 38.25.
        FramesCase{"uneven_lengths_tile",
                   {clip("a", 0, 0.37), clip("b", 0.37, 0.5), clip("c", 0.87, 0.405)},
                   1.275,
                   {11, 15, 12}},
        // A gap of 0.009 s is dropped; the clip after it still ends on its own frame.
        FramesCase{"dropped_gap_absorbed", {clip("a", 0, 1), clip("b", 1.009, 1)}, 2.009, {30, 30}},
        // An overlapping clip plays after the one before, in full.
        FramesCase{"overlap_plays_later", {clip("a", 0, 2), clip("b", 1, 1)}, 2, {60, 30}},
        // 1.00 to 1.01 s covers no frame: no input for it; the next clip starts at frame 30.
        FramesCase{"half_frame_clip_left_out",
                   {clip("a", 0, 1), clip("b", 1, 0.01), clip("c", 1.01, 1)},
                   2.01,
                   {30, 30}},
        // A gap of 0.02 s at the start is the frame 0.6 rounds to.
        FramesCase{"one_frame_gap_and_clip",
                   {clip("a", 0.02, 1.0 / 30), clip("b", 0.0533, 1)},
                   1.0533,
                   {1, 1, 30}}),
    [](const ::testing::TestParamInfo<FramesCase>& info) { return std::string(info.param.name); });

TEST(ConcatFramesTest, NoFrameAtAllIsNothingToRender) {
  const std::vector<RenderSegment> video = {clip("a", 0, 0.01)};
  auto elements = build_elements(video, 0.01);
  ASSERT_TRUE(elements.ok());
  BuilderContext context;
  auto graph = push_video(context, *elements, 1920, 1080, 30);
  ASSERT_FALSE(graph.ok());
  EXPECT_EQ(graph.error(), "nothing to render");
}

// ---- push_video_xfade ----

class PushVideoXfadeTest : public ::testing::TestWithParam<VideoCase> {};

TEST_P(PushVideoXfadeTest, JoinsThePieces) {
  const VideoCase& c = GetParam();
  BuilderContext context;
  auto graph = push_video_xfade(context, sort_by_start(c.video), 1920, 1080, 30, c.total);
  ASSERT_TRUE(graph.ok()) << graph.error();
  EXPECT_EQ(*graph, c.graph);
  EXPECT_EQ(context.args, c.args);
}

RenderSegment worked_a() {
  RenderSegment a = fading(clip("a.mp4", 0, 5), "dissolve", 0.5);
  a.src_in_sec = 2;
  a.censors = {testing::example_blur_region()};
  return a;
}

RenderSegment padded(RenderSegment c, double head, double tail) {
  c.pad_head_sec = head;
  c.pad_tail_sec = tail;
  return c;
}

RenderSegment xfade_odd_numbers() {
  RenderSegment c = clip("a.mp4", 0, 2);
  c.src_in_sec = -3;
  c.speed = 0;
  c.fade_in_sec = -1;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Xfade, PushVideoXfadeTest,
    ::testing::Values(
        VideoCase{
            "worked_example",
            {worked_a(), clip("b.mp4", 4.5, 5)},
            9.5,
            concat({clip_args("2.000", "5.000", "a.mp4"), clip_args("0.000", "5.000", "b.mp4")}),
            "[0:v]trim=start=2.000000:end=7.000000,setpts=PTS-2.000000/TB," + kFit +
                "[nz0];[nz0]split[cb0_0][cr0_0];[cr0_0]crop=384:216:192:108,boxblur=22:1[cp0_0];["
                "cb0_0][cp0_0]overlay=x=192:y=108:enable='between(t\\,1.000\\,3.000)'[cen0_0];"
                "[cen0_0]" +
                kNorm + exact(150) + k444 + "[n0];[1:v]" + norm("5") + exact(150) + k444 +
                "[n1];[n0][n1]xfade=transition=dissolve:duration=0.500:offset=4.500" + numbered(1)},
        VideoCase{
            "single_clip",
            {fading(clip("a.mp4", 0, 3), "fade", 1)},
            3,
            clip_args("0.000", "3.000", "a.mp4"),
            "[0:v]" + norm("3") + exact(90) + k444 + "[n0];[n0]" + kConcatEnd.substr(1) + "[vseq]"},
        VideoCase{
            "only_middle_fades",
            {clip("a.mp4", 0, 3), fading(clip("b.mp4", 3, 4), "wipeleft", 1), clip("c.mp4", 7, 2)},
            9,
            concat({clip_args("0.000", "3.000", "a.mp4"), clip_args("0.000", "4.000", "b.mp4"),
                    clip_args("0.000", "2.000", "c.mp4")}),
            "[0:v]" + norm("3") + exact(90) + k444 + "[n0];[1:v]" + norm("4") + exact(120) + k444 +
                "[n1];[2:v]" + norm("2") + exact(60) + k444 + "[n2];[n0][n1]concat=n=2:v=1:a=0" +
                kConcatEnd + "[x1];[x1][n2]xfade=transition=wipeleft:duration=1.000:offset=6.000" +
                numbered(2)},
        // Unknown and differently cased names fade. A fade longer than the stream before it
        // is held to that stream (1 s): longer, ffmpeg's output would not have the length
        // the plan counts on.
        VideoCase{
            "unknown_transition_and_overlong",
            {fading(clip("a.mp4", 0, 1), "zoomin", 2), fading(clip("b.mp4", 1, 3), "Dissolve", 0.5),
             clip("c.mp4", 4, 1)},
            5,
            concat({clip_args("0.000", "1.000", "a.mp4"), clip_args("0.000", "3.000", "b.mp4"),
                    clip_args("0.000", "1.000", "c.mp4")}),
            "[0:v]" + norm("1") + exact(30) + k444 + "[n0];[1:v]" + norm("3") + exact(90) + k444 +
                "[n1];[2:v]" + norm("1") + exact(30) + k444 +
                "[n2];[n0][n1]xfade=transition=fade:duration=1.000:offset=0.000[x1];[x1][n2]"
                "xfade=transition=fade:duration=0.500:offset=2.500" +
                numbered(2)},
        // A fade longer than the piece after it is held to that piece (0.3 s): ffmpeg would
        // otherwise wait for good for frames the piece does not have.
        VideoCase{
            "fade_longer_than_next",
            {fading(clip("a.mp4", 0, 1), "fade", 0.5), clip("b.mp4", 0.7, 0.3),
             clip("c.mp4", 1, 1)},
            2,
            concat({clip_args("0.000", "1.000", "a.mp4"), clip_args("0.000", "0.300", "b.mp4"),
                    clip_args("0.000", "1.000", "c.mp4")}),
            "[0:v]" + norm("1") + exact(30) + k444 + "[n0];[1:v]trim=end=0.300000," + kNorm +
                exact(9) + k444 + "[n1];[2:v]" + norm("1") + exact(30) + k444 +
                "[n2];[n0][n1]xfade=transition=fade:duration=0.300:offset=0.700[x1];[x1][n2]"
                "concat=n=2:v=1:a=0" +
                kConcatEnd + numbered(2)},
        // Padding is held on the clip, in one tpad of whole frames, and counts in the running
        // length as those frames: 15 + 120 + 8 (0.25 s is 7.5 frames, rounded up) - 30.
        VideoCase{
            "padding",
            {fading(padded(clip("a.mp4", 0, 4), 0.5, 0.25), "slideup", 1), clip("b.mp4", 4, 2)},
            6,
            concat({clip_args("0.000", "4.000", "a.mp4"), clip_args("0.000", "2.000", "b.mp4")}),
            "[0:v]" + norm("4") + exact(120) +
                ",tpad=start_mode=clone:start=15:stop_mode=clone:stop=8" + k444 + "[n0];[1:v]" +
                norm("2") + exact(60) + k444 +
                "[n1];[n0][n1]xfade=transition=slideup:duration=1.000:offset=3.767" + numbered(1)},
        // A clip followed by a gap cross-fades into the black.
        VideoCase{
            "fade_into_gap",
            {fading(clip("a.mp4", 0, 2), "fadeblack", 0.5), clip("b.mp4", 4, 1)},
            5,
            concat({clip_args("0.000", "2.000", "a.mp4"), gap_args("2.000"),
                    clip_args("0.000", "1.000", "b.mp4")}),
            "[0:v]" + norm("2") + exact(60) + k444 + "[n0];[1:v]" + kBlackPiece + exact(60) + k444 +
                "[n1];[2:v]" + norm("1") + exact(30) + k444 +
                "[n2];[n0][n1]xfade=transition=fadeblack:duration=0.500:offset=1.500[x1];[x1][n2]"
                "concat=n=2:v=1:a=0" +
                kConcatEnd + numbered(2)},
        // Unclamped start: the cursor becomes -1 + 3 = 2, so a clip at 2.5 follows a gap.
        VideoCase{"negative_start",
                  {fading(clip("a.mp4", -1, 3), "fade", 0.5), clip("b.mp4", 2.5, 1)},
                  0,
                  concat({clip_args("0.000", "3.000", "a.mp4"), gap_args("0.500"),
                          clip_args("0.000", "1.000", "b.mp4")}),
                  "[0:v]" + norm("3") + exact(90) + k444 + "[n0];[1:v]" + kBlackPiece + exact(15) +
                      k444 + "[n1];[2:v]" + norm("1") + exact(30) + k444 +
                      "[n2];[n0][n1]xfade=transition=fade:duration=0.500:offset=2.500[x1];[x1][n2]"
                      "concat=n=2:v=1:a=0" +
                      kConcatEnd + numbered(2)},
        // The cursor keeps the furthest end, so the overlapped tail needs no black.
        VideoCase{
            "overlap_keeps_cursor",
            {fading(clip("a.mp4", 0, 10), "fade", 1), clip("b.mp4", 2, 1)},
            10,
            concat({clip_args("0.000", "10.000", "a.mp4"), clip_args("0.000", "1.000", "b.mp4")}),
            "[0:v]" + norm("10") + exact(300) + k444 + "[n0];[1:v]" + norm("1") + exact(30) + k444 +
                "[n1];[n0][n1]xfade=transition=fade:duration=1.000:offset=9.000" + numbered(1)},
        VideoCase{
            "leading_and_trailing_gaps",
            {fading(clip("a.mp4", 1, 2), "fade", 0.5)},
            4,
            concat({gap_args("1.000"), clip_args("0.000", "2.000", "a.mp4"), gap_args("1.000")}),
            "[0:v]" + kBlackPiece + exact(30) + k444 + "[n0];[1:v]" + norm("2") + exact(60) + k444 +
                "[n1];[2:v]" + kBlackPiece + exact(30) + k444 + "[n2];[n0][n1]concat=n=2:v=1:a=0" +
                kConcatEnd + "[x1];[x1][n2]xfade=transition=fade:duration=0.500:offset=2.500" +
                numbered(2)},
        VideoCase{"clip_members_sanitised",
                  {xfade_odd_numbers()},
                  2,
                  clip_args("0.000", "2.000", "a.mp4"),
                  "[0:v]" + norm("2") + exact(60) + k444 + "[n0];[n0]" + kConcatEnd.substr(1) +
                      "[vseq]"}),
    [](const ::testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.name); });

// ---- windows ----

TEST(TimelineWindowsTest, WindowsJoinToTheWholeStream) {
  // Forty clips of two sources taking turns, each playing on from where its source's
  // last one ended, so that a window reads each source once.
  std::vector<RenderSegment> video;
  for (int k = 0; k < 40; ++k) {
    video.push_back(clip(k % 2 ? "c.mp4" : "d.mp4", 0.5 * k, 0.5));
    video.back().src_in_sec = 0.5 * (k / 2);
  }
  auto elements = build_elements(video, 20);
  ASSERT_TRUE(elements.ok());
  auto plan = place_elements(*elements, 30);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(uncut_spans(*plan).empty());
  // Each window is a graph of the clips it shows, numbered on the output's clock; a clip
  // a cut runs through shows in both windows, each from where it needs it.
  struct Window {
    std::int64_t first, last;
    std::uint32_t inputs;
    const char* numbered;
  };
  for (const Window& w : {Window{0, 200, 2, "setpts=N[vseq]"},
                          {200, 400, 2, "setpts=N+200[vseq]"},
                          {400, 600, 2, "setpts=N+400[vseq]"}}) {
    BuilderContext context;
    const std::string graph = emit_timeline(context, *plan, {w.first, w.last}, 1920, 1080);
    EXPECT_EQ(context.next_input, w.inputs) << w.first;
    EXPECT_TRUE(graph.ends_with(w.numbered)) << graph;
  }
  BuilderContext middle;
  const std::string graph = emit_timeline(middle, *plan, {200, 400}, 1920, 1080);
  // Clip 13 (c.mp4 from 3 s) shows from its 6th frame on: its source is read from up to a
  // second before that frame, never before the clip, and it is cut on its own frame grid.
  EXPECT_EQ(middle.args,
            concat({clip_args("3.000", "3.500", "c.mp4"), clip_args("3.500", "3.500", "d.mp4")}));
  EXPECT_TRUE(graph.starts_with("[0:v]" + fit(1920, 1080) + ",split=7[s0_0]")) << graph;
  EXPECT_NE(graph.find("fps=30:start_time=0,trim=start_pts=5,"), std::string::npos) << graph;
}

// No window starts inside a cross-fade (nor a frame either side of it), inside the frames
// held for a transition, or inside a clip with film grain.
TEST(TimelineWindowsTest, SpansNoWindowStartsIn) {
  RenderSegment padded = fading(clip("b", 1, 1), "fade", 0.5);
  padded.pad_tail_sec = 0.1;
  RenderSegment grainy = clip("d", 2.5, 1);
  grainy.effects = Effects{.grain = 0.3};
  const std::vector<RenderSegment> video = {clip("a", 0, 1), padded, clip("c", 1.5, 1), grainy};
  auto plan = place_pieces(sort_by_start(video), 30, 0);
  ASSERT_TRUE(plan.ok()) << plan.error();
  // b's held last frames after its body, the fade from b into c and two frames around it,
  // and all of the grainy d.
  EXPECT_EQ(uncut_spans(*plan),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{59, 63}, {46, 65}, {78, 108}}));
}

TEST(TimelineWindowsTest, FadeOffsetsCountFromTheWindow) {
  const std::vector<RenderSegment> video = {clip("a", 0, 1), clip("b", 1, 1),
                                            fading(clip("c", 2, 1), "wipeleft", 0.5),
                                            clip("d", 2.5, 1)};
  auto plan = place_pieces(sort_by_start(video), 30, 0);
  ASSERT_TRUE(plan.ok());
  BuilderContext context;
  const std::string graph = emit_timeline(context, *plan, {45, 105}, 1920, 1080);
  EXPECT_EQ(context.next_input, 3u);
  EXPECT_TRUE(
      graph.ends_with("[x1][n2]xfade=transition=wipeleft:duration=0.500:offset=1.000[x2];"
                      "[x2]settb=1/30,setpts=N+45[vseq]"))
      << graph;
}

// Clips that play forward through one source are cut from one input of it.
TEST(SharedInputsTest, OneSeekForClipsThatPlayForwardThroughASource) {
  auto from = [](std::string path, double in, double at, double dur) {
    RenderSegment c = clip(std::move(path), at, dur);
    c.src_in_sec = in;
    return c;
  };
  RenderSegment still = clip("s.png", 3, 1);
  still.is_image = true;
  const std::vector<RenderSegment> video = {
      from("a.mp4", 1, 0, 1),    // a from 1 s
      from("a.mp4", 2.5, 1, 1),  // a again 0.5 s after that ended: shared
      from("b.mp4", 0, 2, 1),    // another source between does not matter
      from("a.mp4", 4, 3, 1),    // 0.5 s after the last a: shared
      still,                     // stills are never shared
      from("a.mp4", 1, 4, 1),    // back to 1 s: a seek of its own
      from("a.mp4", 9, 5, 1)};   // 7 s on: a seek of its own
  auto elements = build_elements(video, 6);
  ASSERT_TRUE(elements.ok());
  auto plan = place_elements(*elements, 30);
  ASSERT_TRUE(plan.ok());

  BuilderContext shared;
  const std::string graph = emit_timeline(shared, *plan, {0, 210}, 1920, 1080);
  EXPECT_EQ(shared.args, concat({clip_args("1.000", "4.000", "a.mp4"),
                                 clip_args("0.000", "1.000", "b.mp4"),
                                 {"-loop", "1", "-t", "1.000", "-r", "30", "-i", "s.png"},
                                 clip_args("1.000", "1.000", "a.mp4"),
                                 clip_args("9.000", "1.000", "a.mp4")}));
  // Fitted into the frame once, before the split: each clip only cuts.
  EXPECT_TRUE(graph.starts_with("[0:v]" + fit(1920, 1080) +
                                ",split=3[s0_0][s0_1][s0_2];[s0_0]trim=start=1.000000:end="
                                "2.000000,setpts=PTS-1.000000/TB,fps=30:start_time=0,"))
      << graph;
  EXPECT_NE(graph.find("[s0_1]trim=start=2.500000:end=3.500000,setpts=PTS-2.500000/TB,"),
            std::string::npos);
  EXPECT_NE(graph.find("[s0_2]trim=start=4.000000:end=5.000000,setpts=PTS-4.000000/TB,"),
            std::string::npos);
  // Every piece still ends exactly on its frames, in order.
  EXPECT_EQ(piece_frames(graph), (std::vector<int>{30, 30, 30, 30, 30, 30, 30}));
  EXPECT_TRUE(graph.ends_with("[v100000][v100001][v1][v100003][v2][v3][v4]concat=n=7:v=1:a=0" +
                              kConcatEnd + "[vseq]"))
      << graph;
}

// Numbers a page can produce after its own arithmetic: no crash, no undefined behaviour
// (the sanitizer build checks that), and the graph still ends in "[vseq]".
TEST(TimelineHostileTest, ExtremeNumbersStayDefined) {
  RenderSegment huge = fading(clip("a.mp4", 1e308, 1e308), "fade", 1e308);
  huge.speed = 1e308;
  huge.src_in_sec = 1e308;
  huge.pad_head_sec = 1e308;
  huge.pad_tail_sec = 1e308;
  RenderSegment negative_pad = fading(clip("b.mp4", -1e308, 1e-300), "fade", kNaN);
  negative_pad.pad_head_sec = -1e308;
  negative_pad.pad_tail_sec = -1e308;
  negative_pad.speed = kNaN;
  const std::vector<RenderSegment> video = {huge, negative_pad, clip("c.mp4", kNaN, 1e308)};

  // Clips that far out cover no frame a finite edit could have, so "nothing to render" is
  // an answer too.
  auto defined = [](const Result<std::string>& graph) {
    return graph.ok() ? graph->ends_with("[vseq]") : graph.error() == "nothing to render";
  };
  for (double total : {1e308, -1e308, kNaN}) {
    BuilderContext context;
    EXPECT_TRUE(defined(push_video_xfade(context, sort_by_start(video), 1920, 1080, 30, total)));

    auto elements = build_elements(video, total);
    ASSERT_TRUE(elements.ok()) << elements.error();
    BuilderContext concat_context;
    EXPECT_TRUE(defined(push_video(concat_context, *elements, 1920, 1080, 30)));
  }
}

}  // namespace
}  // namespace qv
