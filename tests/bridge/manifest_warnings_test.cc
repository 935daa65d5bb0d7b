/*
 * Checks the warnings given for a manifest that can be exported but holds a likely mistake, such
 * as a misspelt name or a clip that is never shown. Small helpers build JSON, decode it, collect
 * the warnings and plan the export's runs without touching real media. The main table then proves
 * a warning true by comparing the planned runs of the mistaken manifest with those of one that
 * says outright what the warning claims. Further tests cover unknown keys, the check_manifest
 * command, the bound on repeated warnings and a sample manifest that must give none.
 */
#include "bridge/manifest_warnings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bridge/manifest_json.h"
#include "export/graph_text.h"
#include "export/plan.h"
#include "export/vocabulary.h"
#include "support/app_fixture.h"
#include "support/test_support.h"

namespace qv {
namespace {

using Expected = std::vector<std::pair<std::string, std::string>>;

// The extra text goes before the closing brace and must start with a comma. Clips that play
// together get different names, so that a mix-up of their sources would show in the runs.
std::string clip(double at, double dur, const std::string& extra = "", const char* name = "a") {
  return R"({"sourcePath":"/m/)" + std::string(name) + R"(.mp4","srcInSec":1,"durSec":)" +
         shortest(dur) + R"(,"atSec":)" + shortest(at) + extra + "}";
}

// Without a "fontId" in the extra text the overlay has an empty font id, which the planning facts
// below map to the fallback font.
std::string text(const std::string& extra, double at = 0.5, const char* color = "#ffffff") {
  return R"({"text":"Hello","atSec":)" + shortest(at) + R"(,"durSec":1,"yFrac":0.5,"color":")" +
         color + R"(","sizePct":6)" + extra + "}";
}

// The duration is set apart from the clips and defaults to 4 s, so a row can place items at or
// after the end of the edit.
std::string manifest(const std::string& video, const std::string& rest = "", double duration = 4) {
  return R"({"version":1,"output":{"path":"/out/edit.mp4","width":320,"height":180,"fps":30},)"
         R"("durationSec":)" +
         shortest(duration) + R"(,"video":[)" + video + "]" + rest + "}";
}

// Plain pairs can be compared and printed by the test library without any support from the warning
// type.
Expected as_pairs(const std::vector<ManifestWarning>& warnings) {
  Expected out;
  for (const auto& w : warnings) out.emplace_back(w.path, w.message);
  return out;
}

// Needs the JSON as well as the decoded manifest, because decoding drops unknown keys. A manifest
// that does not decode fails the test here and gives an empty list, since a function that returns
// a value cannot use the ASSERT macros.
std::vector<ManifestWarning> warnings_of(const std::string& json) {
  auto m = decode_manifest(json);
  EXPECT_TRUE(m) << m.error();
  return m ? manifest_warnings(*m, json) : std::vector<ManifestWarning>{};
}

// The export's runs for `json`, planned from facts as the export finds them: every source
// usable, every font id the bundle lacks drawn in the fallback font.
std::vector<std::vector<std::string>> runs_of(const std::string& json) {
  auto m = decode_manifest(json);
  EXPECT_TRUE(m) << m.error();
  if (!m) return {};
  PlanFacts facts;
  // Sources of the main track and of the layers are looked up in the same map, so both lists have
  // to be filled in.
  for (const auto* list : {&m->video, &m->video_layers}) {
    for (const auto& clip : *list) facts.paths[clip.source_path].kind = PathFacts::Kind::usable;
  }
  // Same file as for an unknown font id below. That is why a misspelt font and no font at all must
  // plan to identical runs.
  facts.fonts[""] = "/fonts/fallback.ttf";
  for (const auto& o : m->overlays) {
    facts.fonts[o.font_id] = vocabulary::knows(vocabulary::kFontId, o.font_id)
                                 ? "/fonts/" + o.font_id + ".ttf"
                                 : "/fonts/fallback.ttf";
  }
  // A fixed folder keeps temporary paths equal between two plans; a fresh one each time would make
  // every comparison fail.
  facts.temp_folder = "/tmp/qv-warnings-test";
  auto plan = plan_render(*m, facts, {});
  EXPECT_TRUE(plan) << plan.error();
  if (!plan) return {};
  // The window runs come first and the main run last, so comparing the lists covers the order of
  // the runs as well as every argument.
  std::vector<std::vector<std::string>> runs = plan->windows;
  runs.push_back(plan->args);
  return runs;
}

// One mistake with the warnings it must give, in order. The name is printed with a failure, as
// many rows look alike.
struct Case {
  const char* name;
  std::string mistaken;
  // The manifest as the export reads the mistake: the same runs, and no warning. Empty
  // where the mistake changes the runs' text (a clip past the end still has its input).
  std::string meant;
  Expected warnings;
};

// Two claims are tested for each mistake: that the warning has the right path and words, and,
// where a second manifest is given, that the export really does what the warning says.
TEST(ManifestWarnings, EachMistakeIsNamedAndRendersAsItsMeaning) {
  const std::string fade = R"(,"xfadeToNext":{"type":"fade","durationSec":0.5})";
  // Left open on purpose: the rows add the easing, the duration and the closing braces, so both
  // manifests of a row differ only in the easing.
  const std::string anim = R"(,"transform":{"scale":1,"x":0,"y":0,"rotation":0,)"
                           R"("anim":{"to":{"scale":1.2,"x":0,"y":0,"rotation":0},)";
  // Ends after the "kind" key; each row supplies the value and closes the object and the list.
  const std::string censor = R"(,"censors":[{"x":0.1,"y":0.1,"w":0.3,"h":0.3,"strength":0.5,)"
                             R"("atSec":0,"durSec":1,"kind":)";
  // The timing rows can be worked out by hand. A clip of 0.01 s is shorter than a frame at 30 fps,
  // about 0.033 s. Two clips of 1 s leave room for a fade of 1 s, not 2. A clip that starts at 2.5
  // s behind one playing from 0 to 3 s appears from 3 s.
  const Case cases[] = {
      {"transition",
       manifest(clip(0, 2, R"(,"xfadeToNext":{"type":"wipe-left","durationSec":0.5})") + "," +
                clip(1.5, 2.5, "", "b")),
       manifest(clip(0, 2, fade) + "," + clip(1.5, 2.5, "", "b")),
       {{"video[0].xfadeToNext.type",
         "unknown transition \"wipe-left\": drawn as \"fade\"; did you mean \"wipeleft\"?"}}},
      {"colour look",
       manifest(clip(0, 4, R"(,"colorLook":"wram")")),
       manifest(clip(0, 4)),
       {{"video[0].colorLook",
         "unknown colour look \"wram\": no look is applied; did you mean \"warm\"?"}}},
      {"font",
       manifest(clip(0, 4), R"(,"overlays":[)" + text(R"(,"fontId":"bebas-neue")") + "]"),
       manifest(clip(0, 4), R"(,"overlays":[)" + text("") + "]"),
       {{"overlays[0].fontId",
         "unknown font \"bebas-neue\": drawn in the fallback font; did you mean \"bebasNeue\"?"}}},
      {"unknown key",
       manifest(clip(0, 4, R"(,"fadeOutSecs":0.5)")),
       manifest(clip(0, 4)),
       {{"video[0].fadeOutSecs",
         "unknown key \"fadeOutSecs\": ignored; did you mean \"fadeOutSec\"?"}}},
      {"unknown key far from any",
       manifest(clip(0, 4), R"(,"soundtrack":[])"),
       manifest(clip(0, 4)),
       {{"soundtrack", "unknown key \"soundtrack\": ignored"}}},
      {"easing",
       manifest(clip(0, 4, anim + R"("easing":"easein","durSec":1}})")),
       manifest(clip(0, 4, anim + R"("easing":"linear","durSec":1}})")),
       {{"video[0].transform.anim.easing",
         "unknown easing \"easein\": moves as \"linear\"; did you mean \"ease-in\"?"}}},
      {"censor kind",
       manifest(clip(0, 4, censor + R"("pixelate"}])")),
       manifest(clip(0, 4, censor + R"("blur"}])")),
       {{"video[0].censors[0].kind", "unknown censor kind \"pixelate\": drawn as \"blur\""}}},
      {"entrance",
       manifest(clip(0, 4), R"(,"overlays":[)" + text(R"(,"entrance":"slidein")") + "]"),
       manifest(clip(0, 4), R"(,"overlays":[)" + text("") + "]"),
       {{"overlays[0].entrance",
         "unknown entrance \"slidein\": shown with a plain fade; did you mean \"slide-in\"?"}}},
      {"entrance direction",
       manifest(clip(0, 4),
                R"(,"overlays":[)" + text(R"(,"entrance":"slide-in","entranceDir":"up")") + "]"),
       manifest(clip(0, 4),
                R"(,"overlays":[)" + text(R"(,"entrance":"slide-in","entranceDir":"left")") + "]"),
       {{"overlays[0].entranceDir", "unknown entrance direction \"up\": slides in from the left"}}},
      {"cross-fade longer than its clips",
       manifest(clip(0, 1, R"(,"xfadeToNext":{"type":"fade","durationSec":2})") + "," +
                    clip(0, 1, "", "b"),
                "", 1),
       manifest(clip(0, 1, R"(,"xfadeToNext":{"type":"fade","durationSec":1})") + "," +
                    clip(0, 1, "", "b"),
                "", 1),
       {{"video[0].xfadeToNext.durationSec",
         "a cross-fade of 2 s is longer than its clips allow: 1 s instead"}}},
      // The looks keep both off the one-clip fast path.
      {"clip shorter than a frame",
       manifest(clip(0, 0.01) + "," + clip(0.01, 3.99, R"(,"colorLook":"warm")", "b")),
       manifest(clip(0.01, 3.99, R"(,"colorLook":"warm")", "b")),
       {{"video[0].durSec", "0.01 s is shorter than a frame at 30 fps: never shown"}}},
      {"speed that cannot play",
       manifest(clip(0, 4, R"(,"speed":0,"colorLook":"warm")")),
       manifest(clip(0, 4, R"(,"speed":1,"colorLook":"warm")")),
       {{"video[0].speed", "speed 0 cannot play: played at 1"}}},
      {"clip over the one before",
       manifest(clip(0, 3) + "," + clip(2.5, 1.5, "", "b")),
       "",
       {{"video[1].atSec", "starts at 2.5 s while the clip before still plays: shown from 3 s"}}},
      {"items after the end",
       manifest(clip(0, 4) + "," + clip(4, 1, "", "b"),
                R"(,"overlays":[)" + text("", 5) +
                    R"(],"audio":[{"sourcePath":"/m/m.wav","srcInSec":0,"durSec":1,"atSec":4.5,)"
                    R"("gain":1}])"),
       "",
       {{"video[1].atSec", "starts at 4 s, at or after the end of the edit (4 s): never shown"},
        {"audio[0].atSec", "starts at 4.5 s, at or after the end of the edit (4 s): never heard"},
        {"overlays[0].atSec",
         "starts at 5 s, at or after the end of the edit (4 s): never shown"}}},
      {"cross-fade from the last clip",
       manifest(clip(0, 4, R"(,"xfadeToNext":{"type":"fade","durationSec":0.5})")),
       "",
       {{"video[0].xfadeToNext", "the last clip has nothing to cross-fade into: no fade"}}},
      {"text colour",
       manifest(clip(0, 4), R"(,"overlays":[)" + text("", 0.5, "#ffd16") + "]"),
       "",
       {{"overlays[0].color", "\"#ffd16\" is not a colour \"#RRGGBB\": drawn in white"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole list must match, so an additional warning fails the row just as a missing one
    // does.
    EXPECT_EQ(as_pairs(warnings_of(c.mistaken)), c.warnings);
    if (c.meant.empty()) continue;
    // If the corrected manifest gave a warning too, it would not be the plain statement of what
    // the mistake means, and the comparison of runs would prove less.
    EXPECT_EQ(as_pairs(warnings_of(c.meant)), Expected{});
    EXPECT_EQ(runs_of(c.mistaken), runs_of(c.meant));
  }
}

// What the page sends through check_manifest: keys found in the argument itself, at any
// depth, and none in a record given as the array of its fields.
TEST(ManifestWarnings, UnknownKeysAtEveryDepth) {
  // Misspelt keys sit in the root, in a clip's effects and two records deep in its crop. The layer
  // is written as an array of values and so has no keys to report.
  const std::string json =
      manifest(clip(0, 4,
                    R"(,"effects":{"vignete":0.5},"transform":{"scale":1,"x":0,"y":0,"rotation":0,)"
                    R"("crop":{"l":0,"t":0,"r":0,"b":0,"w":1}})"),
               R"(,"output2":1,"videoLayers":[["/m/b.mp4",0,1,0]])");
  auto document = json::Document::parse(json);
  ASSERT_TRUE(document) << document.error();
  // The warnings follow the order of the text. A suggestion is added for a near miss such as
  // "vignete", but not for "w", although the crop has other keys of one letter.
  EXPECT_EQ(as_pairs(unknown_keys(document->root())),
            (Expected{{"video[0].effects.vignete",
                       "unknown key \"vignete\": ignored; did you mean \"vignette\"?"},
                      {"video[0].transform.crop.w", "unknown key \"w\": ignored"},
                      {"output2", "unknown key \"output2\": ignored; did you mean \"output\"?"}}));
}

// The page's question, through the command table: names and keys from the argument's own
// text, and a text no installed font draws.
TEST(ManifestWarnings, CheckManifestAnswersThePage) {
  testing::AppFixture f;
  const std::string json = manifest(
      clip(0, 2, R"(,"xfadeToNext":{"type":"wipe-left","durationSec":0.5},"colour":"warm")") + "," +
          clip(1.5, 2.5, "", "b"),
      R"(,"overlays":[{"text":"\uE000","atSec":0,"durSec":1,"yFrac":0.5,"color":"#ffffff",)"
      R"("sizePct":6}])");
  auto reply = f.call("check_manifest", R"({"manifest":)" + json + "}");
  ASSERT_TRUE(reply) << reply.error();
  // The unknown key comes first although it stands after the transition in the clip's text, and
  // the font warning comes last. The middle piece is an ordinary string literal, so here the
  // compiler itself makes the character that the reply shows unescaped.
  EXPECT_EQ(*reply,
            R"([{"path":"video[0].colour","message":"unknown key \"colour\": ignored"},)"
            R"({"path":"video[0].xfadeToNext.type","message":"unknown transition \"wipe-left\": )"
            R"(drawn as \"fade\"; did you mean \"wipeleft\"?"},)"
            R"({"path":"overlays[0].text","message":"no installed font has \")"
            "\uE000"
            R"(\": drawn as boxes"}])");
  // A manifest that lacks required fields is an error and not a list of warnings.
  auto refused = f.call("check_manifest", R"({"manifest":{"version":1}})");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("check_manifest"), std::string::npos) << refused.error();
}

// Warnings are bounded: a few of each kind (a field of every item of a list is one kind),
// in order, then one line per kind saying how many more there were.
TEST(ManifestWarnings, AFewOfEachKindThenHowManyMore) {
  // Eight colour warnings with two look warnings mixed in among the first, and one for a root key.
  // This shows that kinds are counted separately even when they alternate.
  std::vector<ManifestWarning> many;
  for (int i = 0; i < 8; ++i) {
    many.push_back({"overlays[" + std::to_string(i) + "].color", "colour " + std::to_string(i)});
    if (i < 2) many.push_back({"video[" + std::to_string(i) + "].look", "look"});
  }
  many.push_back({"output2", "unknown key"});
  // A kind is the path without its index, as in "overlays[].color". With a limit of 3, eight
  // colours leave 5 to be summed up at the end; the looks and the root key stay under the limit
  // and get no such line.
  EXPECT_EQ(as_pairs(bounded_warnings(many, 3)),
            (Expected{{"overlays[0].color", "colour 0"},
                      {"video[0].look", "look"},
                      {"overlays[1].color", "colour 1"},
                      {"video[1].look", "look"},
                      {"overlays[2].color", "colour 2"},
                      {"output2", "unknown key"},
                      {"overlays[].color", "5 more warnings like the 3 above"}}));
  // The first four entries hold two of each kind, below the limit, so the list must come back
  // unchanged.
  many.resize(4);
  EXPECT_EQ(as_pairs(bounded_warnings(many, 3)), as_pairs(many));
}

// An edit the export would refuse for its size is told so alone, before a warning is
// worked out for any of its items: a million overlays cost no million warnings.
TEST(ManifestWarnings, CheckManifestOfTooManyOverlaysSaysSoAlone) {
  testing::AppFixture f;
  std::string overlays;
  // 5000 overlays are well past the 1023 named in the refusal below.
  for (int i = 0; i < 5000; ++i) {
    overlays += std::string(i ? "," : "") +
                R"({"text":"a","atSec":0,"durSec":1,"yFrac":0.5,"color":"#fff","sizePct":5})";
  }
  auto reply =
      f.call("check_manifest",
             R"({"manifest":)" + manifest(clip(0, 2), R"(,"overlays":[)" + overlays + "]") + "}");
  ASSERT_TRUE(reply) << reply.error();
  // The path is empty because the message concerns the manifest as a whole. The last piece needs
  // the delimiter x, since the text itself contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(*reply,
            R"([{"path":"","message":"the export refuses this manifest: timeline has too many )"
            R"x(text overlays for one export (5000 > 1023)"}])x");
}

TEST(ManifestWarnings, TheShowcaseHasNone) {
  // Read from the source tree, whose path must be defined when the test is built, so the test does
  // not depend on the folder it is started from.
  const std::string json =
      testing::read_file(std::filesystem::path(QV_SOURCE_DIR) / "showcase" / "showcase.json");
  // An empty list alone would also result from a manifest that does not decode, but warnings_of
  // has then already failed the test.
  EXPECT_EQ(as_pairs(warnings_of(json)), Expected{});
}

}  // namespace
}  // namespace qv
