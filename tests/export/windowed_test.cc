// Edits rendered in time windows: the same frames as one run, and one export to the user
// (progress, cancel, failures, no stall while one window waits and the others move).
#include <gtest/gtest.h>

// ==== Running a windowed plan as one export ===============================================
// Plans made here by hand (windows writing their pieces into the plan's temporary
// directory, real ffmpeg runs or a stand-in) and run with run_export_plan; then whole
// exports through export_render.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/manifest_json.h"
#include "export/export_job.h"
#include "export/media_checks.h"
#include "os/unique_fd.h"
#include "support/fake_ffmpeg.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace qv {
namespace {

class NoChecks : public MediaChecks {
 public:
  std::vector<std::optional<MediaProbe>> probe(const std::vector<std::string>& paths,
                                               RunControl*) override {
    return std::vector<std::optional<MediaProbe>>(paths.size());
  }
  bool can_burn_subtitles() override { return false; }
};

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// How many live processes have `text` among their arguments. Processes end while they are
// looked at: one whose arguments cannot be read any more is not counted.
std::vector<pid_t> pids_naming(const std::string& text) {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(args.begin(), args.end(), '\0', ' ');
    if (args.find(text) != std::string::npos && ::getpid() != std::stoi(name)) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

int processes_naming(const std::string& text) { return static_cast<int>(pids_naming(text).size()); }

class WindowedRun : public ::testing::Test {
 protected:
  void SetUp() override { make_plan(); }

  // An empty plan with its temporary directory and its render file.
  void make_plan() {
    ready_.plan = ExportPlan{};
    ready_.render_file.reset();
    std::filesystem::create_directories(temp_ / "tmp");
    ready_.temp_dir = std::make_unique<ExportTempDir>(temp_ / "tmp");
    ASSERT_TRUE(ready_.temp_dir->ensure());
    auto render_file = RenderFile::create(output(), std::nullopt);
    ASSERT_TRUE(render_file) << render_file.error();
    ready_.render_file.emplace(std::move(*render_file));
  }

  // Where the plan's last run writes.
  std::string render() const { return ready_.render_file->path().string(); }

  std::filesystem::path piece(std::size_t k) const {
    return ready_.temp_dir->path() / ("piece-" + std::to_string(k) + ".mp4");
  }

  // Runs the plan on a thread of its own. An export still running after a minute has hung:
  // its children are killed so that the test fails instead of hanging.
  Result<ExportResult> run(ProcessRunner& runner, ExportServices& services) {
    auto result = std::async(std::launch::async, [&] { return run_export_plan(ready_, services); });
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the export hung";
      runner.kill_all();
    }
    return result.get();
  }

  // The services that run the plan made here, which runs `runs` windows at once.
  ExportServices services(ProcessRunner& runner, std::chrono::seconds stall = kFfmpegStallLimit,
                          std::size_t runs = 2) {
    ready_.plan.runs_at_once = runs;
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
  ReadyExport ready_;
  std::mutex mutex_;
  std::vector<ExportProgress> progress_;
  std::set<pid_t> seen_pids_;  // every child seen running while progress came in
};

// ---- With the real ffmpeg ----

class RealWindows : public WindowedRun {
 protected:
  // A window of `frames` frames of a lavfi source, encoded into piece `k`.
  std::vector<std::string> lavfi(const std::string& source, int frames, std::size_t k) const {
    const char* more = source.find('=') == std::string::npos ? "=" : ":";
    return window({"-f", "lavfi", "-i", source + more + "size=160x90:rate=30"}, frames, k);
  }
  std::vector<std::string> window(std::vector<std::string> args, int frames, std::size_t k) const {
    args.insert(args.begin(), "-hide_banner");
    const std::vector<std::string> output = {"-frames:v",      std::to_string(frames),
                                             "-c:v",           "libx264",
                                             "-preset",        "ultrafast",
                                             "-pix_fmt",       "yuv420p",
                                             "-progress",      "pipe:1",
                                             "-nostats",       "-y",
                                             piece(k).string()};
    args.insert(args.end(), output.begin(), output.end());
    return args;
  }
  // The join of the windows' pieces, of `frames` frames each.
  void set_join(const std::vector<int>& frames) {
    std::string list = "ffconcat version 1.0\n";
    int total = 0;
    ready_.plan.window_frames.assign(frames.begin(), frames.end());
    for (std::size_t k = 0; k < frames.size(); ++k) {
      list +=
          "file piece-" + std::to_string(k) + ".mp4\nduration " + fixed(frames[k] / 30.0, 6) + "\n";
      total += frames[k];
    }
    testing::write_file(ready_.temp_dir->path() / "pieces.txt", list);
    ready_.plan.total_sec = total / 30.0;
    ready_.plan.args = {"-hide_banner",
                        "-f",
                        "concat",
                        "-i",
                        (ready_.temp_dir->path() / "pieces.txt").string(),
                        "-c:v",
                        "copy",
                        "-progress",
                        "pipe:1",
                        "-nostats",
                        "-y",
                        render()};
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

  // A FIFO of the test's that a window reads raw frames from: the window runs once it
  // has opened it, and then waits for frames until the test writes them.
  std::filesystem::path feed(const char* name) {
    const auto path = temp_ / name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  std::vector<std::string> fed(const std::filesystem::path& fifo, int frames, std::size_t k) {
    return window({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "160x90", "-framerate", "30",
                   "-i", fifo.string()},
                  frames, k);
  }
  // Opens the FIFO for writing once a window has it open for reading.
  static UniqueFd writer_of(const std::filesystem::path& fifo) {
    UniqueFd writer;
    for (int i = 0; i < 3000 && writer.get() < 0; ++i) {
      // ENXIO as long as nobody reads the pipe.
      writer.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (writer.get() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return writer;
  }

  ProcessRunner runner_{testing::bin_dir()};
};

TEST_F(RealWindows, ThreeWindowsMakeOneVideoOfAllTheirFramesInOrder) {
  ready_.plan.windows = {lavfi("color=c=red", 20, 0), lavfi("color=c=green", 35, 1),
                         lavfi("color=c=blue", 15, 2)};
  set_join({20, 35, 15});
  auto services = this->services(runner_);
  auto result = run(runner_, services);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->output_path, output());
  EXPECT_FALSE(result->canceled);
  EXPECT_EQ(frame_colours(), std::string(20, 'r') + std::string(35, 'g') + std::string(15, 'b'));
  EXPECT_EQ(testing::count_frames(output()), 70);
  ASSERT_FALSE(progress_.empty());
  // The windows' times add up to the whole edit, and never go back.
  EXPECT_NEAR(progress_.back().percent, 100, 5);
  for (std::size_t i = 1; i < progress_.size(); ++i) {
    EXPECT_GE(progress_[i].percent, progress_[i - 1].percent);
  }
  EXPECT_EQ(testing::entry_count(temp_ / "tmp"), 0u);
  EXPECT_EQ(jobs_.children(kExportJobKey), std::nullopt);
}

TEST_F(RealWindows, CancelWhileTwoWindowsRunStopsEveryRun) {
  const auto first = feed("first.yuv"), second = feed("second.yuv");
  ready_.plan.windows = {fed(first, 30, 0), fed(second, 30, 1), lavfi("testsrc", 15, 2)};
  set_join({30, 30, 15});
  auto services = this->services(runner_);
  auto result = std::async(std::launch::async, [&] { return run(runner_, services); });

  // Both windows run at once: each has opened its pipe.
  UniqueFd one = writer_of(first), two = writer_of(second);
  ASSERT_GE(one.get(), 0) << "the first window never started";
  ASSERT_GE(two.get(), 0) << "the second window never started beside the first";
  std::vector<pid_t> pids = running_pids();
  for (int i = 0; i < 1000 && pids.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pids = running_pids();
  }
  EXPECT_EQ(pids.size(), 2u);
  ASSERT_TRUE(cancel_export(jobs_));

  auto end = result.get();
  ASSERT_TRUE(end) << end.error();
  EXPECT_TRUE(end->canceled);
  EXPECT_EQ(end->output_path, "");
  expect_nothing_left();
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << "process " << pid << " is left";
}

TEST_F(RealWindows, AFailingWindowEndsTheExportWithItsOwnError) {
  const std::string missing = (temp_ / "missing.mp4").string();
  const auto waiting = feed("waiting.yuv");
  // The first window waits for frames that never come; the second fails at once.
  ready_.plan.windows = {fed(waiting, 30, 0), window({"-i", missing}, 30, 1),
                         lavfi("testsrc", 15, 2)};
  set_join({30, 30, 15});
  auto services = this->services(runner_);
  auto end = run(runner_, services);
  ASSERT_FALSE(end);
  // The window's own words; the other running window is stopped rather than left to wait.
  EXPECT_EQ(end.error(), "export failed: " + missing + ": No such file or directory");
  expect_nothing_left();
  EXPECT_EQ(processes_naming(waiting.string()), 0);
}

// A window's ffmpeg killed by SIGKILL, as the out-of-memory killer does, ends the export
// with the signal named and its likely cause; the other window is stopped.
TEST_F(RealWindows, AWindowKilledBySigkillNamesTheSignalAndItsLikelyCause) {
  const auto waiting = feed("waiting.yuv");
  ready_.plan.windows = {fed(waiting, 30, 0), fed(feed("other.yuv"), 30, 1)};
  set_join({30, 30});
  auto services = this->services(runner_);
  auto result = std::async(std::launch::async, [&] { return run(runner_, services); });
  // Once it reads the FIFO the window's ffmpeg is running.
  const UniqueFd writer = writer_of(waiting);
  ASSERT_GE(writer.get(), 0);
  const std::vector<pid_t> window = pids_naming(waiting.string());
  ASSERT_EQ(window.size(), 1u);
  ASSERT_EQ(::kill(window[0], SIGKILL), 0);
  auto end = result.get();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(),
            "export failed: ffmpeg was killed by signal SIGKILL (9), most likely by the "
            "system's out-of-memory killer");
  expect_nothing_left();
}

// A window that takes longer than the stall limit to its first frame (here: its input
// comes late) is not hung while another window moves; the export succeeds.
TEST_F(RealWindows, AWindowSlowToItsFirstFrameWhileAnotherMovesIsNotStalled) {
  const auto late = feed("late.yuv");
  ready_.plan.windows = {
      fed(late, 3, 0), window({"-re", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=30"}, 120, 1)};
  set_join({3, 120});
  auto services = this->services(runner_, std::chrono::seconds(1));
  auto result = std::async(std::launch::async, [&] { return run(runner_, services); });
  UniqueFd writer = writer_of(late);
  ASSERT_GE(writer.get(), 0);
  // Three seconds of silence from the first window while the second reports its frames.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string frames(3 * 160 * 90 * 3 / 2, '\x40');
  ASSERT_EQ(::write(writer.get(), frames.data(), frames.size()), ssize_t(frames.size()));
  writer.reset();
  auto end = result.get();
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(testing::count_frames(output()), 123);
  EXPECT_EQ(testing::entry_count(temp_ / "tmp"), 0u);
}

// A manifest of three clips planned at most one input per window: three windows, and one
// video of every frame of each, in order.
TEST_F(RealWindows, ALongManifestExportsThroughItsWindows) {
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
  auto plan =
      plan_export(*manifest, checks, fonts, temp_ / "planned", WindowPolicy{.max_inputs = 1});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->plan.window_frames, (std::vector<std::int64_t>{30, 30, 30}));

  std::filesystem::create_directories(temp_ / "exports");
  setenv("TMPDIR", (temp_ / "exports").c_str(), 1);
  ExportServices services{runner_, checks, fonts, jobs_, nullptr};
  services.windows = {.max_inputs = 1, .runs = 2};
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

// Behaves as its first argument says.
const testing::FakeFfmpeg kFakeFfmpeg{
    .subject = "$1",
    .behaviours = {
        {"win-ok", R"(echo "out_time_us=0"; exit 0)"},
        {"win-loud",
         R"(i=0; while [ $i -lt 20 ]; do echo "window error $i" >&2; i=$((i+1)); done; exit 3)"},
        {"win-silent", "exit 1"},
        {"win-stall", R"(echo "out_time_us=100000"; echo "out_time_us=100000"; exec sleep 60)"},
        {"join-fail", R"(echo partial > "$last"; echo "join error" >&2; exit 4)"},
        {"join-stall", R"(echo partial > "$last"; echo "out_time_us=100000"; exec sleep 60)"},
    }};

class FakeWindows : public WindowedRun {
 protected:
  void SetUp() override {
    WindowedRun::SetUp();
    std::filesystem::create_directories(temp_ / "res");
    testing::write_fake_ffmpeg(temp_ / "res" / "ffmpeg", kFakeFfmpeg);
  }

  // The runs that got as far as logging.
  std::vector<testing::LoggedRun> logged_runs() {
    return testing::logged_runs(temp_ / "res" / "ffmpeg");
  }

  ProcessRunner runner_{temp_ / "res"};
};

TEST_F(FakeWindows, EachWayOfFailingHasItsTextAndLeavesNothing) {
  std::string loud;
  for (int i = 4; i < 20; ++i) {
    loud += (i > 4 ? "\n" : "") + std::string("window error ") + std::to_string(i);
  }
  struct Case {
    std::vector<const char*> windows;
    const char* join;
    std::string error;
    long started;  // how many runs get to start, one at a time
  };
  const Case cases[] = {
      // A window's failure is told in its own words, and the windows after it never start.
      {{"win-ok", "win-loud", "win-ok"}, "join-fail", "export failed: " + loud, 2},
      {{"win-ok", "win-silent", "win-ok"},
       "join-fail",
       "export failed: ffmpeg exited with code 1",
       2},
      // Alone, a window standing still is hung.
      {{"win-ok", "win-stall", "win-ok"},
       "join-fail",
       "export failed: ffmpeg made no progress for 1 s",
       2},
      // The windows all finish; the join fails, or hangs.
      {{"win-ok", "win-ok"}, "join-fail", "export failed: join error", 3},
      {{"win-ok", "win-ok"}, "join-stall", "export failed: ffmpeg made no progress for 1 s", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::filesystem::remove(temp_ / "res" / "runs.log");
    make_plan();  // the last export removed its temporary directory
    for (const char* window : c.windows) ready_.plan.windows.push_back({window, "piece.mp4"});
    ready_.plan.args = {c.join, render()};
    ready_.plan.total_sec = 30;
    auto services = this->services(runner_, std::chrono::seconds(1), 1);
    auto result = run(runner_, services);
    EXPECT_EQ(result ? "success: " + result->output_path : result.error(), c.error);
    expect_nothing_left();
    const auto runs = logged_runs();
    EXPECT_EQ(static_cast<long>(runs.size()), c.started);
    for (const auto& run : runs) {
      EXPECT_TRUE(gone(run.pid)) << run.first() << " process " << run.pid << " is left";
    }
  }
}

}  // namespace
}  // namespace qv

// ==== End of the section on running windowed plans ========================================

// ---- same frames as one run ----
// One manifest planned twice: as one window, and cut into windows a few frames long, so
// that the cuts fall inside everything that could break. Every window's frames, before
// encoding, must be the one run's frames, checksum for checksum. The windowed plan then
// runs through run_export_plan, as export_render runs it: its output has every frame,
// ends its sound with its picture, and its sound is the one run's, sample for sample.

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
  std::int64_t window;                // how many frames a window is asked to be
  // The frames each window renders, where the cuts land; none to leave it unchecked.
  std::vector<std::int64_t> window_frames;
};

void PrintTo(const Edit& edit, std::ostream* out) { *out << edit.name; }

const Edit kEdits[] = {
    {"EveryClipKindAndEffectAcrossCuts",
     4,
     [] {
       const std::string animated =
           R"(,"transform":{"scale":0.6,"x":0.1,"y":-0.1,"rotation":0,)"
           R"("anim":{"to":{"scale":1.2,"x":-0.1,"y":0.1,"rotation":30},"easing":"ease-in","durSec":0.5}})";
       const std::string shaking =
           R"(,"transform":{"scale":1,"x":0,"y":0,"rotation":5,"shake":{"amp":0.05,"freq":3}})";
       const std::string looked =
           R"(,"colorLook":"warm","effects":{"vignette":0.5,"glow":0.4},"fadeInSec":0.2,)"
           R"("fadeOutSec":0.2,"censors":[{"kind":"mosaic","x":0.1,"y":0.1,"w":0.4,"h":0.4,)"
           R"("strength":0.5,"atSec":0.1,"durSec":0.3}])";
       // Far into a source with keyframes 8 s apart, at speeds, frozen, still, moved about.
       return R"("video":[)" + clip(media().long_clip, 9.35, 0.5, 0, R"(,"speed":1.5)") + "," +
              clip(media().long_clip, 12.2, 0.5, 0.5, R"(,"frozen":true)") + "," +
              clip(media().still, 0, 0.5, 1, R"(,"isImage":true)" + animated) + "," +
              clip(colour_media().orange_25fps.path, 0.31, 0.5, 1.5, looked) + "," +
              clip(media().long_clip, 3.3, 0.5, 2, shaking) + "," +
              clip(media().long_clip, 14.1, 0.6, 2.5, R"(,"speed":0.7)" + animated) + "," +
              clip(media().mute, 0.2, 0.9, 3.1) + "]" + R"(,"videoLayers":[)" +
              clip(media().long_clip, 5.5, 2.5, 0.6, R"(,"speed":1.25,"frozen":false)" + looked) +
              "]" + R"(,"audio":[)" + bed(4) + "]";
     },
     5,
     {}},
    {"CrossFadesJustBeforeAndJustAfterEachCut",
     3.4,
     [] {
       // Each cut has a fade ending 3 frames before it and another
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
     7,
     {}},
    {"FractionalCrossFadesAndLengths",
     2.3,
     [] {
       // Clip edges and fade lengths between frames.
       return R"("video":[)" +
              shots({{0.517, 0.183, "fade"},
                     {0.45},  // cut
                     {0.383, 0.25, "circleopen"},
                     {0.617},  // cut
                     {0.35, 0.117, "smoothleft"},
                     {0.533}}) +
              R"(],"audio":[)" + bed(2.3) + "]";
     },
     7,
     {}},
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
       // Six half-second clips; everything laid over the timeline spans several cuts.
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
     7,
     {}},
    {"FractionalTimesGapsStillAnd25FpsSource",
     3,
     [] {
       // Gaps, a still and a 25 fps source; every edge falls between output frames.
       return R"("video":[)" + clip(media().long_clip, 1.37, 0.517, 0.05) + "," +
              clip(colour_media().orange_25fps.path, 0.333, 0.45, 0.567) + "," +
              clip(media().long_clip, 7.777, 0.6, 1.3, R"(,"speed":1.5)") + "," +
              clip(media().still, 0, 0.433, 1.9, R"(,"isImage":true)") + "," +
              clip(media().mute, 0.123, 0.5, 2.333) + R"(],"audio":[)" +
              sound(colour_media().tone, 0.21, 2.9, 0.05, 0.8) + "]";
     },
     7,
     {}},
};

// What ffmpeg prints on its standard output for `args`; "" when it fails.
std::string ffmpeg_output(const std::vector<std::string>& args) {
  ProcessRunner runner(testing::bin_dir());
  auto out = runner.run(testing::bin_dir() / "ffmpeg", args);
  return out && out->exit_code == 0 ? out->stdout_bytes : "";
}

std::vector<std::string> lines_of(const std::string& text) {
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

// framemd5's lines for stream `map` of `path`, one a frame: stream, dts, pts, duration,
// size and checksum of the decoded frame.
std::vector<std::string> frame_lines(const std::string& path, const std::string& map) {
  return lines_of(ffmpeg_output({"-v", "error", "-i", path, "-map", map, "-f", "framemd5", "-"}));
}

// The checksums of the frames each window renders, before they are encoded: its run with
// the encoder's part replaced by framemd5. A window whose run fails adds "failed".
std::vector<std::string> rendered_frames(const ExportPlan& plan) {
  std::vector<std::string> sums;
  for (const auto& window : plan.windows) {
    auto end = std::find(window.begin(), window.end(), "-an");
    std::vector<std::string> args(window.begin(), end + (end == window.end() ? 0 : 1));
    args.insert(args.end(), {"-f", "framemd5", "-"});
    const std::string text = ffmpeg_output(args);
    if (text.empty()) sums.push_back("failed: " + join(args, " "));
    for (const std::string& line : lines_of(text)) sums.push_back(line.substr(line.rfind(',') + 1));
  }
  return sums;
}

void expect_same_lines(const std::vector<std::string>& one_run,
                       const std::vector<std::string>& windowed, const char* what) {
  EXPECT_EQ(windowed.size(), one_run.size()) << what;
  const std::size_t n = std::min(one_run.size(), windowed.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (one_run[i] != windowed[i]) {
      ADD_FAILURE() << what << " differ first at frame " << i << "\n  one run:  " << one_run[i]
                    << "\n  windowed: " << windowed[i];
      return;
    }
  }
}

class WindowedAgainstOneRun : public ::testing::TestWithParam<Edit> {};

TEST_P(WindowedAgainstOneRun, RendersTheSameFramesAndSound) {
  const Edit& edit = GetParam();
  testing::TempDir temp;
  ProcessRunner runner(testing::bin_dir());
  FfmpegMediaChecks checks(runner, runner.sidecar("ffmpeg"));
  FontDirs fonts;
  fonts.resource_dir = testing::bin_dir();
  const std::string whole = (temp / "one-run.mp4").string();
  const std::string cut = (temp / "windowed.mp4").string();
  auto manifest_to = [&](const std::string& out) {
    return decode_manifest(R"({"version":1,"output":{"path":)" + q(out) +
                           R"(,"width":160,"height":90,"fps":30},"durationSec":)" +
                           shortest(edit.duration) + "," + edit.keys() + "}");
  };

  auto one_manifest = manifest_to(whole);
  ASSERT_TRUE(one_manifest) << one_manifest.error();
  auto one = plan_export(*one_manifest, checks, fonts, temp.path(),
                         WindowPolicy{.max_inputs = SIZE_MAX, .frames = 1000000});
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->plan.windows.size(), 1u);

  auto cut_manifest = manifest_to(cut);
  ASSERT_TRUE(cut_manifest) << cut_manifest.error();
  auto windowed = plan_export(*cut_manifest, checks, fonts, temp.path(),
                              WindowPolicy{.runs = 2, .frames = edit.window});
  ASSERT_TRUE(windowed) << windowed.error();
  if (!edit.window_frames.empty()) {
    EXPECT_EQ(windowed->plan.window_frames, edit.window_frames);
  }
  EXPECT_GE(windowed->plan.windows.size(), 3u);

  // Before encoding: every frame the same, in the same place.
  const std::vector<std::string> frames = rendered_frames(one->plan);
  EXPECT_EQ(std::int64_t(frames.size()), std::llround(edit.duration * kFps));
  expect_same_lines(frames, rendered_frames(windowed->plan), "rendered frames");
  if (getenv("QV_DEBUG_WINDOWS")) {
    std::fprintf(stderr, "ONE %s\n", join(one->plan.windows[0], " ").c_str());
    for (const auto& w : windowed->plan.windows)
      std::fprintf(stderr, "WIN %s\n", join(w, " ").c_str());
  }

  // The export as the app runs it: every frame, and the one run's sound.
  auto failed = testing::run_plan(*one);
  ASSERT_FALSE(failed) << *failed;
  Jobs jobs;
  ExportServices services{runner,
                          checks,
                          fonts,
                          jobs,
                          nullptr,
                          std::chrono::seconds(20),
                          WindowPolicy{.runs = 2, .frames = edit.window}};
  auto result = run_export_plan(*windowed, services);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->output_path, cut);
  EXPECT_EQ(testing::count_frames(cut), std::llround(edit.duration * kFps));
  auto info = testing::probe(cut);
  ASSERT_TRUE(info && info->video() && info->audio());
  EXPECT_NEAR(info->video()->duration, info->audio()->duration, 0.5 / kFps);
  expect_same_lines(frame_lines(whole, "0:a"), frame_lines(cut, "0:a"), "audio frames");
}

INSTANTIATE_TEST_SUITE_P(Edits, WindowedAgainstOneRun, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

// Clips close behind each other in one source share its input, fitted into the frame once
// before the split. Each clip given a path of its own (a link to the same file) reads its
// own input instead: the frames must not change. The output's shape differs from the
// source's, so that the fit scales and pads; censors fit again after them.
TEST(SharedInput, RendersWhatEachClipReadFromItsOwnInputRenders) {
  testing::TempDir temp;
  ProcessRunner runner(testing::bin_dir());
  FfmpegMediaChecks checks(runner, runner.sidecar("ffmpeg"));
  FontDirs fonts;
  fonts.resource_dir = testing::bin_dir();
  const std::string censored =
      R"(,"censors":[{"kind":"blur","x":0.2,"y":0.2,"w":0.5,"h":0.5,"strength":0.5,"atSec":0.1,)"
      R"("durSec":0.2}])";
  const std::string moved = R"(,"transform":{"scale":0.7,"x":0.1,"y":0,"rotation":10})";
  std::ptrdiff_t inputs = 0;
  auto frames_of = [&](const std::function<std::string(int)>& source) {
    const std::string json = R"({"version":1,"output":{"path":)" + q((temp / "out.mp4").string()) +
                             R"(,"width":144,"height":96,"fps":30},"durationSec":1.6,"video":[)" +
                             clip(source(0), 2.01, 0.4, 0) + "," +
                             clip(source(1), 2.6, 0.4, 0.4, censored) + "," +
                             clip(source(2), 3.2, 0.4, 0.8, moved) + "," +
                             clip(source(3), 3.9, 0.4, 1.2, R"(,"speed":1.5)") + "]}";
    auto manifest = decode_manifest(json);
    if (!manifest) return std::vector<std::string>{manifest.error()};
    auto plan =
        plan_export(*manifest, checks, fonts, temp.path(), WindowPolicy{.max_inputs = SIZE_MAX});
    if (!plan) return std::vector<std::string>{plan.error()};
    EXPECT_EQ(plan->plan.windows.size(), 1u);
    const auto& args = plan->plan.windows[0];
    inputs = std::count(args.begin(), args.end(), "-i");
    return rendered_frames(plan->plan);
  };
  std::vector<std::string> links;
  for (int k = 0; k < 4; ++k) {
    links.push_back((temp / ("link-" + std::to_string(k) + ".mp4")).string());
    std::filesystem::create_symlink(media().long_clip, links.back());
  }
  const std::vector<std::string> shared = frames_of([](int) { return media().long_clip; });
  EXPECT_EQ(inputs, 1);
  const std::vector<std::string> own = frames_of([&](int k) { return links[k]; });
  EXPECT_EQ(inputs, 4);
  EXPECT_EQ(std::ssize(shared), 48);
  expect_same_lines(own, shared, "rendered frames");
}

}  // namespace
}  // namespace qv::same_frames
