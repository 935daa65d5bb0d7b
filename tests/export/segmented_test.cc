// Long timelines rendered in segments: the same frames as one run, and one export to the
// user (progress, cancel, failures).
#include <gtest/gtest.h>

// ==== Running a segmented plan as one export ==============================================
// Plans made here by hand (a FIFO in the plan's temporary directory, real ffmpeg runs or a
// stand-in) and run with run_export_plan; then whole exports through export_render.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/manifest_json.h"
#include "export/export_job.h"
#include "export/media_checks.h"
#include "os/unique_fd.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace qv {
namespace {

class NoChecks : public MediaChecks {
 public:
  std::vector<bool> has_audio(const std::vector<std::string>& paths) override {
    return std::vector<bool>(paths.size(), false);
  }
  bool can_burn_subtitles() override { return false; }
};

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class SegmentedRun : public ::testing::Test {
 protected:
  void SetUp() override { make_plan(); }

  // An empty plan whose temporary directory holds the frame pipe.
  void make_plan() {
    plan_ = ExportPlan{};
    std::filesystem::create_directories(temp_ / "tmp");
    plan_.temp_dir = std::make_unique<ExportTempDir>(temp_ / "tmp");
    ASSERT_TRUE(plan_.temp_dir->ensure());
    plan_.pipe_path = plan_.temp_dir->path() / "frames.yuv";
    ASSERT_EQ(::mkfifo(plan_.pipe_path.c_str(), 0600), 0);
  }

  // Runs the plan on a thread of its own. An export still running after a minute has hung:
  // its children are killed so that the test fails instead of hanging.
  Result<ExportResult> run(ProcessRunner& runner, ExportServices& services) {
    auto result =
        std::async(std::launch::async, [&] { return run_export_plan(plan_, output(), services); });
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the export hung";
      runner.kill_all();
    }
    return result.get();
  }

  ExportServices services(ProcessRunner& runner, std::chrono::seconds stall = kFfmpegStallLimit) {
    return ExportServices{
        runner, checks_, FontDirs{}, jobs_, [this](const ExportProgress& p) { on_progress(p); },
        stall};
  }

  std::string output() const { return (temp_ / "out.mp4").string(); }

  // Checks that the export left nothing behind: output, temporary directory, registration.
  void expect_nothing_left() {
    EXPECT_FALSE(std::filesystem::exists(output()));
    EXPECT_EQ(testing::entry_count(temp_ / "tmp"), 0u);
    EXPECT_EQ(jobs_.children(kExportJobKey), std::nullopt);
  }

  // The pids of the export's running children, as the shared state knows them.
  std::vector<pid_t> running_pids() {
    std::vector<pid_t> pids;
    for (const auto& child : jobs_.children(kExportJobKey).value_or(std::vector<ChildHandle>())) {
      pids.push_back(child->pid());
    }
    return pids;
  }

  void on_progress(const ExportProgress& progress) {
    std::lock_guard lock(mutex_);
    progress_.push_back(progress);
    for (pid_t pid : running_pids()) seen_pids_.insert(pid);
  }

  testing::TempDir temp_;
  NoChecks checks_;
  Jobs jobs_;
  ExportPlan plan_;
  std::mutex mutex_;
  std::vector<ExportProgress> progress_;
  std::set<pid_t> seen_pids_;  // every child seen running while progress came in
};

// ---- With the real ffmpeg ----

class RealSegments : public SegmentedRun {
 protected:
  // A segment of `frames` frames of a lavfi source, written as raw frames into the pipe.
  std::vector<std::string> lavfi(const std::string& source, int frames) const {
    const char* more = source.find('=') == std::string::npos ? "=" : ":";
    return raw_segment({"-f", "lavfi", "-i", source + more + "size=160x90:rate=30"}, frames);
  }
  std::vector<std::string> raw_segment(std::vector<std::string> args, int frames) const {
    args.insert(args.begin(), "-hide_banner");
    const std::vector<std::string> output = {"-frames:v",
                                             std::to_string(frames),
                                             "-f",
                                             "rawvideo",
                                             "-pix_fmt",
                                             "yuv420p",
                                             "-progress",
                                             "pipe:1",
                                             "-nostats",
                                             "-y",
                                             plan_.pipe_path.string()};
    args.insert(args.end(), output.begin(), output.end());
    return args;
  }
  void set_final(double total_sec) {
    plan_.total_sec = total_sec;
    plan_.args = {"-hide_banner",
                  "-f",
                  "rawvideo",
                  "-pix_fmt",
                  "yuv420p",
                  "-s",
                  "160x90",
                  "-framerate",
                  "30",
                  "-i",
                  plan_.pipe_path.string(),
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-progress",
                  "pipe:1",
                  "-nostats",
                  "-y",
                  output()};
  }

  // Each frame of the output as its mean colour's strongest channel: 'r', 'g' or 'b'.
  std::string frame_colours() {
    auto out = runner_.run(testing::bin_dir() / "ffmpeg",
                           {"-v", "error", "-i", output(), "-vf", "scale=1:1", "-f", "rawvideo",
                            "-pix_fmt", "rgb24", "-"});
    if (!out || out->exit_code != 0) return "?";
    std::string colours;
    const std::string& rgb = out->stdout_bytes;
    for (std::size_t i = 0; i + 3 <= rgb.size(); i += 3) {
      auto c = [&](int k) { return static_cast<unsigned char>(rgb[i + k]); };
      colours += c(0) > c(1) && c(0) > c(2) ? 'r' : c(1) > c(2) ? 'g' : 'b';
    }
    return colours;
  }

  ProcessRunner runner_{testing::bin_dir()};
};

TEST_F(RealSegments, ThreeSegmentsMakeOneVideoOfAllTheirFramesInOrder) {
  plan_.segments = {lavfi("color=c=red", 20), lavfi("color=c=green", 35),
                    lavfi("color=c=blue", 15)};
  set_final(70.0 / 30);
  auto services = this->services(runner_);
  auto result = run(runner_, services);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->output_path, output());
  EXPECT_FALSE(result->canceled);
  EXPECT_EQ(frame_colours(), std::string(20, 'r') + std::string(35, 'g') + std::string(15, 'b'));
  ASSERT_FALSE(progress_.empty());
  EXPECT_NEAR(progress_.back().percent, 100, 5);  // the final run's time covers every segment
  EXPECT_EQ(testing::entry_count(temp_ / "tmp"), 0u);
  EXPECT_EQ(jobs_.children(kExportJobKey), std::nullopt);
}

TEST_F(RealSegments, CancelDuringTheSecondSegmentStopsEveryRun) {
  // The second segment reads its frames from a pipe of the test's: it runs once it has
  // opened it, and then waits for frames that never come.
  const auto feed = temp_ / "feed.yuv";
  ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0);
  plan_.segments = {lavfi("testsrc", 15),
                    raw_segment({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "160x90",
                                 "-framerate", "30", "-i", feed.string()},
                                30),
                    lavfi("testsrc", 15)};
  set_final(2);
  auto services = this->services(runner_);
  auto result = std::async(std::launch::async, [&] { return run(runner_, services); });

  UniqueFd writer;
  for (int i = 0; i < 3000 && writer.get() < 0; ++i) {
    // ENXIO as long as nobody reads the pipe.
    writer.reset(::open(feed.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (writer.get() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writer.get(), 0) << "the second segment never started";
  const std::string frame(160 * 90 * 3 / 2, '\x40');
  ASSERT_EQ(::write(writer.get(), frame.data(), frame.size()), ssize_t(frame.size()));
  std::vector<pid_t> pids = running_pids();
  // The segment is registered just after it has started.
  for (int i = 0; i < 1000 && pids.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pids = running_pids();
  }
  EXPECT_EQ(pids.size(), 2u);  // the final run and the second segment
  ASSERT_TRUE(cancel_export(jobs_));

  auto end = result.get();
  ASSERT_TRUE(end) << end.error();
  EXPECT_TRUE(end->canceled);
  EXPECT_EQ(end->output_path, "");
  expect_nothing_left();
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << "process " << pid << " is left";
}

TEST_F(RealSegments, AFailingSegmentEndsTheExportWithItsOwnError) {
  const std::string missing = (temp_ / "missing.mp4").string();
  plan_.segments = {lavfi("testsrc", 15), raw_segment({"-i", missing}, 30), lavfi("testsrc", 15)};
  set_final(2);
  auto services = this->services(runner_);
  auto result = run(runner_, services);
  ASSERT_FALSE(result);
  // The segment's own words; the final run, waiting for frames, is stopped rather than
  // left to stall.
  EXPECT_EQ(result.error(), "export failed: " + missing + ": No such file or directory");
  expect_nothing_left();
  EXPECT_FALSE(seen_pids_.empty());
  for (pid_t pid : seen_pids_) EXPECT_TRUE(gone(pid)) << "process " << pid << " is left";
}

// A manifest of three clips planned at most one input per run: three segment runs, and one
// video of every frame of each, in order.
TEST_F(RealSegments, ALongManifestExportsThroughItsSegments) {
  const auto& colours = testing::colour_media();
  const testing::ColourSource* clips[] = {&colours.red, &colours.green, &colours.blue};
  std::string video;
  for (int i = 0; i < 3; ++i) {
    video += (i > 0 ? "," : "") + std::string(R"({"sourcePath":")") + clips[i]->path +
             R"(","srcInSec":0.5,"durSec":1,"atSec":)" + std::to_string(i) + "}";
  }
  auto manifest = decode_manifest(
      R"({"version":1,"output":{"path":")" + output() +
      R"(","width":160,"height":90,"fps":30},"durationSec":3,"video":[)" + video + "]}");
  ASSERT_TRUE(manifest) << manifest.error();
  FfmpegMediaChecks checks(runner_, runner_.sidecar("ffmpeg"));
  FontDirs fonts;
  fonts.resource_dir = testing::bin_dir();

  std::filesystem::create_directories(temp_ / "planned");
  auto plan = plan_export(*manifest, checks, fonts, temp_ / "planned", 1);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->segments.size(), 3u);

  std::filesystem::create_directories(temp_ / "exports");
  setenv("TMPDIR", (temp_ / "exports").c_str(), 1);
  ExportServices services{runner_, checks, fonts, jobs_, nullptr};
  services.max_inputs = 1;
  auto result = std::async(std::launch::async, [&] { return export_render(*manifest, services); });
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the export hung";
    runner_.kill_all();
  }
  auto end = result.get();
  unsetenv("TMPDIR");
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->output_path, output());
  EXPECT_EQ(frame_colours(), std::string(30, 'r') + std::string(30, 'g') + std::string(30, 'b'));
  EXPECT_EQ(testing::entry_count(temp_ / "exports"), 0u);
}

// ---- With a stand-in ffmpeg, for the ends the real one does not reach on demand ----

// Behaves as its first argument says; logs it and its pid to "pids.log" beside itself.
const char* kFakeFfmpeg = R"SH(#!/bin/sh
dir=$(dirname "$0")
echo "$1 $$" >> "$dir/pids.log"
for last; do :; done
progress() {  # half a minute of steady progress
  i=0; while [ $i -lt 300 ]; do echo "out_time_us=$((i*100000))"; sleep 0.1; i=$((i+1)); done
}
case "$1" in
  seg-ok) echo "out_time_us=0"; exit 0 ;;
  seg-loud) i=0; while [ $i -lt 20 ]; do echo "segment error $i" >&2; i=$((i+1)); done; exit 3 ;;
  seg-silent) exit 1 ;;
  seg-stall) echo "out_time_us=100000"; echo "out_time_us=100000"; exec sleep 60 ;;
  seg-busy) : > "$dir/busy"; progress; exit 0 ;;
  final-wait) echo partial > "$last"; echo "final error" >&2; progress; exit 0 ;;
  final-fail) echo partial > "$last"; i=0
              while [ ! -e "$dir/busy" ]; do echo "out_time_us=$i"; sleep 0.05; i=$((i+1)); done
              echo "final error" >&2; exit 4 ;;
esac
exit 9
)SH";

class FakeSegments : public SegmentedRun {
 protected:
  void SetUp() override {
    SegmentedRun::SetUp();
    std::filesystem::create_directories(temp_ / "res");
    testing::write_file(temp_ / "res" / "ffmpeg", kFakeFfmpeg);
    std::filesystem::permissions(temp_ / "res" / "ffmpeg", std::filesystem::perms::owner_all);
  }

  // The runs that got as far as logging, by what they were asked to be.
  std::vector<std::pair<std::string, pid_t>> logged_runs() {
    std::vector<std::pair<std::string, pid_t>> runs;
    std::istringstream log(testing::read_file(temp_ / "res" / "pids.log"));
    std::string what;
    for (pid_t pid; log >> what >> pid;) runs.emplace_back(what, pid);
    return runs;
  }

  ProcessRunner runner_{temp_ / "res"};
};

TEST_F(FakeSegments, EachWayOfFailingHasItsTextAndLeavesNothing) {
  std::string loud;
  for (int i = 4; i < 20; ++i) {
    loud += (i > 4 ? "\n" : "") + std::string("segment error ") + std::to_string(i);
  }
  struct Case {
    std::vector<const char*> segments;
    const char* final;
    std::string error;
  };
  const Case cases[] = {
      // A segment's failure is told in its own words, not the final run's.
      {{"seg-ok", "seg-loud", "seg-ok"}, "final-wait", "export failed: " + loud},
      {{"seg-ok", "seg-silent", "seg-ok"},
       "final-wait",
       "export failed: ffmpeg exited with code 1"},
      // The final run keeps reporting progress: only the segment's own watch sees the hang.
      {{"seg-ok", "seg-stall", "seg-ok"},
       "final-wait",
       "export failed: ffmpeg made no progress for 1 s"},
      // The final run fails while a segment is busy: that segment is stopped.
      {{"seg-ok", "seg-busy", "seg-ok"}, "final-fail", "export failed: final error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::filesystem::remove(temp_ / "res" / "pids.log");
    std::filesystem::remove(temp_ / "res" / "busy");
    make_plan();  // the last export removed its temporary directory
    for (const char* segment : c.segments) {
      plan_.segments.push_back({segment, plan_.pipe_path.string()});
    }
    plan_.args = {c.final, output()};
    plan_.total_sec = 30;
    auto services = this->services(runner_, std::chrono::seconds(1));
    auto result = run(runner_, services);
    EXPECT_EQ(result ? "success: " + result->output_path : result.error(), c.error);
    expect_nothing_left();
    // Two segments ran and the third never started. The final run may have been stopped
    // before its script got to log itself.
    const auto runs = logged_runs();
    const auto segments = std::count_if(
        runs.begin(), runs.end(), [](const auto& run) { return run.first.starts_with("seg-"); });
    EXPECT_EQ(segments, 2);
    EXPECT_LE(runs.size(), 3u);
    for (const auto& [what, pid] : runs) {
      EXPECT_TRUE(gone(pid)) << what << " process " << pid << " is left";
    }
  }
}

}  // namespace
}  // namespace qv

// ==== End of the section on running segmented plans =======================================

// ---- same frames as one run ----
// One manifest planned twice: as one ffmpeg run, and cut into segments with a small K so
// that the cuts fall next to what they could break. The segmented plan runs through
// run_export_plan, as export_render runs it. Both outputs are decoded and compared frame
// by frame: x264 and the AAC encoder are deterministic, so the same frames and samples in
// give the same decoded frames out, timestamps included.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bridge/manifest_json.h"
#include "export/export_job.h"
#include "export/graph_text.h"
#include "export/media_checks.h"
#include "export/plan.h"
#include "ffmpeg/runner.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace qv::same_frames {
namespace {

using testing::colour_media;
using testing::media;

constexpr std::uint32_t kFps = 30;

std::string q(const std::string& text) { return "\"" + text + "\""; }

std::string clip(const std::string& path, double in, double dur, double at,
                 const std::string& extra = "") {
  return testing::clip_json(path, in, dur, at, extra);
}

std::string sound(const std::string& path, double in, double dur, double at, double gain,
                  const std::string& extra = "") {
  return testing::sound_json(path, in, dur, at, gain, extra);
}

std::string bed(double dur) { return sound(colour_media().tone, 0, dur, 0, 0.8); }

// Clips of the moving test pattern one after another, each cut from its own place in the
// source so that every frame differs; `fade` seconds of cross-fade into the next clip
// (0: a plain cut).
struct Shot {
  double dur;
  double fade = 0;
  const char* type = "fade";
};

std::string shots(const std::vector<Shot>& list) {
  std::string json;
  double at = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Shot& shot = list[i];
    const std::string fade = shot.fade > 0 ? R"(,"xfadeToNext":{"type":)" + q(shot.type) +
                                                 R"(,"durationSec":)" + shortest(shot.fade) + "}"
                                           : "";
    json += (i ? "," : "") + clip(media().long_clip, 0.5 + 1.3 * double(i), shot.dur, at, fade);
    at = std::round((at + shot.dur - shot.fade) * 1000) / 1000;
  }
  return json;
}

struct Edit {
  const char* name;
  double duration;
  std::function<std::string()> keys;  // "video":[...] and whatever else the manifest has
  std::size_t max_inputs;
  // The frames each segment run writes: where the cuts land.
  std::vector<std::int64_t> segment_frames;
};

void PrintTo(const Edit& edit, std::ostream* out) { *out << edit.name; }

const Edit kEdits[] = {
    {"CrossFadesJustBeforeAndJustAfterEachCut",
     3.4,
     [] {
       // Three pieces a segment. Each cut has a fade ending 3 frames before it and another
       // starting 3 frames after it. No slides: on their first frame ffmpeg 5.1's xfade
       // reads a row past the picture, which differs from one run to the next by itself.
       return R"("video":[)" +
              shots({{0.6},
                     {0.6, 0.2, "fade"},
                     {0.3},  // cut
                     {0.3, 0.2, "wipeleft"},
                     {0.6, 0.2, "dissolve"},
                     {0.3},  // cut
                     {0.3, 0.2, "fadeblack"},
                     {0.6},
                     {0.6}}) +
              R"(],"audio":[)" + bed(3.4) + "]";
     },
     3,
     {39, 24, 39}},
    {"FractionalCrossFadesAndLengths",
     2.3,
     [] {
       // Two pieces a segment; clip edges and fade lengths between frames.
       return R"("video":[)" +
              shots({{0.517, 0.183, "fade"},
                     {0.45},  // cut
                     {0.383, 0.25, "circleopen"},
                     {0.617},  // cut
                     {0.35, 0.117, "smoothleft"},
                     {0.533}}) +
              R"(],"audio":[)" + bed(2.3) + "]";
     },
     2,
     {25, 21, 23}},
    {"LayerPictureTextAndTwoSoundsAcrossCuts",
     3,
     [] {
       const std::string anim =
           R"({"scale":0.5,"x":-0.2,"y":0.2,"rotation":0,)"
           R"("anim":{"to":{"scale":1,"x":0.1,"y":0,"rotation":20},"easing":"ease-in-out","durSec":1.2}})";
       const std::string element =
           R"({"png":)" + q(media().element_png_base64) +
           R"(,"transform":{"scale":1,"x":0.2,"y":-0.2,"rotation":10,)"
           R"("anim":{"to":{"scale":2,"x":-0.2,"y":0,"rotation":-20},"easing":"ease-out","durSec":1}},)"
           R"("atSec":0.8,"durSec":1.5,"z":2,"baseFrac":0.3})";
       auto text = [](const char* words, double at, double dur, const char* extra) {
         return R"({"text":)" + q(words) + ",\"atSec\":" + shortest(at) +
                ",\"durSec\":" + shortest(dur) + R"(,"yFrac":0.7,"color":"#ffcc00","sizePct":12)" +
                extra + "}";
       };
       // Six half-second clips, two a segment: cuts at 1 s and 2 s, and everything laid
       // over the timeline spans at least one of them.
       return R"("video":[)" + shots({{0.5}, {0.5}, {0.5}, {0.5}, {0.5}, {0.5}}) + "]" +
              R"(,"videoLayers":[)" +
              clip(media().mute, 0.2, 1.6, 0.7, ",\"transform\":" + anim + R"(,"fadeInSec":0.2)") +
              "," +
              clip(media().still, 0, 0.9, 1.6,
                   R"(,"isImage":true,"transform":{"scale":0.4,"x":0.3,"y":0.2,"rotation":0})") +
              "]" + R"(,"overlayElements":[)" + element + "]" + R"(,"overlays":[)" +
              text("Across the cut", 0.9, 1.3, R"(,"entrance":"typewriter","entranceDurSec":0.4)") +
              "," + text("Second", 1.8, 0.6, R"(,"entrance":"pop","box":true)") + "]" +
              R"(,"captionAss":"[Script Info]\nScriptType: v4.00+\nPlayResX: 160\nPlayResY: 90\n\n)"
              R"([V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, Bold, Alignment\n)"
              R"(Style: Default,DejaVu Sans,12,&H00FFFFFF,0,2\n\n[Events]\n)"
              R"(Format: Layer, Start, End, Style, Text\n)"
              R"(Dialogue: 0,0:00:00.80,0:00:02.20,Default,Over both cuts\n")" +
              R"(,"audio":[)" + sound(colour_media().tone, 0, 3, 0, 0.6, R"(,"duck":0.4)") + "," +
              sound(media().clip, 0.3, 1.4, 0.7, 1, R"(,"fadeInSec":0.2,"fadeOutSec":0.3)") + "]";
     },
     2,
     {30, 30, 30}},
    {"FractionalTimesGapsStillAnd25FpsSource",
     3,
     [] {
       // Pieces: gap, A, B | gap, C, D | E, gap. Every edge falls between output frames.
       return R"("video":[)" + clip(media().long_clip, 1.37, 0.517, 0.05) + "," +
              clip(colour_media().orange_25fps.path, 0.333, 0.45, 0.567) + "," +
              clip(media().long_clip, 7.777, 0.6, 1.3, R"(,"speed":1.5)") + "," +
              clip(media().still, 0, 0.433, 1.9, R"(,"isImage":true)") + "," +
              clip(media().mute, 0.123, 0.5, 2.333) + R"(],"audio":[)" +
              sound(colour_media().tone, 0.21, 2.9, 0.05, 0.8) + "]";
     },
     3,
     {31, 39, 20}},
};

// How many frames each segment run writes.
std::vector<std::int64_t> segment_frames(const ExportPlan& plan) {
  std::vector<std::int64_t> frames;
  for (const auto& args : plan.segments) {
    auto at = std::find(args.begin(), args.end(), "-frames:v");
    frames.push_back(at != args.end() && at + 1 != args.end() ? std::stoll(*(at + 1)) : -1);
  }
  return frames;
}

// What ffmpeg prints on its standard output for `args`; "" when it fails.
std::string ffmpeg_output(const std::vector<std::string>& args) {
  ProcessRunner runner(testing::bin_dir());
  auto out = runner.run(testing::bin_dir() / "ffmpeg", args);
  return out && out->exit_code == 0 ? out->stdout_bytes : "";
}

// framemd5's lines for stream `map` of `path`, one a frame: stream, dts, pts, duration,
// size and checksum of the decoded frame.
std::vector<std::string> frame_lines(const std::string& path, const std::string& map) {
  const std::string text =
      ffmpeg_output({"-v", "error", "-i", path, "-map", map, "-f", "framemd5", "-"});
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text[start] != '#') lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void expect_same_lines(const std::vector<std::string>& one_run,
                       const std::vector<std::string>& segmented, const char* what) {
  EXPECT_EQ(segmented.size(), one_run.size()) << what;
  const std::size_t n = std::min(one_run.size(), segmented.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (one_run[i] != segmented[i]) {
      ADD_FAILURE() << what << " differ first at frame " << i << "\n  one run:   " << one_run[i]
                    << "\n  segmented: " << segmented[i];
      return;
    }
  }
}

class SegmentedAgainstOneRun : public ::testing::TestWithParam<Edit> {};

TEST_P(SegmentedAgainstOneRun, DecodesToTheSameFramesAndSound) {
  const Edit& edit = GetParam();
  testing::TempDir temp;
  ProcessRunner runner(testing::bin_dir());
  FfmpegMediaChecks checks(runner, runner.sidecar("ffmpeg"));
  FontDirs fonts;
  fonts.resource_dir = testing::bin_dir();
  const std::string whole = (temp / "one-run.mp4").string();
  const std::string cut = (temp / "segmented.mp4").string();
  auto manifest_to = [&](const std::string& out) {
    return decode_manifest(R"({"version":1,"output":{"path":)" + q(out) +
                           R"(,"width":160,"height":90,"fps":30},"durationSec":)" +
                           shortest(edit.duration) + "," + edit.keys() + "}");
  };

  auto one_manifest = manifest_to(whole);
  ASSERT_TRUE(one_manifest) << one_manifest.error();
  auto one = plan_export(*one_manifest, checks, fonts, temp.path(),
                         std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(one->segments.empty());
  auto failed = testing::run_ffmpeg(one->args);
  ASSERT_FALSE(failed) << *failed << "\nargs: " << join(one->args, " ");

  auto cut_manifest = manifest_to(cut);
  ASSERT_TRUE(cut_manifest) << cut_manifest.error();
  auto segmented = plan_export(*cut_manifest, checks, fonts, temp.path(), edit.max_inputs);
  ASSERT_TRUE(segmented) << segmented.error();
  ASSERT_EQ(segment_frames(*segmented), edit.segment_frames);
  std::string runs;
  for (const auto& args : segmented->segments) runs += "segment: " + join(args, " ") + "\n";
  runs += "final: " + join(segmented->args, " ");
  Jobs jobs;
  // A run waiting on the pipe for frames that never come shows no progress: the stall
  // watch ends it, so a hang fails the test.
  ExportServices services{runner,         checks, fonts, jobs, nullptr, std::chrono::seconds(20),
                          edit.max_inputs};
  auto result = run_export_plan(*segmented, cut, services);
  ASSERT_TRUE(result) << result.error() << "\n" << runs;
  ASSERT_EQ(result->output_path, cut);

  // Every frame at the same time, for as long, and the same picture: x264 turns the same
  // frames into the same stream. And the same sound, sample for sample.
  const std::vector<std::string> video = frame_lines(whole, "0:v");
  EXPECT_EQ(std::int64_t(video.size()), std::llround(edit.duration * kFps));
  expect_same_lines(video, frame_lines(cut, "0:v"), "video frames");
  expect_same_lines(frame_lines(whole, "0:a"), frame_lines(cut, "0:a"), "audio frames");
}

INSTANTIATE_TEST_SUITE_P(Edits, SegmentedAgainstOneRun, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::same_frames
