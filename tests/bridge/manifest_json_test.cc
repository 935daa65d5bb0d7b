/*
 * Checks the way of an export manifest from JSON text to a validated record. decode_manifest turns
 * the text into a RenderManifest, fills in defaults and refuses what has the wrong shape or cannot
 * be drawn. validate_manifest then takes the decoded record and checks version, geometry and
 * source files. The tests splice small pieces of JSON into a minimal manifest, so that each row
 * differs from a good one by what it tests, and compare error texts whole where they can.
 */
#include <gtest/gtest.h>

#include "bridge/manifest_json.h"
#include "export/prepare.h"
#include "export/text_overlay.h"
#include "support/test_support.h"

namespace qv {
namespace {

// Goes before errors in the manifest's content. A text that is not JSON at all is reported with
// another prefix, about the arguments as a whole.
const std::string kPrefix = "invalid argument \"manifest\" for command \"export_render\": ";

// A minimal manifest with `extra` spliced into the root object and `clip` as the only clip.
std::string manifest(
    const std::string& extra = "",
    const std::string& clip = R"({"sourcePath":"/a.mp4","srcInSec":0,"durSec":5,"atSec":0})") {
  // The extra text lands between the closing bracket of "video" and the final brace, so it must
  // start with its own comma. A key already written here, such as "durationSec", becomes a
  // duplicate when passed in again.
  return R"({"version":1,"output":{"path":"/o.mp4","width":1920,"height":1080,"fps":30},)"
         R"("durationSec":5,"video":[)" +
         clip + "]" + extra + "}";
}

TEST(ManifestDecoding, DefaultsOfAMinimalManifest) {
  auto m = decode_manifest(manifest());
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->audio.empty() && m->overlays.empty() && m->overlay_elements.empty() &&
              m->video_layers.empty());
  EXPECT_FALSE(m->caption_ass.has_value());
  const RenderSegment& clip = m->video[0];
  EXPECT_EQ(clip.speed, 1.0);
  // Left-out records stay absent rather than becoming records filled with defaults. This matters
  // because an empty "effects" object does count as present, as the next test shows.
  EXPECT_FALSE(clip.transform || clip.effects || clip.xfade_to_next);
  EXPECT_EQ(clip.color_look, "");
}

TEST(ManifestDecoding, ValidVariants) {
  struct Case {
    std::string json;
    // Each row brings its own checks, run on the decoded manifest after decoding is known to have
    // worked.
    std::function<void(const RenderManifest&)> check;
  };
  const Case cases[] = {
      {manifest(R"(,"captionAss":null)"), [](auto& m) { EXPECT_FALSE(m.caption_ass); }},
      {manifest(R"(,"comment":"x","overlays":[{"text":"hi","atSec":0,"durSec":1,"yFrac":0.5,)"
                R"("color":"#fff","sizePct":5,"unknown":[1]}])"),
       [](auto& m) {
         // The row leaves out "xFrac" and "scale", so these are defaults.
         EXPECT_EQ(m.overlays[0].x_frac, 0.5);
         EXPECT_EQ(m.overlays[0].scale, 1.0);
       }},
      {manifest("", R"({"sourcePath":"/a.mp4","srcInSec":3,"durSec":5,"atSec":0,"effects":{}})"),
       [](auto& m) {
         EXPECT_EQ(m.video[0].src_in_sec, 3.0);
         // An empty object gives a record that is present with its effects at zero. The assertion
         // leaves this function before the record is read if it is absent.
         ASSERT_TRUE(m.video[0].effects);
         EXPECT_EQ(
             m.video[0].effects->vignette + m.video[0].effects->grain + m.video[0].effects->glow,
             0);
       }},
      {manifest("",
                R"({"sourcePath":"/a.mp4","srcInSec":0,"durSec":5,"atSec":0,"transform":null})"),
       [](auto& m) { EXPECT_FALSE(m.video[0].transform); }},
      // Records as arrays in field order, with defaults for the missing tail.
      {R"([1,["/o.mp4",640,360,25],5,[["/a.mp4",0,5,0,false,false,"intro"]],[["/m.mp3",0,5,0,0.5]]])",
       [](auto& m) {
         // In array form the position decides the field: 25 is the fourth value of the output. The
         // clip's array ends at its seventh value, the label, so speed falls back to 1.
         EXPECT_EQ(m.output.fps, 25u);
         EXPECT_EQ(m.video[0].label, "intro");
         EXPECT_EQ(m.video[0].speed, 1.0);
         EXPECT_EQ(m.audio[0].gain, 0.5);
         // Left out, duck has no value, whereas the 0 given in the next row must be kept as a
         // value of 0.
         EXPECT_FALSE(m.audio[0].duck);
       }},
      {manifest(
           R"(,"audio":[{"sourcePath":"/m.mp3","srcInSec":0,"durSec":5,"atSec":0,"gain":1,"duck":0}])"),
       [](auto& m) { EXPECT_EQ(m.audio[0].duck, 0.0); }},
  };
  for (const auto& c : cases) {
    auto m = decode_manifest(c.json);
    ASSERT_TRUE(m) << c.json << "\n" << m.error();
    c.check(*m);
  }
}

// The error gives the path from the root with list indexes, then what was expected and what was
// found. Null is not the same as leaving a key out: "audio" and "speed" may both be absent, but
// null is refused for each.
TEST(ManifestDecoding, InvalidManifestsNameWhereAndWhat) {
  // Numbers are quoted as they were written, so 1920.0 is refused as a number with a fraction part
  // although its value is whole.
  const std::string u32 = "expected u32 (an integer from 0 to 4294967295), found ";
  // Complete except for the null transform, so that this is the one fault the decoder can report.
  const std::string element =
      R"({"png":"","transform":null,"atSec":0,"durSec":1,"z":0,"baseFrac":1})";
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"version":1,"output":{"path":"/o.mp4","width":1920.0,"height":1080,"fps":30},"durationSec":5,"video":[]})",
       "output.width: " + u32 + "number 1920.0"},
      {R"({"version":-1,"output":["/o",1,1,1],"durationSec":5,"video":[]})",
       "version: " + u32 + "integer -1"},
      {manifest(R"(,"durationSec":6)"), "duplicate field \"durationSec\""},
      {R"({"version":1,"output":["/o",1,1,1],"video":[]})", "missing field \"durationSec\""},
      {manifest(R"(,"audio":null)"),
       "audio: expected array of AudioSource (an object or an array), found null"},
      {manifest(R"(,"overlayElements":[)" + element + "]"),
       "overlayElements[0].transform: expected RenderTransform (an object or an array), found "
       "null"},
      {manifest("", R"({"sourcePath":"/a.mp4","srcInSec":0,"durSec":5,"atSec":0,"speed":null})"),
       "video[0].speed: expected number, found null"},
      {manifest("",
                R"({"sourcePath":"/a.mp4","srcInSec":0,"durSec":5,"atSec":0,)"
                R"("censors":[{"kind":"blur","x":0,"y":0,"w":1,"h":1,"strength":1,"atSec":0}]})"),
       "video[0].censors[0]: missing field \"durSec\""},
      {manifest("", R"(["/a.mp4",0])"),
       "video[0]: array of 2 values is too short: field \"durSec\" is required"},
      {R"({"version":1,"output":["/o",1,1,1,"extra"],"durationSec":5,"video":[]})",
       "output: array of 5 values is too long: RenderOutputSpec has 4 fields"},
  };
  for (const auto& c : cases) {
    auto m = decode_manifest(c.json);
    ASSERT_FALSE(m) << c.json;
    EXPECT_EQ(m.error(), kPrefix + c.error);
  }
  // Cut off in the middle, the text fails before any argument can be told apart. Only the prefix
  // is checked, not the parser's reason.
  auto broken = decode_manifest("{\"version\":");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("invalid arguments for command \"export_render\": ", 0), 0u);
}

// A text drawtext cannot draw as written is refused with the manifest, naming it: a NUL
// would end the drawn text there without a word, and a text past the limit is no caption.
TEST(ManifestDecoding, TextsThatCannotBeDrawnAreRefused) {
  // Takes the value as raw JSON, quotes included, so that a row can also pass something that is
  // not a string.
  auto overlay = [](const std::string& text_json) {
    return R"({"text":)" + text_json +
           R"(,"atSec":0,"durSec":1,"yFrac":0.5,"color":"#fff","sizePct":5})";
  };
  // The faulty text comes second, behind a good one, so the index in the error must be 1 and not
  // merely the first.
  auto with = [&](const std::string& second_text) {
    return manifest(R"(,"overlays":[)" + overlay(R"("ok")") + "," + overlay(second_text) + "]");
  };
  std::string longest;
  // Each of these characters takes two bytes in UTF-8. The text is thus 20000 bytes long and still
  // accepted, which shows that the limit of 10000 counts characters.
  for (std::size_t i = 0; i < kMaxTextChars; ++i) longest += "\u00e9";
  // Exactly at the limit passes; the row below adds one "x" and is refused with 10001.
  ASSERT_TRUE(decode_manifest(with("\"" + longest + "\"")));
  struct Case {
    std::string text_json;
    std::string error;
  };
  const Case cases[] = {
      {R"("AB\u0000CD")",
       "overlays[1].text: a text must not hold a NUL character (\\u0000): drawtext would draw only "
       "what comes before it"},
      {R"(["\u0000"])", "overlays[1].text: expected string, found array"},
      {"\"" + longest + "x\"",
       "overlays[1].text: a text of 10001 characters is too long to draw; a text overlay holds at "
       "most 10000"},
  };
  for (const auto& c : cases) {
    auto m = decode_manifest(with(c.text_json));
    // Cuts the text short so that a failure does not print ten thousand characters.
    ASSERT_FALSE(m) << c.text_json.substr(0, 40);
    EXPECT_EQ(m.error(), kPrefix + c.error);
  }
}

// A text that is not JSON is found among a thousand, by its field and line.
TEST(ManifestDecoding, AStringThatIsNotJsonIsNamed) {
  std::string overlays;
  for (int i = 0; i < 1000; ++i) {
    overlays += std::string(i ? ",\n" : "\n") + R"({"text":")" + (i == 412 ? R"(ab\ud800)" : "ab") +
                R"(","atSec":0,"durSec":1,"yFrac":0.5,"color":"#fff","sizePct":5})";
  }
  auto m = decode_manifest(manifest(R"(,"overlays":[)" + overlays + "]"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(),
            "invalid arguments for command \"export_render\": overlays[412].text: lone UTF-16 "
            "surrogate \\ud800 (line 414, column 12)");
}

// Rows with several faults show which is reported first: version, then geometry, then an empty
// video list, then video sources, then audio sources. A folder counts as a missing file. A missing
// audio source with gain 0, or one in a video layer, does not fail validation.
TEST(ManifestValidation, TextsInTheirOrder) {
  testing::TempDir temp;
  // An empty file is enough, since validation asks whether the source is there and not whether it
  // can be played.
  testing::write_file(temp / "a.mp4", "");
  const std::string a = (temp / "a.mp4").string(), gone = (temp / "gone.mp4").string();
  // With an empty label the message names the clip by its path instead.
  auto clip = [](const std::string& path, const std::string& label) {
    return R"({"sourcePath":")" + path + R"(","srcInSec":0,"durSec":5,"atSec":0,"label":")" +
           label + "\"}";
  };
  auto audio = [](const std::string& path, double gain) {
    return R"(,"audio":[{"sourcePath":")" + path +
           R"(","srcInSec":0,"durSec":5,"atSec":0,"gain":)" + std::to_string(gain) + "}]";
  };
  struct Case {
    std::string json;
    std::string error;  // "" when valid
  };
  const Case cases[] = {
      {R"({"version":2,"output":["/o",0,0,0],"durationSec":5,"video":[]})",
       "unsupported manifest version 2"},
      {R"({"version":1,"output":["/o",1920,1080,0],"durationSec":5,"video":[]})",
       "invalid output geometry"},
      {R"({"version":1,"output":["/o",1920,1080,30],"durationSec":5,"video":[]})",
       "manifest has no video segments"},
      {manifest(audio(gone, 1), clip(gone, "")),
       "source file for \"" + gone + "\" is missing: " + gone},
      {manifest("", clip(gone, "Intro")), "source file for \"Intro\" is missing: " + gone},
      {manifest("", clip(temp.path().string(), "")),
       "source file for \"" + temp.path().string() + "\" is missing: " + temp.path().string()},
      {manifest(audio(gone, 1), clip(a, "")),
       "audio source for \"" + gone + "\" is missing: " + gone},
      {manifest(audio(gone, 0), clip(a, "")), ""},
      {manifest(R"(,"videoLayers":[)" + clip(gone, "") + "]", clip(a, "")), ""},
  };
  for (const auto& c : cases) {
    auto m = decode_manifest(c.json);
    // Even the bad manifests must decode, so the error compared below can only come from
    // validation.
    ASSERT_TRUE(m) << c.json << "\n" << m.error();
    auto valid = validate_manifest(*m);
    EXPECT_EQ(valid ? "" : valid.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace qv
