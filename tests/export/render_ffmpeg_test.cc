// Every kind of graph the builders emit, rendered by the real ffmpeg on tiny generated
// media: a graph ffmpeg rejects fails here, and the output's streams and length are checked.
#include <gtest/gtest.h>

#include <functional>

#include "bridge/manifest_json.h"
#include "export/graph_text.h"
#include "export/media_checks.h"
#include "export/prepare.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace qv {
namespace {

using testing::media;

// Adds the quotes and escapes nothing, so the text must already be valid inside a JSON string: a
// backslash has to arrive here as two.
std::string q(const std::string& text) { return "\"" + text + "\""; }

// `extra` is spliced in as raw JSON members, so callers start it with a comma, as in
// `,"frozen":true`.
std::string clip(const std::string& path, double in, double dur, double at,
                 const std::string& extra = "") {
  return testing::clip_json(path, in, dur, at, extra);
}

std::string source(const std::string& path, double in, double dur, double at, double gain,
                   const std::string& extra = "") {
  return testing::sound_json(path, in, dur, at, gain, extra);
}

// `extra` lands just before the closing brace, so it must start with its own comma or be empty.
// Position, colour and size are the same for each overlay; the rows vary only text, timing and
// `extra`.
std::string overlay(const std::string& text, double at, double dur, const std::string& extra) {
  return R"({"text":)" + q(text) + ",\"atSec\":" + shortest(at) + ",\"durSec\":" + shortest(dur) +
         R"(,"yFrac":0.5,"color":"#ffcc00","sizePct":12)" + extra + "}";
}

// `transform` is a complete JSON object and goes in unquoted, while the picture travels inside the
// manifest as base64, which needs no escaping.
std::string element(double at, double dur, double z, double base_frac,
                    const std::string& transform) {
  return R"({"png":)" + q(media().element_png_base64) + ",\"transform\":" + transform +
         ",\"atSec\":" + shortest(at) + ",\"durSec\":" + shortest(dur) + ",\"z\":" + shortest(z) +
         ",\"baseFrac\":" + shortest(base_frac) + "}";
}

// One row of the table: a manifest without its version and output, and what the rendered file must
// look like.
struct Family {
  const char* name;
  // A function rather than a string, so that media() is first called when a test runs and not
  // while the table is being initialised at program start.
  std::function<std::string()> manifest_rest;  // "durationSec":..,"video":[..] and the rest
  // Whether the output must have an audio stream. False is checked too: a stream nobody asked for
  // fails the test.
  bool audio;
  // Expected length in seconds of the video stream and, where there is one, of the audio stream.
  double duration;
};

// `duration` is written as given and not worked out from the clips, so a row can ask for an edit
// longer than its clips fill. `rest` starts with a comma when it isn't empty.
std::string with_clips(double duration, const std::vector<std::string>& clips,
                       const std::string& rest = "") {
  std::string list;
  for (const auto& c : clips) list += (list.empty() ? "" : ",") + c;
  return "\"durationSec\":" + shortest(duration) + ",\"video\":[" + list + "]" + rest;
}

// Each clip starts where the cross-fade before it does, so the edit is 0.4 s a clip longer.
std::vector<std::string> xfade_clips(const std::vector<std::string>& types) {
  std::vector<std::string> clips;
  for (std::size_t i = 0; i < types.size(); ++i) {
    // Clip i covers 0.4i to 0.4i + 0.6 and so overlaps the next by 0.2 s, the length of the fade.
    // The last clip names a fade as well, with no clip after it to fade into.
    clips.push_back(clip(media().clip, 0, 0.6, 0.4 * double(i),
                         R"(,"xfadeToNext":{"type":)" + q(types[i]) + R"(,"durationSec":0.2})"));
  }
  return clips;
}

const std::string kTransformStatic =
    R"({"scale":0.6,"x":0.1,"y":-0.1,"rotation":12,"flipH":true,"flipV":true,)"
    R"("crop":{"l":0.1,"t":0.05,"r":0.1,"b":0.05}})";
const std::string kTransformShake =
    R"({"scale":1,"x":0,"y":0,"rotation":-5,"shake":{"amp":0.03,"freq":4},)"
    R"("anim":{"to":{"scale":2,"x":0,"y":0,"rotation":0},"easing":"ease-in","durSec":1}})";
const std::string kTransformAnim =
    R"({"scale":0.5,"x":-0.2,"y":0.2,"rotation":0,)"
    R"("anim":{"to":{"scale":1,"x":0,"y":0,"rotation":30},"easing":"ease-in-out","durSec":1}})";

const Family kFamilies[] = {
    {"FastPath", [] { return with_clips(2, {clip(media().clip, 0, 2, 0)}); }, true, 2},
    {"FastPathWithoutAudio", [] { return with_clips(1.5, {clip(media().mute, 0.5, 1.5, 0)}); },
     false, 1.5},
    {"ConcatWithGaps",
     [] {
       // The clips cover 0.5 to 1.5 and 2 to 2.5, which leaves a gap at the start, in the middle
       // and at the end of the 3 s.
       return with_clips(3, {clip(media().clip, 0, 1, 0.5), clip(media().mute, 0, 0.5, 2)});
     },
     false, 3},
    {"EveryCrossFade",
     [] {
       // There are 17 types, so the last clip starts at 0.4 * 16 = 6.4 s and ends at 7 s. Adding a
       // type means raising the 16 here and in the expected length below.
       return with_clips(
           0.4 * 16 + 0.6,
           xfade_clips({"fade", "fadeblack", "fadewhite", "dissolve", "wipeleft", "wiperight",
                        "slideleft", "slideright", "slideup", "slidedown", "circleopen",
                        "circleclose", "smoothleft", "smoothright", "pixelize", "zoomin", "fade"}));
     },
     false, 0.4 * 16 + 0.6},
    {"CrossFadeWithPaddingAndGap",
     [] {
       // The first clip asks for a cross-fade although the next one starts a full second after it
       // ends, and the last asks for one with nothing behind it.
       return with_clips(
           4, {clip(media().clip, 0, 1, 0,
                    R"(,"padHeadSec":0.3,"padTailSec":0.2,)"
                    R"("xfadeToNext":{"type":"wipeleft","durationSec":0.4})"),
               clip(media().still, 0, 1, 2,
                    R"(,"isImage":true,"xfadeToNext":{"type":"fade","durationSec":0.3})")});
     },
     // The pieces join to 2.8 s; the picture is padded with black to the 4 s of the edit.
     false, 4},
    {"FrozenSpeedAndImageClips",
     [] {
       return with_clips(4, {clip(media().clip, 0.5, 1, 0, R"(,"frozen":true)"),
                             clip(media().clip, 0, 1, 1, R"(,"speed":2)"),
                             clip(media().clip, 0, 1, 2, R"(,"speed":0.5)"),
                             clip(media().still, 0, 1, 3, R"(,"isImage":true,"speed":3)")});
     },
     false, 4},
    {"EveryColourLook",
     [] {
       std::vector<std::string> clips;
       // "Warm" differs from "warm" only in case; a look spelled that way must still give a graph
       // that renders.
       const char* looks[] = {"bw",    "warm",  "cool",   "film",    "moody",
                              "faded", "punch", "golden", "vibrant", "Warm"};
       // The bound has to match the array. Ten clips of 0.3 s fill the 3 s exactly, the last one
       // starting at 2.7.
       for (int i = 0; i < 10; ++i) {
         clips.push_back(clip(media().clip, 0, 0.3, 0.3 * i,
                              std::string(R"(,"colorLook":")") + looks[i] + "\""));
       }
       return with_clips(3, clips);
     },
     false, 3},
    {"EffectsAndFades",
     [] {
       // The second clip goes past sensible values: a glow of 5 and a fade-out of 3 s on a clip
       // lasting 1 s. The render must still succeed at full length.
       return with_clips(2, {clip(media().clip, 0, 1, 0,
                                  R"(,"effects":{"vignette":0.5,"grain":0.3,"glow":0.7},)"
                                  R"("fadeInSec":0.3,"fadeOutSec":0.4)"),
                             clip(media().clip, 0, 1, 1,
                                  R"(,"effects":{"glow":5},"fadeOutSec":3,"colorLook":"film")")});
     },
     false, 2},
    {"EveryTransform",
     [] {
       return with_clips(3, {clip(media().clip, 0, 1, 0, ",\"transform\":" + kTransformStatic),
                             clip(media().clip, 0, 1, 1,
                                  ",\"transform\":" + kTransformShake + R"(,"colorLook":"bw")"),
                             clip(media().clip, 0, 1, 2,
                                  ",\"transform\":" + kTransformAnim +
                                      R"(,"effects":{"glow":0.5},"fadeInSec":0.2)")});
     },
     false, 3},
    {"CensorsOfBothKinds",
     [] {
       // Besides a plain blur, the list has a mosaic that starts before 0 and runs to 2 s, and a
       // blur of zero size with strength 9.
       const std::string censors =
           R"(,"censors":[{"kind":"blur","x":0.1,"y":0.1,"w":0.3,"h":0.3,"strength":0.5,"atSec":0.2,"durSec":1},)"
           R"({"kind":"mosaic","x":0.5,"y":0.4,"w":0.4,"h":0.5,"strength":1,"atSec":-1,"durSec":3},)"
           R"({"kind":"blur","x":0.9,"y":0.9,"w":0,"h":0,"strength":9,"atSec":0,"durSec":1}])";
       return with_clips(
           2, {clip(media().clip, 0, 1, 0, censors),
               clip(media().clip, 0, 1, 1, censors + ",\"transform\":" + kTransformStatic)});
     },
     false, 2},
    {"VideoLayers",
     [] {
       // The layers aren't listed in order of start: they cover 0.5 to 1.5, 0 to 1.5 and 1 to 2,
       // so all three overlap between 1 and 1.5 s. The layers' source has sound, yet no audio
       // stream is expected.
       return with_clips(
           2, {clip(media().mute, 0, 2, 0)},
           R"(,"videoLayers":[)" +
               clip(
                   media().clip, 0, 1, 0.5,
                   ",\"transform\":" + kTransformAnim +
                       R"(,"colorLook":"warm","effects":{"glow":0.4},"fadeInSec":0.2,)"
                       R"("censors":[{"kind":"mosaic","x":0.1,"y":0.1,"w":0.5,"h":0.5,"strength":0.5,"atSec":0,"durSec":1}])") +
               "," + clip(media().still, 0, 1.5, 0, R"(,"isImage":true)") + "," +
               clip(media().clip, 0.2, 1, 1, R"(,"frozen":true,"speed":2)") + "]");
     },
     false, 2},
    {"PictureElements",
     [] {
       // The element with the higher z comes first in the list, and the second starts at -1 s and
       // ends with the edit at 2 s.
       return with_clips(2, {clip(media().clip, 0, 2, 0)},
                         R"(,"overlayElements":[)" +
                             element(0, 2, 5, 1, R"({"scale":0.5,"x":0,"y":0,"rotation":0})") +
                             "," +
                             element(-1, 3, 1, 0.25,
                                     R"({"scale":1,"x":0.2,"y":-0.2,"rotation":20,"flipH":true,)"
                                     R"("anim":{"to":{"scale":2,"x":0,"y":0,"rotation":-20},)"
                                     R"("easing":"ease-out","durSec":1}})") +
                             "]");
     },
     false, 2},
    {"EveryTextEntrance",
     [] {
       std::string list;
       const char* entrances[] = {"pop", "bounce", "fade-up", "typewriter", "slide-in", "", "spin"};
       for (int i = 0; i < 7; ++i) {
         // The percent sign, backslash and apostrophe all have special meaning in ffmpeg filter
         // text, so each line tests the escaping. Fonts alternate too: i = 0, 3 and 6 ask for
         // "nope", the others for "anton". The last line runs from 1.2 to 2.2 s, past the end of
         // the edit, which must stay 2 s long.
         list +=
             (i ? "," : "") +
             overlay(std::string("Line ") + std::to_string(i) + " 50% \\\\ it's", 0.2 * i, 1,
                     std::string(R"(,"entrance":")") + entrances[i] +
                         R"(","entranceDurSec":0.3,"box":)" + (i % 2 ? "true" : "false") +
                         R"(,"scrim":true,"outline":true,"shadow":true,"upper":true,"fontId":")" +
                         (i % 3 ? "anton" : "nope") + "\"");
       }
       list +=
           "," + overlay("from the right", 0, 2, R"(,"entrance":"slide-in","entranceDir":"right")");
       return with_clips(2, {clip(media().clip, 0, 2, 0)}, R"(,"overlays":[)" + list + "]");
     },
     true, 2},  // one plain clip: the fast path, which keeps the clip's own sound
    {"BurnedInSubtitlesOnTheFastPath",
     [] {
       // In these raw strings \n stays two characters, a JSON escape that becomes a line break
       // only when the manifest is decoded. A real line break here would make the JSON invalid.
       return with_clips(
           2, {clip(media().clip, 0, 2, 0)},
           R"(,"captionAss":"[Script Info]\nScriptType: v4.00+\nPlayResX: 160\nPlayResY: 90\n\n)"
           R"([V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, Bold, Alignment\n)"
           R"(Style: Default,DejaVu Sans,12,&H00FFFFFF,0,2\n\n[Events]\n)"
           R"(Format: Layer, Start, End, Style, Text\n)"
           R"(Dialogue: 0,0:00:00.00,0:00:01.50,Default,Hello there\n")");
     },
     true, 2},
    {"AudioMixWithoutDucking",
     [] {
       // The picture and the first sound both end at 2 s and the second sound ends at 1 s, yet
       // both output streams must last 2.5 s.
       return with_clips(2.5, {clip(media().mute, 0, 2, 0)},
                         R"(,"audio":[)" +
                             source(media().tone, 0, 1.5, 0.5, 0.8,
                                    R"(,"speed":1.5,"fadeInSec":0.2,"fadeOutSec":0.3)") +
                             "," + source(media().clip, 0.5, 1, 0, 1.2, R"(,"speed":3)") + "]");
     },
     true, 2.5},
    {"AudioMixWithDucking",
     [] {
       // Two sources with a duck value play against two without one, which overlap between 1 and
       // 1.5 s. The last source takes extreme values, a duck of 7 at quarter speed.
       return with_clips(2, {clip(media().mute, 0, 2, 0)},
                         R"(,"audio":[)" + source(media().tone, 0, 2, 0, 0.8, R"(,"duck":0.5)") +
                             "," + source(media().clip, 0, 1, 0.5, 1) + "," +
                             source(media().clip, 1, 1, 1, 1) + "," +
                             source(media().tone, 0, 2, 0, 0.3, R"(,"duck":7,"speed":0.25)") + "]");
     },
     true, 2},
    {"AudioAllDucked",
     [] {
       // Both sources carry a duck value, so no source without one is there to duck them under.
       // The second also has a speed of -1.
       return with_clips(2, {clip(media().mute, 0, 2, 0)},
                         R"(,"audio":[)" + source(media().tone, 0, 2, 0, 1, R"(,"duck":0.5)") +
                             "," + source(media().clip, 0, 1, 0, 1, R"(,"duck":0,"speed":-1)") +
                             "]");
     },
     true, 2},
    {"AudioSourceWithoutAudioIsDropped",
     [] {
       // The only source listed has no sound, so the output must have no audio stream at all, not
       // a silent one.
       return with_clips(2, {clip(media().clip, 0, 1, 0), clip(media().clip, 1, 1, 1)},
                         R"(,"audio":[)" + source(media().mute, 0, 2, 0, 1) + "]");
     },
     false, 2},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Family's namespace.
// Without it, failures would print the row as raw bytes.
void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

class RealFfmpeg : public ::testing::TestWithParam<Family> {};

// Takes one row from JSON through decoding, planning and rendering, then probes the finished file.
// Steps whose result is dereferenced next use ASSERT, so a failure stops there with its message.
TEST_P(RealFfmpeg, RendersWithTheExpectedStreamsAndLength) {
  const Family& family = GetParam();
  testing::TempDir temp;
  const std::string out = (temp / "out.mp4").string();
  const std::string json = R"({"version":1,"output":{"path":)" + q(out) +
                           R"(,"width":160,"height":90,"fps":30},)" + family.manifest_rest() + "}";
  auto manifest = decode_manifest(json);
  ASSERT_TRUE(manifest) << manifest.error();

  auto plan = testing::plan_with_real_ffmpeg(*manifest, temp.path());
  ASSERT_TRUE(plan) << plan.error();

  // run_plan returns an error only on failure, so an empty result means ffmpeg succeeded.
  auto error = testing::run_plan(*plan);
  ASSERT_FALSE(error) << *error;
  auto info = testing::probe(out);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->video());
  EXPECT_EQ(info->video()->width, 160);
  EXPECT_EQ(info->video()->height, 90);
  // 4:2:0, whatever the graph ends in (a cross-fade ends in 4:4:4): what players can play.
  EXPECT_EQ(info->video()->pix_fmt, "yuv420p");
  EXPECT_EQ(info->audio() != nullptr, family.audio);
  // The tolerance of 0.15 s is four and a half frames at 30 fps. A miss prints the ffmpeg
  // arguments, so the graph can be rerun by hand.
  EXPECT_NEAR(info->video()->duration, family.duration, 0.15) << join(plan->plan.args, " ");
  if (family.audio) {
    EXPECT_NEAR(info->audio()->duration, family.duration, 0.15);
  }
}

// The row's name becomes the end of the test's name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryGraphFamily, RealFfmpeg, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
