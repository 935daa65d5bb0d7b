// Texts in scripts the brand fonts lack: drawn with an installed font that has them, and the
// author told what no font can draw.
#include "export/text_fonts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/prepare.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::bin_dir;

// The font packages scripts/setup.sh installs.
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";
const fs::path kWenQuanYi = "/usr/share/fonts/truetype/wqy";
const fs::path kLohit = "/usr/share/fonts/truetype/lohit-devanagari";

fs::path brand(const std::string& file) { return bin_dir() / "fonts" / file; }

// A fontconfig configuration that lists the fonts in `dirs` only, so that what is found does
// not depend on the machine's other fonts, with `scan_rules` changing what it finds in them.
fs::path write_fontconfig(const fs::path& folder, const std::vector<fs::path>& dirs,
                          const std::string& scan_rules = "") {
  std::string conf =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n";
  for (const fs::path& dir : dirs) conf += "<dir>" + dir.string() + "</dir>\n";
  conf += "<cachedir>" + (folder / "cache").string() + "</cachedir>\n" + scan_rules;
  const fs::path file = folder / "fonts.conf";
  testing::write_file(file, conf + "</fontconfig>\n");
  return file;
}

// Lohit taken for a colour font, as an emoji font is one.
constexpr const char* kLohitInColour =
    "<match target=\"scan\"><test name=\"family\"><string>Lohit Devanagari</string></test>"
    "<edit name=\"color\" mode=\"assign\"><bool>true</bool></edit></match>";
// DejaVu Sans Bold with the Arabic letters but not the forms they take in a word, as some
// Arabic fonts are made.
constexpr const char* kBoldWithoutJoinedForms =
    "<match target=\"scan\"><test name=\"family\"><string>DejaVu Sans</string></test>"
    "<test name=\"weight\"><const>bold</const></test><edit name=\"charset\" mode=\"assign\">"
    "<minus><name>charset</name><charset><range><int>0xFE70</int><int>0xFEFF</int></range>"
    "</charset></minus></edit></match>";

Overlay overlay(const std::string& text, const std::string& font_id = "anton") {
  Overlay o;
  o.text = text;
  o.font_id = font_id;
  o.dur_sec = 1;
  o.size_pct = 30;
  o.y_frac = 0.5;
  o.color = "#ffffff";
  return o;
}

RenderManifest with_overlays(std::vector<Overlay> overlays) {
  RenderManifest m;
  m.overlays = std::move(overlays);
  return m;
}

std::vector<std::string> messages(const std::vector<ManifestWarning>& warnings) {
  std::vector<std::string> out;
  for (const auto& w : warnings) out.push_back(w.path + ": " + w.message);
  return out;
}

class TextFontsTest : public ::testing::Test {
 protected:
  FontDirs fonts(const std::vector<fs::path>& dirs, const std::string& scan_rules = "") {
    FontDirs fonts;
    fonts.resource_dir = bin_dir();
    fonts.fontconfig_file = write_fontconfig(temp_.path(), dirs, scan_rules);
    return fonts;
  }

  testing::TempDir temp_;
};

TEST_F(TextFontsTest, ATextIsDrawnWithAFontThatHasIt) {
  const FontDirs installed = fonts({kDejaVu, kWenQuanYi, kLohit});
  struct Case {
    const char* name;
    std::string text, font_id;
    fs::path font;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"Latin keeps its brand font", "Hello, Café", "anton", brand("Anton-Regular.ttf"), {}},
      {"Japanese", "日本語のテキスト", "anton", kWenQuanYi / "wqy-microhei.ttc", {}},
      {"Chinese", "中文字幕", "inter", kWenQuanYi / "wqy-microhei.ttc", {}},
      {"Korean", "한국어 자막", "anton", kWenQuanYi / "wqy-microhei.ttc", {}},
      {"Hebrew, in the bold sans-serif", "שלום עולם", "anton", kDejaVu / "DejaVuSans-Bold.ttf", {}},
      {"Arabic, whose joined forms DejaVu has",
       "مرحبا بالعالم",
       "anton",
       kDejaVu / "DejaVuSans-Bold.ttf",
       {}},
      {"Devanagari", "नमस्ते", "anton", kLohit / "Lohit-Devanagari.ttf", {}},
      {"a brand font that has the script keeps it", "नमस्ते", "baloo2", brand("Baloo2-Bold.ttf"), {}},
      {"the fallback brand font, for an unknown id",
       "Hi",
       "comic",
       brand("SpaceGrotesk-SemiBold.ttf"),
       {}},
      {"a character no font has leaves the brand font",
       "ok \uE000",
       "anton",
       brand("Anton-Regular.ttf"),
       {"overlays[0].text: no installed font has \"\uE000\": drawn as boxes"}},
      {"emoji without an emoji font",
       "Go 🎬🎬",
       "anton",
       brand("Anton-Regular.ttf"),
       {"overlays[0].text: no installed font has \"🎬\": drawn as boxes"}},
      {"what no font has does not keep the rest from a font",
       "日本 \U0010FFFD\uE000",
       "anton",
       kWenQuanYi / "wqy-microhei.ttc",
       {"overlays[0].text: no installed font has \"\U0010FFFD\uE000\": drawn as boxes"}},
      {"scripts no one font has: the font with the most",
       "日本語 न",
       "anton",
       kWenQuanYi / "wqy-microhei.ttc",
       {"overlays[0].text: no installed font has all of the text: \"न\" drawn as boxes"}},
  };
  for (const auto& c : cases) {
    const std::vector<Overlay> overlays = {overlay(c.text, c.font_id)};
    const auto chosen = text_fonts(overlays, false, installed);
    ASSERT_EQ(chosen.size(), 1u) << c.name;
    EXPECT_EQ(chosen.at(0).file, c.font) << c.name;
    EXPECT_EQ(chosen.at(0).installed, c.font.parent_path() != bin_dir() / "fonts") << c.name;
    EXPECT_EQ(messages(text_font_warnings(with_overlays(overlays), installed)), c.warnings)
        << c.name;
  }
}

TEST_F(TextFontsTest, OnlyAColourFontHasItIsToldApart) {
  // drawtext cannot draw a colour font: Lohit, taken for one, is no choice.
  const FontDirs installed = fonts({kDejaVu, kLohit}, kLohitInColour);
  const std::vector<Overlay> overlays = {overlay("नमस्ते ok")};
  EXPECT_EQ(text_fonts(overlays, false, installed).at(0).file, brand("Anton-Regular.ttf"));
  EXPECT_EQ(messages(text_font_warnings(with_overlays(overlays), installed)),
            std::vector<std::string>{"overlays[0].text: only colour fonts have \"नमस्ते\", "
                                     "which ffmpeg cannot draw: drawn as boxes"});
}

TEST_F(TextFontsTest, ArabicTakesAFontWithTheFormsItIsDrawnIn) {
  // drawtext draws an Arabic letter in the form its place in the word takes, so a font with
  // the letters alone would draw boxes.
  const FontDirs installed = fonts({kDejaVu}, kBoldWithoutJoinedForms);
  const std::vector<Overlay> overlays = {overlay("مرحبا")};
  EXPECT_EQ(text_fonts(overlays, false, installed).at(0).file, kDejaVu / "DejaVuSans.ttf");
  EXPECT_TRUE(text_font_warnings(with_overlays(overlays), installed).empty());
}

TEST_F(TextFontsTest, WarningsNameEachDrawnOverlayThatLacksAFont) {
  const FontDirs installed = fonts({kDejaVu});
  Overlay subtitled = overlay("\uE001");
  subtitled.via_ass = true;
  Overlay blank = overlay("   ");
  RenderManifest m =
      with_overlays({overlay("fine"), blank, overlay("\uE000"), subtitled, overlay("日本")});
  const std::vector<std::string> all = {
      "overlays[2].text: no installed font has \"\uE000\": drawn as boxes",
      "overlays[3].text: no installed font has \"\uE001\": drawn as boxes",
      "overlays[4].text: no installed font has \"日本\": drawn as boxes"};
  EXPECT_EQ(messages(text_font_warnings(m, installed)), all);

  // With captions, the subtitles draw overlay 3, with fonts of their own.
  m.caption_ass = "[Script Info]\n";
  EXPECT_EQ(messages(text_font_warnings(m, installed)), (std::vector<std::string>{all[0], all[2]}));
}

TEST_F(TextFontsTest, OnlyTextsTheirFontLacksChangeTheirDrawtextFilter) {
  FontDirs installed = fonts({kDejaVu, kWenQuanYi});
  ExportTempDir temp(temp_.path());
  auto filters = build_overlays(installed, {overlay("Hello"), overlay("日本語")}, 90, temp, false);
  ASSERT_TRUE(filters.ok()) << filters.error();
  const std::string tail =
      ":fontcolor=0xFFFFFF:fontsize='27':x='0.5000*w-text_w/2':y='h*0.5000-text_h/2'"
      ":enable='between(t,0.000,1.000)'"
      ":alpha='(clip((t-0.000)/0.350,0,1))*(clip((1.000-t)/0.350,0,1))'";
  auto head = [&temp](const fs::path& font, int i) {
    return "drawtext=fontfile='" + font.string() + "':textfile='" + temp.path().string() + "/ov" +
           std::to_string(i) + ".txt'";
  };
  EXPECT_EQ(*filters, head(brand("Anton-Regular.ttf"), 0) + tail + "," +
                          head(kWenQuanYi / "wqy-microhei.ttc", 1) + tail);
}

// Whole exports with the real ffmpeg and the machine's own fonts, one frame of each looked
// at. One export a text: frames of one video are encoded against each other, so the same
// picture at two times need not come out the same.
class TextRenderTest : public ::testing::Test {
 protected:
  // The RGB bytes of the frame in the middle of a 0.2 s export of `text` over blue.
  std::string frame_of(const std::string& text) {
    const fs::path out = temp_ / ("text" + std::to_string(renders_++) + ".mp4");
    RenderManifest m;
    m.version = 1;
    m.output = {out.string(), 160, 90, 30};
    m.duration_sec = 0.2;
    RenderSegment clip;
    clip.source_path = testing::colour_media().blue.path;
    clip.dur_sec = m.duration_sec;
    m.video = {clip};
    Overlay o = overlay(text);
    o.dur_sec = m.duration_sec;
    o.entrance_dur_sec = 0.01;  // at full strength from the second frame on
    m.overlays = {o};
    auto plan = testing::plan_with_real_ffmpeg(m, temp_.path());
    if (!plan.ok()) return "plan failed: " + plan.error();
    if (auto error = testing::run_plan(*plan)) return "export failed: " + *error;
    const fs::path raw = out.string() + ".rgb";
    if (auto error = testing::run_ffmpeg({"-y", "-loglevel", "error", "-i", out.string(), "-vf",
                                          "select=eq(n\\,3)", "-frames:v", "1", "-f", "rawvideo",
                                          "-pix_fmt", "rgb24", raw.string()})) {
      return "frame failed: " + *error;
    }
    return testing::read_file(raw);
  }

  static constexpr std::size_t kFrameBytes = 160 * 90 * 3;
  testing::TempDir temp_;
  int renders_ = 0;
};

TEST_F(TextRenderTest, EachScriptIsDrawnInItsGlyphs) {
  // Boxes look alike whatever they stand for: a text and its letters in another order give
  // the same frame unless the glyphs are drawn.
  struct Case {
    const char* script;
    std::string text, reordered;
  };
  const Case cases[] = {
      {"Japanese", "日本語", "語本日"}, {"Chinese", "中文字", "字文中"},
      {"Korean", "한국어", "어국한"},   {"Arabic", "مرحبا", "ابحرم"},
      {"Hebrew", "שלום", "םולש"},       {"Devanagari", "नमस्ते", "तेनमस्"},
  };
  for (const auto& c : cases) {
    const std::string frame = frame_of(c.text), other = frame_of(c.reordered);
    ASSERT_EQ(frame.size(), kFrameBytes) << c.script << ": " << frame;
    ASSERT_EQ(other.size(), kFrameBytes) << c.script << ": " << other;
    EXPECT_TRUE(frame != other) << c.script << ": the same frame";
  }
}

TEST_F(TextRenderTest, RightToLeftTextReadsFromTheRight) {
  // A line that starts right-to-left is laid out from the right, its Latin word to the left
  // of it: as the same words drawn the other way round from the left.
  struct Case {
    const char* script;
    std::string text, from_the_left;
  };
  const Case cases[] = {
      {"Hebrew", "שלום abc", "abc שלום"},
      {"Arabic", "مرحبا abc", "abc مرحبا"},
  };
  for (const auto& c : cases) {
    const std::string frame = frame_of(c.text), other = frame_of(c.from_the_left);
    ASSERT_EQ(frame.size(), kFrameBytes) << c.script << ": " << frame;
    EXPECT_TRUE(frame == other) << c.script << ": different frames";
  }
}

}  // namespace
}  // namespace qv
