// Whatever container a source comes in, every run of an export shows the very frames the one
// run of the whole edit shows: MPEG-TS as cameras and ffmpeg write it (its first timestamp
// well after 0, key frames seconds apart, no index to seek by) as much as MP4. Each source
// frame carries its own number as a grey level, so a frame off by one is seen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "bridge/manifest_json.h"
#include "export/manifest.h"
#include "export/prepare.h"
#include "ffmpeg/runner.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace qv {
namespace {

constexpr int kWidth = 64, kHeight = 36;

// A 30 s source at 30 fps whose frame n is grey 16 + n mod 220, a key frame every `gop`
// frames, B-frames between.
std::string grey_counter(const testing::TempDir& dir, const std::string& name, int gop) {
  const std::string path = (dir / name).string();
  auto error = testing::run_ffmpeg({"-y",
                                    "-loglevel",
                                    "error",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "color=black:s=" + std::to_string(kWidth) + "x" +
                                        std::to_string(kHeight) +
                                        ":r=30:d=30,geq=lum='16+mod(N\\,220)':cb=128:cr=128",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=d=30",
                                    "-c:v",
                                    "libx264",
                                    "-preset",
                                    "ultrafast",
                                    "-g",
                                    std::to_string(gop),
                                    "-bf",
                                    "2",
                                    "-c:a",
                                    "mp2",
                                    path});
  EXPECT_FALSE(error) << *error;
  return path;
}

// The grey level in the middle of every frame of `path`.
std::vector<int> greys(const std::string& path) {
  ProcessRunner runner(testing::bin_dir());
  auto run = runner.run(testing::bin_dir() / "ffmpeg",
                        {"-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  std::vector<int> levels;
  if (!run || run->exit_code != 0) return levels;
  const std::size_t frame = kWidth * kHeight;
  for (std::size_t at = 0; at + frame <= run->stdout_bytes.size(); at += frame) {
    levels.push_back(
        static_cast<unsigned char>(run->stdout_bytes[at + (kHeight / 2) * kWidth + kWidth / 2]));
  }
  return levels;
}

// Exports one clip of `source` from 3.3 s, `seconds` long, cut into windows of `frames`
// frames (0: one run); the grey levels of the frames the user gets.
std::vector<int> export_greys(const testing::TempDir& dir, const std::string& source,
                              double seconds, std::int64_t frames) {
  static int count = 0;
  const std::string out = (dir / ("out-" + std::to_string(++count) + ".mp4")).string();
  // Half a second of black after the clip keeps it off the single-clip fast path.
  auto manifest =
      decode_manifest(R"({"version":1,"output":{"path":")" + out + R"(","width":)" +
                      std::to_string(kWidth) + R"(,"height":)" + std::to_string(kHeight) +
                      R"(,"fps":30},"durationSec":)" + std::to_string(seconds + 0.5) +
                      R"(,"video":[)" + testing::clip_json(source, 3.3, seconds, 0) + "]}");
  EXPECT_TRUE(manifest) << manifest.error();
  if (!manifest) return {};
  const WindowPolicy policy = frames > 0 ? WindowPolicy{.runs = 2, .frames = frames}
                                         : WindowPolicy{.max_inputs = SIZE_MAX, .frames = 1000000};
  auto ready = testing::plan_with_real_ffmpeg(*manifest, dir.path(), policy);
  EXPECT_TRUE(ready) << ready.error();
  if (!ready) return {};
  if (frames > 0) {
    EXPECT_GE(ready->plan.windows.size(), 2u);
  }
  auto failed = testing::run_plan(*ready);
  EXPECT_FALSE(failed) << *failed;
  return greys(out);
}

// How many frames of `got` differ from `want` by more than the encoder's rounding.
int frames_off(const std::vector<int>& want, const std::vector<int>& got) {
  int off = std::abs(static_cast<int>(want.size()) - static_cast<int>(got.size()));
  for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
    if (std::abs(want[i] - got[i]) > 2) ++off;
  }
  return off;
}

TEST(SeekExact, EveryContainerShowsTheSameFramesInEveryCutting) {
  testing::TempDir dir;
  struct Form {
    const char* name;
    int gop;
    std::vector<double> lengths;
  };
  const Form forms[] = {
      {"ts10.ts", 300, {12, 20}}, {"ts2.ts", 60, {12}}, {"mp4-10.mp4", 300, {12}}};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string source = grey_counter(dir, form.name, form.gop);
    for (const double seconds : form.lengths) {
      SCOPED_TRACE(seconds);
      const std::vector<int> one_run = export_greys(dir, source, seconds, 0);
      ASSERT_EQ(one_run.size(), static_cast<std::size_t>(std::lround((seconds + 0.5) * 30)));
      // The one run shows the source's frames from 3.3 s on, one after another.
      const int first = one_run[0];
      int jumps = 0;
      for (std::size_t i = 1; i < static_cast<std::size_t>(seconds * 30); ++i) {
        const int step = one_run[i] - one_run[i - 1];
        if (step < 0 || step > 2) ++jumps;
      }
      EXPECT_LE(jumps, static_cast<int>(seconds * 30) / 220 + 1) << "first grey " << first;
      EXPECT_NEAR(first, 16 + 99, 3);
      for (const std::int64_t frames : {150, 97}) {
        SCOPED_TRACE(frames);
        EXPECT_EQ(frames_off(one_run, export_greys(dir, source, seconds, frames)), 0);
      }
    }
  }
}

}  // namespace
}  // namespace qv
