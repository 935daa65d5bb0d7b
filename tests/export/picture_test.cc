// Camera pictures set right, with the real ffmpeg: anamorphic video (non-square pixels)
// shown at its display aspect, interlaced video deinterlaced, whichever way the export or
// the proxy builder reads the source; and the arguments of a square progressive source
// exactly as they were.
#include "ffmpeg/picture_fix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "export/plan.h"
#include "ffmpeg/runner.h"
#include "media/proxy_cache.h"
#include "os/data_dir.h"
#include "support/manifest_builder.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace qv {
namespace {

using testing::ManifestBuilder;

// 2 s at 25 fps each. The anamorphic one is solid red, 180x144 with 64:45 pixels: 16:9 as
// shown, so fitted by its display aspect it fills a 16:9 frame. The interlaced one is H.264
// 320x180 top field first, a white bar on black moving 14 px a field: woven into frames,
// every line of its edges differs from the lines above and below.
struct CameraMedia {
  testing::TempDir dir;
  std::string anamorphic = (dir / "anamorphic.mp4").string();
  std::string interlaced = (dir / "interlaced.mp4").string();

  CameraMedia() {
    auto make = [](std::vector<std::string> args) {
      if (auto error = testing::run_ffmpeg(args)) throw std::runtime_error(*error);
    };
    make({"-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=180x144:r=25:d=2", "-vf",
          "setsar=64/45", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
          anamorphic});
    make({"-y", "-loglevel", "error", "-f", "lavfi", "-i",
          "color=c=black:s=320x180:r=50:d=2[bg];color=c=white:s=24x180:r=50[bar];"
          "[bg][bar]overlay=x='mod(t*700\\,296)':y=0:shortest=1,tinterlace=interleave_top,"
          "fieldorder=tff",
          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-flags", "+ildct+ilme",
          "-x264opts", "tff=1", interlaced});
  }
};

const CameraMedia& camera_media() {
  static const CameraMedia media;
  return media;
}

constexpr int kWidth = 320, kHeight = 180;

// The frames of `path` as rgb24, `scale` (an ffmpeg scale) taking them to kWidth x kHeight.
std::vector<std::string> frames_of(const std::string& path, const std::string& scale = "null") {
  ProcessRunner runner(testing::bin_dir());
  auto ffmpeg = runner.sidecar("ffmpeg");
  if (!ffmpeg) return {};
  auto out = runner.run(*ffmpeg, {"-v", "error", "-i", path, "-map", "0:v:0", "-vf",
                                  scale + ",format=rgb24", "-f", "rawvideo", "pipe:1"});
  if (!out || out->exit_code != 0) return {};
  const std::size_t size = std::size_t{kWidth} * kHeight * 3;
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + size <= out->stdout_bytes.size(); at += size) {
    frames.push_back(out->stdout_bytes.substr(at, size));
  }
  return frames;
}

int luma(const std::string& frame, int x, int y) {
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data()) + (y * kWidth + x) * 3;
  return (p[0] + p[1] + p[2]) / 3;
}

// Pixels that stand out from the lines above and below them the same way: the teeth of a
// comb, which a woven interlaced frame shows along every moving edge.
int comb_teeth(const std::string& frame) {
  int teeth = 0;
  for (int y = 1; y + 1 < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int up = luma(frame, x, y) - luma(frame, x, y - 1);
      const int down = luma(frame, x, y) - luma(frame, x, y + 1);
      if ((up > 64 && down > 64) || (up < -64 && down < -64)) ++teeth;
    }
  }
  return teeth;
}

bool red(const std::string& frame, int x, int y) {
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data()) + (y * kWidth + x) * 3;
  return p[0] > 150 && p[1] < 90 && p[2] < 90;
}

enum class Form { anamorphic, interlaced };

// What is wrong with frame `n` of a picture showing the source of `form`; "" when nothing.
std::string fault_of(Form form, const std::string& frame, std::size_t n) {
  const std::string at = "frame " + std::to_string(n) + ": ";
  if (form == Form::anamorphic) {
    // Squashed into its stored 5:4 shape, the picture leaves black bars left and right.
    if (!red(frame, 3, kHeight / 2) || !red(frame, kWidth - 4, kHeight / 2)) {
      return at + "the picture does not reach the frame's sides";
    }
    return "";
  }
  if (const int teeth = comb_teeth(frame); teeth > 100) {
    return at + std::to_string(teeth) + " comb teeth";
  }
  return "";
}

std::string source_of(Form form) {
  return form == Form::anamorphic ? camera_media().anamorphic : camera_media().interlaced;
}

// How the source reaches the output.
enum class Place { first, second, alone, shared, layer, censored };

struct Case {
  const char* name;
  Form form;
  Place place;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CameraPicture : public ::testing::TestWithParam<Case> {};

// Two seconds exported at the source's rate, its frames among them from `begin` up to `end`.
TEST_P(CameraPicture, ShowsAsAPlayerShowsIt) {
  const Case& c = GetParam();
  const std::string source = source_of(c.form);
  const std::string other = testing::colour_media().green.path;
  testing::TempDir temp;
  const std::string out = (temp / "out.mp4").string();
  ManifestBuilder m;
  m.output(out).size(kWidth, kHeight, 25).duration(2);
  std::size_t begin = 0, end = 50;
  switch (c.place) {
    case Place::first:
      m.clip(source, 0, 1, 0).clip(other, 0, 1, 1);
      end = 25;
      break;
    case Place::second:
      m.clip(other, 0, 1, 0).clip(source, 0.5, 1, 1);
      begin = 25;
      break;
    case Place::alone:  // the one run of a single plain clip
      m.clip(source, 0, 2, 0);
      break;
    case Place::shared:  // one input split between the two clips
      m.clip(source, 0, 1, 0).clip(source, 1, 1, 1);
      break;
    case Place::layer:
      m.clip(other, 0, 2, 0).layer(source, 0, 2, 0);
      break;
    case Place::censored:  // a small blur in a corner, away from what is looked at
      m.clip(source, 0, 2, 0,
             R"(,"censors":[{"kind":"blur","x":0.4,"y":0,"w":0.2,"h":0.1,"strength":0.5,)"
             R"("atSec":0,"durSec":2}])");
      break;
  }
  auto ready = testing::plan_with_real_ffmpeg(m.manifest(), temp.path());
  ASSERT_TRUE(ready) << ready.error();
  auto error = testing::run_plan(*ready);
  ASSERT_FALSE(error) << *error;

  const std::vector<std::string> frames = frames_of(out);
  ASSERT_EQ(frames.size(), 50u);
  std::vector<std::string> faults;
  // A frame's width clear of the joins.
  for (std::size_t n = begin + 1; n + 1 < end; ++n) {
    if (std::string fault = fault_of(c.form, frames[n], n); !fault.empty()) {
      faults.push_back(fault);
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " frames wrong, the first: " << faults[0];
}

INSTANTIATE_TEST_SUITE_P(
    Exports, CameraPicture,
    ::testing::Values(Case{"AnamorphicFirst", Form::anamorphic, Place::first},
                      Case{"AnamorphicSecond", Form::anamorphic, Place::second},
                      Case{"AnamorphicAlone", Form::anamorphic, Place::alone},
                      Case{"AnamorphicShared", Form::anamorphic, Place::shared},
                      Case{"AnamorphicLayer", Form::anamorphic, Place::layer},
                      Case{"AnamorphicCensored", Form::anamorphic, Place::censored},
                      Case{"InterlacedFirst", Form::interlaced, Place::first},
                      Case{"InterlacedSecond", Form::interlaced, Place::second},
                      Case{"InterlacedAlone", Form::interlaced, Place::alone},
                      Case{"InterlacedShared", Form::interlaced, Place::shared},
                      Case{"InterlacedLayer", Form::interlaced, Place::layer}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A 720-line proxy: square pixels 16:9 wide for the anamorphic source; for the interlaced
// one, frames without combs once taken back to its own lines.
TEST(CameraProxy, ShowsAsAPlayerShowsIt) {
  testing::TempDir temp;
  DataDir data(temp / "data");
  ProcessRunner runner(testing::bin_dir());
  Jobs jobs;
  ProxyServices services{data, runner, runner.sidecar("ffmpeg"), jobs, nullptr};
  for (const Form form : {Form::anamorphic, Form::interlaced}) {
    const bool anamorphic = form == Form::anamorphic;
    auto built = make_proxy(services, anamorphic ? "a" : "i", source_of(form), 2, 720);
    ASSERT_TRUE(built) << built.error();
    auto info = testing::probe(built->path);
    ASSERT_TRUE(info && info->video());
    EXPECT_EQ(info->video()->width, 1280);  // both are 16:9 as shown
    EXPECT_EQ(info->video()->height, 720);
    const std::vector<std::string> frames =
        frames_of(built->path, "scale=" + std::to_string(kWidth) + ":" + std::to_string(kHeight) +
                                   ":flags=neighbor,setsar=1");
    ASSERT_EQ(frames.size(), 50u);
    std::vector<std::string> faults;
    for (std::size_t n = 0; n < frames.size(); ++n) {
      if (std::string fault = fault_of(form, frames[n], n); !fault.empty()) faults.push_back(fault);
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " frames wrong, the first: " << faults[0];
  }
}

// What each picture needs, exactly; nothing for square progressive frames or no picture.
TEST(PictureFix, FiltersFromTheListing) {
  auto picture = [](std::uint32_t sar_num, std::uint32_t sar_den, FieldOrder order) {
    MediaProbe probe;
    probe.has_video = true;
    probe.video.push_back({.width = 720,
                           .height = 576,
                           .sar_num = sar_num,
                           .sar_den = sar_den,
                           .field_order = order});
    return probe;
  };
  const std::string widen = "scale=w=trunc(iw*sar/2)*2:h=ih,setsar=1,";
  struct Row {
    MediaProbe probe;
    std::string fix;
  };
  const Row rows[] = {
      {picture(1, 1, FieldOrder::progressive), ""},
      {picture(16, 16, FieldOrder::progressive), ""},
      {picture(0, 1, FieldOrder::progressive), ""},  // the shape unknown
      {MediaProbe{}, ""},
      {picture(64, 45, FieldOrder::progressive), widen},
      {picture(1, 1, FieldOrder::top_first), "bwdif=mode=send_frame:parity=tff,"},
      {picture(1, 1, FieldOrder::bottom_first), "bwdif=mode=send_frame:parity=bff,"},
      {picture(16, 15, FieldOrder::bottom_first), "bwdif=mode=send_frame:parity=bff," + widen},
  };
  for (const Row& row : rows) EXPECT_EQ(picture_fix(row.probe), row.fix);
}

// A square progressive source known to the facts is planned exactly as one they do not
// describe, on every road a picture takes: the fast path, shared inputs, censors, a
// transform, a layer; an anamorphic one is not.
TEST(PictureFix, SquareProgressiveSourcesKeepTheirArguments) {
  const std::string a = "/nonexistent-qv-picture/a.mp4", b = "/nonexistent-qv-picture/b.mp4";
  const std::string censor =
      R"(,"censors":[{"kind":"blur","x":0.1,"y":0.1,"w":0.2,"h":0.2,"strength":0.5,"atSec":0,"durSec":1}])";
  const std::string transform = R"(,"transform":{"scale":0.5,"x":0.1,"y":0,"rotation":10})";
  const ManifestBuilder manifests[] = {
      ManifestBuilder().duration(5).clip(a, 0, 5, 0),
      ManifestBuilder().clip(a, 0, 1, 0).clip(a, 1, 1, 1).clip(b, 0, 1, 2, censor),
      ManifestBuilder().clip(a, 0, 2, 0, transform).layer(b, 0, 2, 0.5),
  };
  MediaProbe square;
  square.opened = true;
  square.has_video = true;
  square.video.push_back({.width = 1920, .height = 1080});
  MediaProbe anamorphic = square;
  anamorphic.video[0].sar_num = 4;
  anamorphic.video[0].sar_den = 3;
  for (const ManifestBuilder& built : manifests) {
    PlanFacts facts;
    for (const std::string& path : {a, b}) facts.paths[path].kind = PathFacts::Kind::usable;
    auto before = plan_render(built.manifest(), facts);
    ASSERT_TRUE(before) << before.error();
    facts.media = {{a, square}, {b, square}};
    auto after = plan_render(built.manifest(), facts);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->args, before->args);
    EXPECT_EQ(after->windows, before->windows);
    facts.media = {{a, anamorphic}, {b, anamorphic}};
    auto widened = plan_render(built.manifest(), facts);
    ASSERT_TRUE(widened) << widened.error();
    EXPECT_FALSE(widened->args == before->args && widened->windows == before->windows);
  }
}

}  // namespace
}  // namespace qv
