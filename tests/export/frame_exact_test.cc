// Frame-exact exports with the real ffmpeg: where each clip lands, how many frames the
// video has, and that picture and sound end together.
//
// Every clip comes from a source of one solid colour, so each output frame tells which
// clip (or gap: black) it shows. A clip should fill exactly the output frames from
// round(at x fps) up to round((at + dur) x fps).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/manifest_json.h"
#include "export/graph_text.h"
#include "export/media_checks.h"
#include "export/prepare.h"
#include "ffmpeg/runner.h"
#include "support/manifest_builder.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace qv {
namespace {

using testing::colour_media;
using testing::ColourMedia;
using testing::ColourSource;
using Source = ColourSource ColourMedia::*;
using namespace std::chrono_literals;

constexpr std::uint32_t kFps = 30;
constexpr double kHalfFrame = 0.5 / kFps;

std::int64_t output_frame(double seconds) { return std::llround(seconds * kFps); }

// One clip of a timeline.
struct Shot {
  Source source;
  double at, dur, in = 0;
  std::string more = "";  // further keys of the clip: speed, frozen, transform...
  double pad_head = 0, pad_tail = 0;
  double xfade = 0;       // a cross-fade of this many seconds into the next clip
  bool boxed = false;     // shown scaled down, with black around it
  bool past_end = false;  // read from past its source's end: no frame of it, black instead
};

// A music source cut from the tone.
struct Music {
  double at, dur, gain = 0.5, speed = 1;
};

struct Timeline {
  const char* name;
  double duration;
  std::vector<Shot> shots;
  std::vector<Music> music = {};  // none: one bed under the whole timeline
};

void PrintTo(const Timeline& timeline, std::ostream* out) { *out << timeline.name; }

// `timeline` as the page would send it, exported to `out`.
RenderManifest manifest_of(const Timeline& timeline, const std::string& out) {
  testing::ManifestBuilder m;
  m.output(out).size(160, 90, kFps).duration(timeline.duration);
  for (const Shot& shot : timeline.shots) {
    std::string extra;
    if (shot.source == &ColourMedia::white_png) extra += R"(,"isImage":true)";
    if (shot.pad_head > 0) extra += ",\"padHeadSec\":" + shortest(shot.pad_head);
    if (shot.pad_tail > 0) extra += ",\"padTailSec\":" + shortest(shot.pad_tail);
    if (shot.xfade > 0) {
      extra += R"(,"xfadeToNext":{"type":"fade","durationSec":)" + shortest(shot.xfade) + "}";
    }
    m.clip((colour_media().*shot.source).path, shot.in, shot.dur, shot.at, extra + shot.more);
  }
  std::vector<Music> sources = timeline.music;
  if (sources.empty()) sources.push_back({.at = 0, .dur = timeline.duration});
  for (const Music& music : sources) {
    m.sound(colour_media().tone, 0, music.dur, music.at, music.gain,
            ",\"speed\":" + shortest(music.speed));
  }
  return m.manifest();
}

// A frame of the output whose centre should show `name` in the colour r, g, b.
struct Probe {
  std::int64_t frame;
  std::string what;
  const char* name;
  std::uint8_t r, g, b;
  bool boxed = false;  // its corner should be black
};

void add_black(std::vector<Probe>& probes, std::int64_t frame, const std::string& what) {
  probes.push_back({frame, what, "black", 0, 0, 0});
}

// Where each clip and gap of `timeline` must show. Without cross-fades, the first, middle
// and last frame of each: an off-by-one at any boundary shows on one side or the other.
// With them, the middle of each clip's stretch outside any transition (a clip's piece
// holds its pads), and the ends of what no transition touches.
std::vector<Probe> probes_of(const Timeline& timeline) {
  std::vector<const Shot*> sorted;
  for (const Shot& shot : timeline.shots) sorted.push_back(&shot);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Shot* a, const Shot* b) { return a->at < b->at; });
  std::vector<Probe> probes;
  auto gap = [&](double from, double to) {
    if (to <= from + 0.01) return;
    const std::int64_t first = output_frame(from), end = output_frame(to);
    const std::string what = "gap " + shortest(from) + "-" + shortest(to);
    add_black(probes, first, "first frame of " + what);
    add_black(probes, (first + end) / 2, "middle of " + what);
    add_black(probes, end - 1, "last frame of " + what);
  };
  double cursor = 0, fade_in = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Shot& shot = *sorted[i];
    const ColourSource& source = colour_media().*shot.source;
    gap(cursor, shot.at);
    const double end = shot.at + shot.pad_head + shot.dur + shot.pad_tail;
    const std::int64_t first = output_frame(shot.at + fade_in);
    const std::int64_t last = output_frame(end - shot.xfade) - 1;
    const std::string what = "clip " + std::to_string(i) + " at " + shortest(shot.at);
    auto add = [&](std::int64_t frame, const std::string& which) {
      if (shot.past_end) return add_black(probes, frame, which + " of " + what);
      probes.push_back(
          {frame, which + " of " + what, source.name, source.r, source.g, source.b, shot.boxed});
    };
    // Some clips lie wholly inside a transition: nothing of them shows alone.
    if (last >= first) {
      add((first + last + 1) / 2, "middle");
      if (fade_in == 0) add(first, "first frame");
      if (shot.xfade == 0 && shot.pad_head == 0 && shot.pad_tail == 0) add(last, "last frame");
    }
    fade_in = shot.xfade;
    cursor = std::max(cursor, end);
  }
  gap(cursor, timeline.duration);
  return probes;
}

// Runs ffmpeg and kills it once `limit` has passed, so that an export that hangs fails its
// test instead of holding up the suite. ffmpeg's error text when it fails.
std::optional<std::string> run_ffmpeg_within(const std::vector<std::string>& args,
                                             std::chrono::seconds limit) {
  ProcessRunner runner(testing::bin_dir());
  auto ffmpeg = runner.sidecar("ffmpeg");
  if (!ffmpeg) return ffmpeg.error();
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false, killed = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, limit, [&] { return done; })) {
      killed = true;
      runner.kill_all();
    }
  });
  auto out = runner.run(*ffmpeg, args);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
  if (killed) return "ffmpeg hung: still running after " + std::to_string(limit.count()) + " s";
  if (!out) return out.error();
  if (out->exit_code != 0) return "ffmpeg failed: " + out->stderr_bytes;
  return std::nullopt;
}

std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  ProcessRunner runner(testing::bin_dir());
  auto out = runner.run(program, args);
  if (!out || out->exit_code != 0) return "";
  return out->stdout_bytes;
}

// Every frame of the video, shrunk to 16x9 (each pixel one of the original's) as rgb24.
constexpr int kThumbW = 16, kThumbH = 9;
constexpr std::size_t kThumbBytes = kThumbW * kThumbH * 3;

std::string thumbnails(const std::string& path) {
  auto ffmpeg = ProcessRunner(testing::bin_dir()).sidecar("ffmpeg");
  if (!ffmpeg) return "";
  return run_tool(ffmpeg->string(), {"-v", "error", "-i", path, "-map", "0:v:0", "-vf",
                                     "format=rgb24,scale=" + std::to_string(kThumbW) + ":" +
                                         std::to_string(kThumbH) + ":flags=neighbor",
                                     "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:1"});
}

bool near(const unsigned char* pixel, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return std::abs(pixel[0] - r) <= 40 && std::abs(pixel[1] - g) <= 40 &&
         std::abs(pixel[2] - b) <= 40;
}

std::string rgb_text(const unsigned char* pixel) {
  return "(" + std::to_string(pixel[0]) + "," + std::to_string(pixel[1]) + "," +
         std::to_string(pixel[2]) + ")";
}

// Exports `timeline` through plan_export and the real ffmpeg; then the video must have
// exactly round(durationSec x fps) frames, the audio must last durationSec, both within
// half a frame of each other, and every probe must show its colour.
void export_and_check(const Timeline& timeline, std::chrono::seconds limit) {
  testing::TempDir temp;
  const std::string out = (temp / "out.mp4").string();
  const RenderManifest manifest = manifest_of(timeline, out);
  auto plan = testing::plan_with_real_ffmpeg(manifest, temp.path());
  ASSERT_TRUE(plan) << plan.error();
  auto error = testing::run_plan(
      *plan, [&](const std::vector<std::string>& args) { return run_ffmpeg_within(args, limit); });
  ASSERT_FALSE(error) << *error;

  const std::int64_t frames = output_frame(timeline.duration);
  EXPECT_EQ(testing::count_frames(out), frames);
  auto info = testing::probe(out);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->video());
  ASSERT_TRUE(info->audio());
  EXPECT_NEAR(info->video()->duration, info->audio()->duration, kHalfFrame);
  EXPECT_NEAR(info->audio()->duration, timeline.duration, kHalfFrame);

  const std::string pictures = thumbnails(out);
  const std::size_t decoded = pictures.size() / kThumbBytes;
  std::vector<std::string> wrong;
  const std::vector<Probe> probes = probes_of(timeline);
  for (const Probe& probe : probes) {
    const std::string at = "frame " + std::to_string(probe.frame) + " (" + probe.what + ")";
    if (probe.frame < 0 || std::size_t(probe.frame) >= decoded) {
      wrong.push_back(at + ": missing, the video has " + std::to_string(decoded) + " frames");
      continue;
    }
    const auto* frame = reinterpret_cast<const unsigned char*>(pictures.data()) +
                        std::size_t(probe.frame) * kThumbBytes;
    const unsigned char* centre = frame + (kThumbH / 2 * kThumbW + kThumbW / 2) * 3;
    if (!near(centre, probe.r, probe.g, probe.b)) {
      wrong.push_back(at + ": " + rgb_text(centre) + " where " + probe.name + " belongs");
    }
    if (probe.boxed && !near(frame, 0, 0, 0)) {
      wrong.push_back(at + ": corner " + rgb_text(frame) + " where the scaled clip leaves black");
    }
  }
  std::string listed;
  for (std::size_t k = 0; k < wrong.size() && k < 12; ++k) listed += "\n  " + wrong[k];
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << probes.size()
                             << " frames looked at are wrong:" << listed;
}

const std::string kHalfSize = R"(,"transform":{"scale":0.5,"x":0,"y":0,"rotation":0})";

const Timeline kPlacements[] = {
    {"ConcatWithGaps",
     3.6,
     {{.source = &ColourMedia::red, .at = 0, .dur = 1},
      {.source = &ColourMedia::blue, .at = 1.5, .dur = 1, .in = 0.5},
      {.source = &ColourMedia::green, .at = 2.5, .dur = 0.8}}},
    {"CrossFades",
     2.7,
     {{.source = &ColourMedia::red, .at = 0, .dur = 1.2, .xfade = 0.4},
      {.source = &ColourMedia::green, .at = 0.8, .dur = 1.2, .xfade = 0.3},
      {.source = &ColourMedia::blue, .at = 1.7, .dur = 1}}},
    // The first fade is held to the 0.5 s before it, so green starts where red does.
    {"CrossFadeLongerThanTheClipBefore",
     2.2,
     {{.source = &ColourMedia::red, .at = 0, .dur = 0.5, .xfade = 0.8},
      {.source = &ColourMedia::green, .at = 0, .dur = 1.5, .xfade = 0.3},
      {.source = &ColourMedia::blue, .at = 1.2, .dur = 1}}},
    {"Speeds",
     2.5,
     {{.source = &ColourMedia::red, .at = 0, .dur = 1, .more = R"(,"speed":2)"},
      {.source = &ColourMedia::green, .at = 1, .dur = 1, .more = R"(,"speed":0.5)"},
      {.source = &ColourMedia::blue, .at = 2, .dur = 0.5}}},
    {"FrozenClip",
     3,
     {{.source = &ColourMedia::red, .at = 0, .dur = 1},
      {.source = &ColourMedia::green, .at = 1, .dur = 1.2, .in = 0.5, .more = R"(,"frozen":true)"},
      {.source = &ColourMedia::blue, .at = 2.2, .dur = 0.8}}},
    {"Still",
     3,
     {{.source = &ColourMedia::red, .at = 0, .dur = 1},
      {.source = &ColourMedia::white_png, .at = 1, .dur = 1},
      {.source = &ColourMedia::blue, .at = 2, .dur = 1}}},
    {"ScaledDown",
     3,
     {{.source = &ColourMedia::red, .at = 0, .dur = 1},
      {.source = &ColourMedia::green, .at = 1, .dur = 1, .more = kHalfSize, .boxed = true},
      {.source = &ColourMedia::blue, .at = 2, .dur = 1}}},
    // Green's piece is 0.2 + 1 + 0.3 s long: blue starts 0.6 s before it ends.
    {"HeadAndTailPadsBetweenCrossFades",
     2.4,
     {{.source = &ColourMedia::red, .at = 0, .dur = 1, .xfade = 0.5},
      {.source = &ColourMedia::green,
       .at = 0.5,
       .dur = 1,
       .pad_head = 0.2,
       .pad_tail = 0.3,
       .xfade = 0.6},
      {.source = &ColourMedia::blue, .at = 1.4, .dur = 1}}},
    // Green is read from 10 s of a 4 s source: it yields no frame, yet keeps its own.
    {"InPointPastTheSourcesEnd",
     3,
     {{.source = &ColourMedia::red, .at = 0, .dur = 1},
      {.source = &ColourMedia::green, .at = 1, .dur = 1, .in = 10, .past_end = true},
      {.source = &ColourMedia::blue, .at = 2, .dur = 1}}},
    // Nothing here falls on a whole frame, of the output or of the 25 fps source.
    {"FractionalTimes",
     3.1,
     {{.source = &ColourMedia::orange_25fps, .at = 0.517, .dur = 0.741, .in = 0.371},
      {.source = &ColourMedia::red, .at = 1.258, .dur = 0.61, .in = 1.113},
      {.source = &ColourMedia::blue, .at = 2.043, .dur = 0.9, .in = 0.29}}},
};

// Shapes that once made ffmpeg wait for ever: they must finish, at the right length.
const Timeline kFormerHangs[] = {
    // The 0.5 s fade is held to the 0.3 s clip it leads into.
    {"CrossFadeIntoAShorterClip",
     1,
     {{.source = &ColourMedia::red, .at = 0, .dur = 1, .xfade = 0.5},
      {.source = &ColourMedia::green, .at = 0.7, .dur = 0.3}}},
    {"CrossFadeLongerThanTheOneClipBefore",
     2,
     {{.source = &ColourMedia::red, .at = 0, .dur = 1, .xfade = 1.5},
      {.source = &ColourMedia::green, .at = 0, .dur = 2}}},
    // Two speeds of the 44.1 kHz tone in one mix.
    {"MusicAtSpeedsOneAndAHalfAndThree",
     1,
     {{.source = &ColourMedia::red, .at = 0, .dur = 1}},
     {{.at = 0, .dur = 1, .gain = 0.8, .speed = 1.5},
      {.at = 0, .dur = 1, .gain = 0.5, .speed = 3}}},
};

class ExportedTimeline : public ::testing::TestWithParam<Timeline> {};

TEST_P(ExportedTimeline, EveryClipOnItsFramesAndBothStreamsEndTogether) {
  export_and_check(GetParam(), 60s);
}

INSTANTIATE_TEST_SUITE_P(FrameExactPlacement, ExportedTimeline, ::testing::ValuesIn(kPlacements),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(FrameExactFormerHang, ExportedTimeline, ::testing::ValuesIn(kFormerHangs),
                         [](const auto& info) { return std::string(info.param.name); });

// 100 cuts of uneven length from sources whose frames do not line up with the output's:
// any rounding that piles up from clip to clip shows as drift by the end.
TEST(FrameExactLongEdit, HundredUnevenClipsKeepTheirFrames) {
  const Source colours[] = {&ColourMedia::red,    &ColourMedia::green,   &ColourMedia::blue,
                            &ColourMedia::yellow, &ColourMedia::magenta, &ColourMedia::cyan};
  std::uint32_t seed = 20240611;
  auto random = [&seed] {  // in [0, 1), the same on every run
    seed = seed * 1664525u + 1013904223u;
    return double(seed >> 8) / double(1u << 24);
  };
  auto millis = [](double seconds) { return std::round(seconds * 1000) / 1000; };
  Timeline edit{"LongEdit", 0, {}};
  double at = 0;
  for (int i = 0; i < 100; ++i) {
    if (i == 60) at += 0.7;
    const double dur = millis(0.37 + 0.76 * random());
    const double in = millis((3.8 - dur) * random());
    // Every other clip from the 25 fps source; neighbours always differ in colour.
    edit.shots.push_back({.source = i % 2 ? colours[i / 2 % 6] : &ColourMedia::orange_25fps,
                          .at = at,
                          .dur = dur,
                          .in = in});
    at += dur;
  }
  edit.duration = at;
  export_and_check(edit, 600s);
}

}  // namespace
}  // namespace qv
