// Sound kept in sync with its picture in real exports, for sources whose streams do not
// start together: video starting after its audio, audio starting after its video, and a
// VP9+Opus WebM. Each source has a marker, a white flash frame and a short beep at the same
// time of the file; the export must show the flash and sound the beep together, where the
// clip puts them, whether the clip opens the edit or comes later. Also: a single clip whose
// own sound is muted is not heard.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "export/graph_text.h"
#include "export/prepare.h"
#include "ffmpeg/runner.h"
#include "support/manifest_builder.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace qv {
namespace {

constexpr std::uint32_t kFps = 30;
constexpr double kHalfFrame = 0.5 / kFps;
constexpr int kRate = 48000;
// Where the marker is on the file's clock (counted from the file's start).
constexpr double kMarkSec = 2.0;

std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  ProcessRunner runner(testing::bin_dir());
  auto out = runner.run(program, args);
  if (!out || out->exit_code != 0) return "";
  return out->stdout_bytes;
}

std::string ffmpeg_output(const std::vector<std::string>& args) {
  auto ffmpeg = ProcessRunner(testing::bin_dir()).sidecar("ffmpeg");
  return ffmpeg ? run_tool(ffmpeg->string(), args) : "";
}

void make(std::vector<std::string> args) {
  args.insert(args.begin(), {"-y", "-loglevel", "error"});
  auto error = testing::run_ffmpeg(args);
  ASSERT_FALSE(error) << *error;
}

// 4 s of grey with one white frame at `flash_sec` of its own.
std::vector<std::string> picture(double flash_sec) {
  return {"-f", "lavfi", "-i",
          "color=c=gray:s=160x90:r=30:d=4,geq=lum='if(eq(N\\," +
              std::to_string(std::lround(flash_sec * kFps)) + ")\\,235\\,40)':cb=128:cr=128"};
}

// 4 s of silence with a 0.1 s beep at `beep_sec` of its own.
std::vector<std::string> sound(double beep_sec) {
  return {"-f", "lavfi", "-i",
          "aevalsrc='if(between(t\\," + shortest(beep_sec) + "\\," + shortest(beep_sec + 0.1) +
              ")\\,0.5*sin(2*PI*1000*t)\\,0)':s=48000:d=4"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30"};

// A source whose stream `late` ("video" or "audio") starts 0.5 s after the other: the two
// encoded apart, then muxed with the late one's input offset.
void make_apart(const testing::TempDir& temp, const std::string& out, bool video_late) {
  const std::string video = (temp / "v.mp4").string(), audio = (temp / "a.m4a").string();
  make(picture(video_late ? kMarkSec - 0.5 : kMarkSec) + kH264 + std::vector<std::string>{video});
  make(sound(video_late ? kMarkSec : kMarkSec - 0.5) +
       std::vector<std::string>{"-c:a", "aac", audio});
  std::vector<std::string> v = {"-i", video}, a = {"-i", audio}, offset = {"-itsoffset", "0.5"};
  make((video_late ? offset + v + a : v + offset + a) +
       std::vector<std::string>{"-map", "0:v", "-map", "1:a", "-c", "copy", out});
}

void make_webm(const std::string& out) {
  make(picture(kMarkSec) + sound(kMarkSec) +
       std::vector<std::string>{"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
                                "-g", "30", "-c:a", "libopus", "-t", "4", out});
}

// Each stream's start_time, as ffprobe lists them.
std::vector<double> stream_starts(const std::string& path) {
  std::istringstream lines(
      run_tool("/usr/bin/ffprobe",
               {"-v", "error", "-show_entries", "stream=start_time", "-of", "csv=p=0", path}));
  std::vector<double> starts;
  for (std::string line; std::getline(lines, line);) starts.push_back(std::stod(line));
  return starts;
}

// The times of the output frames whose picture is mostly white.
std::vector<double> flashes(const std::string& path) {
  const std::string frames =
      ffmpeg_output({"-v", "error", "-i", path, "-map", "0:v:0", "-vf", "scale=16:9,format=gray",
                     "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:1"});
  std::vector<double> times;
  for (std::size_t f = 0; (f + 1) * 144 <= frames.size(); ++f) {
    long sum = 0;
    for (std::size_t i = 0; i < 144; ++i) sum += static_cast<unsigned char>(frames[f * 144 + i]);
    if (sum / 144 > 150) times.push_back(double(f) / kFps);
  }
  return times;
}

// The output's sound as mono 48 kHz samples; empty when it has none.
std::vector<float> samples(const std::string& path) {
  const std::string pcm = ffmpeg_output({"-v", "error", "-i", path, "-map", "0:a:0?", "-ac", "1",
                                         "-ar", std::to_string(kRate), "-f", "f32le", "pipe:1"});
  std::vector<float> out(pcm.size() / sizeof(float));
  // An empty vector's data() may be null, which memcpy may not be handed.
  if (!out.empty()) std::memcpy(out.data(), pcm.data(), out.size() * sizeof(float));
  return out;
}

// Where each beep starts: a loud sample after at least 0.2 s without one.
std::vector<double> beeps(const std::vector<float>& pcm) {
  std::vector<double> times;
  std::optional<std::size_t> last_loud;
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    if (std::fabs(pcm[i]) < 0.1f) continue;
    if (!last_loud || i - *last_loud > kRate / 5) times.push_back(double(i) / kRate);
    last_loud = i;
  }
  return times;
}

std::string listed(const std::vector<double>& times) {
  std::string text;
  for (double t : times) text += " " + fixed(t, 4);
  return text.empty() ? " none" : text;
}

struct Form {
  const char* name;
  void (*make)(const testing::TempDir&, const std::string&);
  bool starts_apart;  // by half a second, as ffprobe lists the streams
};

const Form kForms[] = {
    {"VideoStartsHalfASecondAfterItsSound",
     [](const testing::TempDir& t, const std::string& out) { make_apart(t, out, true); }, true},
    {"SoundStartsHalfASecondAfterItsVideo",
     [](const testing::TempDir& t, const std::string& out) { make_apart(t, out, false); }, true},
    {"Vp9OpusWebm", [](const testing::TempDir&, const std::string& out) { make_webm(out); }, false},
};

// One clip of the source, and its sound as the page sends it: an audio source of the same
// file, in point and place.
struct Use {
  double in, dur, at;
};

// The source opens the edit, then comes again later cut from a point past both streams'
// starts, so that its reading seeks.
const Use kUses[] = {{0, 2.5, 0}, {1.6, 1.0, 2.5}};
constexpr double kEditSec = 3.5;

TEST(AudioSync, MarkerFlashAndBeepLandTogetherForSourcesWhoseStreamsStartApart) {
  double worst = 0;
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    testing::TempDir temp;
    const std::string source =
        (temp / (std::string(form.name) + (form.starts_apart ? ".mp4" : ".webm"))).string();
    form.make(temp, source);
    if (form.starts_apart) {
      const std::vector<double> starts = stream_starts(source);
      ASSERT_EQ(starts.size(), 2u);
      ASSERT_GT(std::fabs(starts[0] - starts[1]), 0.4);
    }

    testing::ManifestBuilder m;
    const std::string out = (temp / "out.mp4").string();
    m.output(out).size(160, 90, kFps).duration(kEditSec);
    for (const Use& use : kUses) {
      m.clip(source, use.in, use.dur, use.at);
      m.sound(source, use.in, use.dur, use.at, 1);
    }
    auto plan = testing::plan_with_real_ffmpeg(m.manifest(), temp.path());
    ASSERT_TRUE(plan) << plan.error();
    auto error = testing::run_plan(*plan);
    ASSERT_FALSE(error) << *error;

    const std::vector<double> seen = flashes(out), heard = beeps(samples(out));
    ASSERT_EQ(seen.size(), std::size(kUses)) << "flashes at" << listed(seen);
    ASSERT_EQ(heard.size(), std::size(kUses)) << "beeps at" << listed(heard);
    for (std::size_t k = 0; k < std::size(kUses); ++k) {
      const double place = kUses[k].at + kMarkSec - kUses[k].in;
      EXPECT_NEAR(seen[k], place, kHalfFrame) << "flash of use " << k;
      EXPECT_NEAR(heard[k], place, kHalfFrame) << "beep of use " << k;
      EXPECT_NEAR(heard[k], seen[k], kHalfFrame) << "beep against flash of use " << k;
      // The sound is placed by its samples, not on the picture's frames: to the millisecond
      // (the MP4 forms hold their beep exactly at its time).
      if (form.starts_apart) {
        EXPECT_NEAR(heard[k], place, 0.002) << "beep of use " << k;
      }
      worst = std::max(worst, std::fabs(heard[k] - seen[k]));
    }
  }
  // The figure the sync benchmark reports, for a run of this test alone.
  std::printf("worst sound-to-picture offset: %.1f ms (half a frame: %.1f ms)\n", worst * 1000,
              kHalfFrame * 1000);
}

// The clip alone covers the edit, its own sound listed at gain 0: nothing is heard.
TEST(AudioSync, SingleClipWithItsSoundMutedIsSilent) {
  testing::TempDir temp;
  const std::string out = (temp / "out.mp4").string();
  const std::string clip = testing::media().clip;  // with a 440 Hz tone
  testing::ManifestBuilder m;
  m.output(out).size(160, 90, kFps).duration(2).clip(clip, 0, 2, 0).sound(clip, 0, 2, 0, 0);
  auto plan = testing::plan_with_real_ffmpeg(m.manifest(), temp.path());
  ASSERT_TRUE(plan) << plan.error();
  auto error = testing::run_plan(*plan);
  ASSERT_FALSE(error) << *error;
  float loudest = 0;
  for (float s : samples(out)) loudest = std::max(loudest, std::fabs(s));
  EXPECT_LT(loudest, 0.001f);
  EXPECT_EQ(testing::count_frames(out), 2 * kFps);
}

}  // namespace
}  // namespace qv
