/*
 * Checks how a list of text overlays becomes a comma-joined chain of drawtext filters plus one
 * text file per drawn overlay. The fixture builds a private tree of fake fonts and an empty
 * working directory; a test then alters a base overlay, passes it to build_overlays and compares
 * the returned filter text, the files in the temp directory or the error. Filter and file are tied
 * together by the overlay's index in the list, so both sides are checked. Font lookup and the
 * tail_chars helper are also tested directly.
 */
#include "export/prepare.h"

#include "base/utf8.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A fresh directory made with mkdtemp, removed with its contents.
class ScratchDir {
 public:
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated buffer, and path_
  // can be set only after it returns.
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "qv-overlays-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the whole test process.
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The parent directories come first because ofstream does not create them. The content is no font,
// so results can depend only on where the file is and that it is a regular file.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "not really a font";
}

// A missing file throws, which keeps it distinct from an empty one, for which the result is an
// empty string. Binary mode leaves line endings as they were written.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Directory iteration has no set order; a set makes the result comparable. Subdirectories are
// listed by name but not entered.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// 5% of 1080 lines gives font size 54; 1 s to 3 s gives a 0.350 s fade.
Overlay base_overlay() {
  Overlay o;
  o.text = "Hi";
  o.at_sec = 1;
  o.dur_sec = 2;
  o.x_frac = 0.5;
  o.y_frac = 0.8;
  o.size_pct = 5;
  o.color = "#ff8800";
  o.font_id = "inter";
  return o;
}

// The relative "fonts" lookup depends on the working directory, so every test runs in an
// empty one; the brand fonts live in a fake resource dir holding only Inter and the
// fallback, and no system font exists.
class OverlaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    touch(res() / "fonts" / "Inter-SemiBold.ttf");
    touch(res() / "fonts" / "SpaceGrotesk-SemiBold.ttf");
    fs::create_directories(cwd());
    saved_cwd_ = fs::current_path();
    fs::current_path(cwd());
    fonts_.resource_dir = res();
    fonts_.system_fallbacks = {root_.path() / "no-such-system-font.ttf"};
  }
  // The process must leave the scratch directory before root_ is destroyed. Otherwise the next
  // SetUp would call current_path() from a directory that no longer exists. gtest runs TearDown
  // before the fixture's destructor, so the order holds.
  void TearDown() override { fs::current_path(saved_cwd_); }

  fs::path res() const { return root_.path() / "res"; }
  fs::path cwd() const { return root_.path() / "cwd"; }
  std::string font(const std::string& file) const { return (res() / "fonts" / file).string(); }

  // The start of overlay i's filter drawn with the given font file.
  std::string head(const std::string& font_file, int i) const {
    // The paths go in without escaping, so this suits only paths free of quotes and backslashes.
    // The quoting test spells out its expected text itself for that reason.
    return "drawtext=fontfile='" + font(font_file) + "':textfile='" + temp_.path().string() +
           "/ov" + std::to_string(i) + ".txt'";
  }

  // Repeated calls in one test share temp_, so a later call finds the files of an earlier one.
  // Tests that look at which files exist use a fresh directory or a single call.
  Result<std::string> build(const std::vector<Overlay>& overlays, bool burn_in = false,
                            std::uint32_t height = 1080) {
    return build_overlays(fonts_, overlays, height, temp_, burn_in);
  }

  // Order matters: temp_ takes its parent from root_, so root_ must be constructed first, and it
  // is then destroyed last.
  ScratchDir root_;
  ExportTempDir temp_{root_.path()};
  FontDirs fonts_;
  fs::path saved_cwd_;
};

// What follows the two file options for base_overlay() with no entrance or decoration. The alpha
// is the product of a rise and a fall: at t=1.175 the rise is 0.175/0.350 = 0.5 and the fall is
// clipped to 1, so the text is half opaque. The single quotes keep the commas inside the
// expressions from being read as separators between filters.
constexpr const char* kPlainTail =
    ":fontcolor=0xFF8800:fontsize='54':x='0.5000*w-text_w/2':y='h*0.8000-text_h/2'"
    ":enable='between(t,1.000,3.000)'"
    ":alpha='(clip((t-1.000)/0.350,0,1))*(clip((3.000-t)/0.350,0,1))'";

// Entrances work through a progress p = clip((t-start)/length,0,1). Fade-up, typewriter and
// slide-in ease it as 1-(1-p)*(1-p); the offset is multiplied by one minus that, so it reaches
// zero at p=1. At p=0.5 a fade-up still sits 0.25*0.06*h = 0.015*h below its place. Bounce and pop
// use a cubic that passes 1 before settling: at p=0.5 it is about 1.088, so pop draws size 55 on
// its way from 43 to 54.
TEST_F(OverlaysTest, EachEntranceAndDecorationGivesItsDrawtextFilter) {
  struct Case {
    const char* name;
    const char* entrance;
    const char* entrance_dir;
    double entrance_dur_sec;
    bool box, scrim, outline, shadow;
    // Compared in full, so the order of the options counts as well as their values. drawtext has a
    // single box per filter, which is why box and scrim together must yield just one of them.
    const char* tail;  // after fontfile and textfile
  };
  const Case cases[] = {
      {"none", "", "", 0, false, false, false, false, kPlainTail},
      {"unknown entrance draws like none", "zoom", "", 0, false, false, false, false, kPlainTail},
      {"fade-up with box", "fade-up", "", 0, true, false, false, false,
       ":fontcolor=0xFF8800:fontsize='54':x='0.5000*w-text_w/2':y='(h*0.8000-text_h/2)+(1-(1-(1-"
       "clip((t-1.000)/0.350,0,1))*(1-clip((t-1.000)/0.350,0,1))))*0.06*h':box=1:boxcolor="
       "0x07070A@0.72:boxborderw=19:enable='between(t,1.000,3.000)':alpha='(clip((t-1.000)/0.350,"
       "0,1))*(clip((3.000-t)/0.350,0,1))'"},
      {"typewriter with scrim and its own entrance length", "typewriter", "", 0.5, false, true,
       false, false,
       ":fontcolor=0xFF8800:fontsize='54':x='0.5000*w-text_w/2':y='(h*0.8000-text_h/2)+(1-(1-(1-"
       "clip((t-1.000)/0.500,0,1))*(1-clip((t-1.000)/0.500,0,1))))*0.06*h':box=1:boxcolor="
       "0x000000@0.42:boxborderw=38:enable='between(t,1.000,3.000)':alpha='(clip((t-1.000)/0.500,"
       "0,1))*(clip((3.000-t)/0.350,0,1))'"},
      {"bounce with outline", "bounce", "", 0, false, false, true, false,
       ":fontcolor=0xFF8800:fontsize='54':x='0.5000*w-text_w/2':y='(h*0.8000-text_h/2)+(1-(1+"
       "2.70158*(clip((t-1.000)/0.350,0,1)-1)*(clip((t-1.000)/0.350,0,1)-1)*(clip((t-1.000)/0.350,"
       "0,1)-1)+1.70158*(clip((t-1.000)/0.350,0,1)-1)*(clip((t-1.000)/0.350,0,1)-1)))*0.05*h'"
       ":borderw=3:bordercolor=0x07070A@0.92:enable='between(t,1.000,3.000)':alpha='(clip((t-"
       "1.000)/0.350,0,1))*(clip((3.000-t)/0.350,0,1))'"},
      {"slide-in from the right with shadow", "slide-in", "right", 0, false, false, false, true,
       ":fontcolor=0xFF8800:fontsize='54':x='(0.5000*w-text_w/2)+0.6*w*(1-(1-(1-clip((t-1.000)/"
       "0.350,0,1))*(1-clip((t-1.000)/0.350,0,1))))':y='h*0.8000-text_h/2':shadowx=3:shadowy=3"
       ":shadowcolor=0x07070A@0.85:enable='between(t,1.000,3.000)':alpha='clip((3.000-t)/0.350,0,"
       "1)'"},
      {"slide-in from the left, box wins over scrim, all decorations", "slide-in", "left", 0, true,
       true, true, true,
       ":fontcolor=0xFF8800:fontsize='54':x='(0.5000*w-text_w/2)-0.6*w*(1-(1-(1-clip((t-1.000)/"
       "0.350,0,1))*(1-clip((t-1.000)/0.350,0,1))))':y='h*0.8000-text_h/2':box=1:boxcolor="
       "0x07070A@0.72:boxborderw=19:borderw=3:bordercolor=0x07070A@0.92:shadowx=3:shadowy=3"
       ":shadowcolor=0x07070A@0.85:enable='between(t,1.000,3.000)':alpha='clip((3.000-t)/0.350,0,"
       "1)'"},
      {"slide-in without a direction comes from the left", "slide-in", "", 0, false, false, false,
       false,
       ":fontcolor=0xFF8800:fontsize='54':x='(0.5000*w-text_w/2)-0.6*w*(1-(1-(1-clip((t-1.000)/"
       "0.350,0,1))*(1-clip((t-1.000)/0.350,0,1))))':y='h*0.8000-text_h/2':enable='between(t,"
       "1.000,3.000)':alpha='clip((3.000-t)/0.350,0,1)'"},
      {"pop", "pop", "", 0, false, false, false, false,
       ":fontcolor=0xFF8800:fontsize='round(54*(0.8+0.2*(1+2.70158*(clip((t-1.000)/0.350,0,1)-1)*"
       "(clip((t-1.000)/0.350,0,1)-1)*(clip((t-1.000)/0.350,0,1)-1)+1.70158*(clip((t-1.000)/0.350,"
       "0,1)-1)*(clip((t-1.000)/0.350,0,1)-1))))':x='0.5000*w-text_w/2':y='h*0.8000-text_h/2'"
       ":enable='between(t,1.000,3.000)':alpha='(clip((t-1.000)/0.350,0,1))*(clip((3.000-t)/"
       "0.350,0,1))'"},
  };
  for (const auto& c : cases) {
    Overlay o = base_overlay();
    o.entrance = c.entrance;
    o.entrance_dir = c.entrance_dir;
    // Zero means no length of its own, and the entrance then takes the 0.350 s of the fade. The
    // typewriter case sets 0.5, which changes the rise but leaves the closing fade at 0.350.
    o.entrance_dur_sec = c.entrance_dur_sec;
    o.box = c.box;
    o.scrim = c.scrim;
    o.outline = c.outline;
    o.shadow = c.shadow;
    auto result = build({o});
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(*result, head("Inter-SemiBold.ttf", 0) + c.tail) << c.name;
  }
}

// Each row changes one aspect of the base overlay and looks for just the parts of the filter that
// it affects. Font size is a percentage of the height: 5% of 1080 is 54, 5% of 720 is 36. A scale
// that is zero, negative or not finite counts as 1, and a colour that is not six hex digits after
// trimming and dropping leading # signs becomes white.
TEST_F(OverlaysTest, SizesColoursAndTimesFollowTheOverlay) {
  struct Case {
    const char* name;
    void (*change)(Overlay&);
    std::uint32_t height;
    std::vector<std::string> expected;  // substrings of the filter
  };
  const Case cases[] = {
      {"sizePct 5 at 1080",
       [](Overlay& o) { o.box = true; },
       1080,
       {"fontsize='54'", ":boxborderw=19:"}},
      {"sizePct 5 at 720", [](Overlay&) {}, 720, {"fontsize='36'"}},
      {"sizePct 0.1 is raised to 8",
       [](Overlay& o) {
         // 0.1% of 1080 is about 1, well below the minimum of 8. The decorations are sized from
         // the raised value: the box border is 3 here against 19 at size 54.
         o.size_pct = 0.1;
         o.box = true;
         o.outline = true;
         o.shadow = true;
       },
       1080,
       {"fontsize='8'", ":boxborderw=3:", ":borderw=2:", ":shadowx=1:shadowy=1:"}},
      {"sizePct NaN is raised to 8", [](Overlay& o) { o.size_pct = kNaN; }, 1080, {"fontsize='8'"}},
      {"scale 2 doubles", [](Overlay& o) { o.scale = 2; }, 1080, {"fontsize='108'"}},
      {"scale 0 acts as 1", [](Overlay& o) { o.scale = 0; }, 1080, {"fontsize='54'"}},
      {"scale -1 acts as 1", [](Overlay& o) { o.scale = -1; }, 1080, {"fontsize='54'"}},
      {"scale NaN acts as 1", [](Overlay& o) { o.scale = kNaN; }, 1080, {"fontsize='54'"}},
      {"scale infinity acts as 1", [](Overlay& o) { o.scale = kInf; }, 1080, {"fontsize='54'"}},
      {"colour ##abcdef", [](Overlay& o) { o.color = "##abcdef"; }, 1080, {":fontcolor=0xABCDEF:"}},
      {"colour without # and padded",
       [](Overlay& o) { o.color = " a1B2c3 "; },
       1080,
       {":fontcolor=0xA1B2C3:"}},
      {"colour red", [](Overlay& o) { o.color = "red"; }, 1080, {":fontcolor=white:"}},
      {"colour #abc", [](Overlay& o) { o.color = "#abc"; }, 1080, {":fontcolor=white:"}},
      {"colour of seven digits",
       [](Overlay& o) { o.color = "#ff88001"; },
       1080,
       {":fontcolor=white:"}},
      {"colour with a non-hex digit",
       [](Overlay& o) { o.color = "#ff88zz"; },
       1080,
       {":fontcolor=white:"}},
      {"no colour", [](Overlay& o) { o.color = ""; }, 1080, {":fontcolor=white:"}},
      {"position",
       [](Overlay& o) {
         o.x_frac = 0.25;
         o.y_frac = 0.1;
       },
       1080,
       {":x='0.2500*w-text_w/2':y='h*0.1000-text_h/2':"}},
      {"atSec -1 starts at 0",
       [](Overlay& o) {
         // The end is worked out from the original start, -1+3 = 2, and only then is the start
         // moved to 0. The part before zero is lost; the overlay does not run on to 3.
         o.at_sec = -1;
         o.dur_sec = 3;
       },
       1080,
       {":enable='between(t,0.000,2.000)'", "clip((t-0.000)/0.350,0,1)"}},
      {"a tiny duration lasts at least 0.001 s",
       [](Overlay& o) {
         // Printed with three decimals, 0.0001 would become 0.000 and leave no time to show the
         // text. The fade length is a divisor, so it too must not be printed as 0.000.
         o.at_sec = 0;
         o.dur_sec = 0.0001;
       },
       1080,
       {":enable='between(t,0.000,0.001)'", "clip((0.001-t)/0.001,0,1)"}},
      {"a NaN duration lasts 0.001 s",
       [](Overlay& o) { o.dur_sec = kNaN; },
       1080,
       {":enable='between(t,1.000,1.001)'"}},
      {"a short overlay fades for half its length",
       [](Overlay& o) { o.dur_sec = 0.4; },
       1080,
       {"clip((1.400-t)/0.200,0,1)", "clip((t-1.000)/0.200,0,1)"}},
      {"entranceDurSec 0.25 sets the entrance",
       [](Overlay& o) { o.entrance_dur_sec = 0.25; },
       1080,
       {"clip((t-1.000)/0.250,0,1)", "clip((3.000-t)/0.350,0,1)"}},
      {"entranceDurSec 0.001 falls back to the fade",
       [](Overlay& o) { o.entrance_dur_sec = 0.001; },
       1080,
       {"clip((t-1.000)/0.350,0,1)"}},
  };
  for (const auto& c : cases) {
    // A fresh overlay per row keeps one row's change from leaking into the next.
    Overlay o = base_overlay();
    c.change(o);
    auto result = build({o}, false, c.height);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    for (const auto& part : c.expected) {
      EXPECT_NE(result->find(part), std::string::npos) << c.name << ": " << part << "\n" << *result;
    }
  }
}

// Percent signs and backslashes are special to drawtext even in a text file, so each gets a
// backslash. Upper-casing works on Unicode and can lengthen the text: ß becomes SS, and ΐ becomes
// three code points. Direction is decided line by line from the first strong letter, so digits and
// guillemets at the start are passed over: "123 שלום" is wrapped in the embedding marks while "abc
// שלום" is not.
TEST_F(OverlaysTest, TextFileHoldsTheTrimmedEscapedText) {
  struct Case {
    std::string text;
    bool upper;
    std::string file;
  };
  const Case cases[] = {
      {"50%\\", false, "50\\%\\\\"},
      {"  \t Hello world \n", false, "Hello world"},
      {"\u00A0Hi there\u3000", false, "Hi there"},
      {"Mixed Case", false, "Mixed Case"},
      {"100%", true, "100\\%"},
      {"straße café", true, "STRASSE CAFÉ"},
      {"ÿ ı ſ µ", true, "Ÿ I S Μ"},
      {"łódź žluťoučký", true, "ŁÓDŹ ŽLUŤOUČKÝ"},
      {"ελληνικός ΐ", true, "ΕΛΛΗΝΙΚΌΣ \u0399\u0308\u0301"},
      {"привет, ёж", true, "ПРИВЕТ, ЁЖ"},
      {"日本 ok 🎬", true, "日本 OK 🎬"},
      // A line that starts right-to-left is embedded as such; one that does not is left.
      {"שלום abc", false, "\u202Bשלום abc\u202C"},
      {"abc שלום", false, "abc שלום"},
      {"«مرحبا» 2024!\nok\r\n123 שלום", false,
       "\u202B«مرحبا» 2024!\u202C\nok\r\n\u202B123 שלום\u202C"},
      {"12 % ?", false, "12 \\% ?"},
  };
  for (const auto& c : cases) {
    Overlay o = base_overlay();
    o.text = c.text;
    o.upper = c.upper;
    auto result = build({o});
    ASSERT_TRUE(result.ok()) << c.text << ": " << result.error();
    // Every row writes the same ov0.txt, so the build must replace the old content entirely; a
    // leftover tail from a longer text would show up here.
    EXPECT_EQ(read(temp_.path() / "ov0.txt"), c.file) << c.text;
  }
}

TEST_F(OverlaysTest, SkippedOverlaysWriteNothingButKeepTheirIndex) {
  std::vector<Overlay> overlays(6, base_overlay());
  overlays[1].text = "  ";
  overlays[2].dur_sec = 0;
  overlays[3].text = "\u3000\t";
  overlays[4].dur_sec = -1;
  overlays[5].text = "Bye";
  auto result = build(overlays);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, head("Inter-SemiBold.ttf", 0) + kPlainTail + "," +
                         head("Inter-SemiBold.ttf", 5) + kPlainTail);
  EXPECT_EQ(entries(temp_.path()), (std::set<std::string>{"ov0.txt", "ov5.txt"}));
  EXPECT_EQ(read(temp_.path() / "ov5.txt"), "Bye");
}

TEST_F(OverlaysTest, BurnInLeavesViaAssOverlaysToTheSubtitles) {
  struct Case {
    bool burn_in, via_ass, drawn;
  };
  const Case cases[] = {{true, true, false}, {false, true, true}, {true, false, true}};
  for (const auto& c : cases) {
    // A new directory for each row, since an ov0.txt left by a drawn overlay would make the next
    // row's existence check meaningless.
    ExportTempDir temp(root_.path());
    Overlay o = base_overlay();
    o.via_ass = c.via_ass;
    auto result = build_overlays(fonts_, {o}, 1080, temp, c.burn_in);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->empty(), !c.drawn) << c.burn_in << c.via_ass;
    EXPECT_EQ(fs::exists(temp.path() / "ov0.txt"), c.drawn) << c.burn_in << c.via_ass;
  }
}

// An empty list returns before the directory is touched. A list whose overlays are all skipped
// still creates it, but leaves it empty.
TEST_F(OverlaysTest, TempDirIsCreatedOnlyForANonEmptyList) {
  auto none = build({});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(temp_.created());

  Overlay blank = base_overlay();
  blank.text = " ";
  auto skipped = build({blank, blank});
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(*skipped, "");
  ASSERT_TRUE(temp_.created());
  EXPECT_TRUE(fs::is_directory(temp_.path()));
  EXPECT_TRUE(entries(temp_.path()).empty());
}

// The last overlay returns to Inter after two fallbacks, which shows that the font is chosen anew
// for each overlay.
TEST_F(OverlaysTest, EachOverlayUsesTheFontOfItsId) {
  // "anton" is not bundled here and "comic" is no brand font: both get the fallback.
  std::vector<Overlay> overlays(4, base_overlay());
  overlays[1].font_id = "anton";
  overlays[2].font_id = "comic";
  auto result = build(overlays);
  ASSERT_TRUE(result.ok()) << result.error();
  const char* expected[] = {"Inter-SemiBold.ttf", "SpaceGrotesk-SemiBold.ttf",
                            "SpaceGrotesk-SemiBold.ttf", "Inter-SemiBold.ttf"};
  std::string joined;
  for (int i = 0; i < 4; ++i) {
    joined += (i > 0 ? "," : "") + head(expected[i], i) + kPlainTail;
  }
  EXPECT_EQ(*result, joined);
}

// A quote in a directory name must reach the graph as \' in both paths. Only the fallback font
// exists in this tree, so the overlay's "inter" resolves to SpaceGrotesk.
TEST_F(OverlaysTest, FontAndTextPathsAreQuotedForTheGraph) {
  fs::path odd = root_.path() / "it's";
  touch(odd / "res" / "fonts" / "SpaceGrotesk-SemiBold.ttf");
  FontDirs fonts{odd / "res", {}};
  ExportTempDir temp(odd);
  auto result = build_overlays(fonts, {base_overlay()}, 1080, temp, false);
  ASSERT_TRUE(result.ok()) << result.error();
  std::string quoted_odd = root_.path().string() + "/it\\'s";
  std::string temp_name = temp.path().filename().string();
  EXPECT_EQ(*result, "drawtext=fontfile='" + quoted_odd +
                         "/res/fonts/SpaceGrotesk-SemiBold.ttf':textfile='" + quoted_odd + "/" +
                         temp_name + "/ov0.txt'" + kPlainTail);
}

TEST_F(OverlaysTest, MissingFontFailsOnlyWhenSomethingIsDrawn) {
  fs::create_directories(root_.path() / "bare");
  // Neither system entry can serve: one does not exist and the other is a directory.
  FontDirs fonts{root_.path() / "bare", {root_.path() / "absent.ttf", root_.path()}};
  auto drawn = build_overlays(fonts, {base_overlay()}, 1080, temp_, false);
  ASSERT_FALSE(drawn.ok());
  EXPECT_EQ(drawn.error(),
            "no font available for text burn-in \xE2\x80\x94 bundle the brand fonts (see README)");

  Overlay blank = base_overlay();
  blank.text = "";
  auto skipped = build_overlays(fonts, {blank}, 1080, temp_, false);
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(*skipped, "");
}

// The two steps fail in different ways. Without a parent the temp directory cannot be made, which
// gives error 2; a directory standing at ov0.txt cannot be opened for writing, which gives error
// 21.
TEST_F(OverlaysTest, FileSystemFailuresNameTheirStep) {
  ExportTempDir orphan(root_.path() / "missing-parent");
  auto no_dir = build_overlays(fonts_, {base_overlay()}, 1080, orphan, false);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error(), "overlay temp dir failed: No such file or directory (os error 2)");

  // The directory is normally made by the build, so it has to be created by hand before something
  // can be put in the way inside it. The build then accepts the existing directory.
  ASSERT_TRUE(temp_.ensure().ok());
  fs::create_directory(temp_.path() / "ov0.txt");
  auto no_file = build({base_overlay()});
  ASSERT_FALSE(no_file.ok());
  EXPECT_EQ(no_file.error(), "overlay temp write failed: Is a directory (os error 21)");
}

// The order is the id's font in the resource directory, the same file under the relative "fonts",
// the fallback font, then the first system entry that is a regular file. A match beside the
// working directory comes back as a relative path, so it holds only while that directory stays
// current.
TEST_F(OverlaysTest, ResolveFontTriesBrandThenFallbackThenSystemFonts) {
  // Bundled: Inter and the fallback; beside the working directory: Anton, and Inter again;
  // a directory stands where Oswald would be.
  touch(cwd() / "fonts" / "Anton-Regular.ttf");
  touch(cwd() / "fonts" / "Inter-SemiBold.ttf");
  fs::create_directories(res() / "fonts" / "Oswald-SemiBold.ttf");
  fs::path sys = root_.path() / "sys.ttf";
  touch(sys);
  fs::path absent = root_.path() / "absent.ttf";
  touch(root_.path() / "bare" / "fonts" / "Inter-SemiBold.ttf");

  const FontDirs bundled{res(), {absent, sys}};
  const FontDirs without_fallback{root_.path() / "bare", {absent, root_.path(), sys}};
  const FontDirs no_resource_dir{std::nullopt, {sys}};
  const FontDirs nothing{root_.path() / "bare", {absent}};
  const fs::path bundled_fallback = res() / "fonts" / "SpaceGrotesk-SemiBold.ttf";

  struct Case {
    const char* name;
    const FontDirs& fonts;
    const char* font_id;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"bundled brand font beats the working directory", bundled, "inter",
       res() / "fonts" / "Inter-SemiBold.ttf"},
      {"brand font beside the working directory beats the bundled fallback", bundled, "anton",
       fs::path("fonts") / "Anton-Regular.ttf"},
      {"a directory is no font", bundled, "oswald", bundled_fallback},
      {"ids are case-sensitive", bundled, "Inter", bundled_fallback},
      {"empty id", bundled, "", bundled_fallback},
      {"unknown id", bundled, "comic", bundled_fallback},
      {"no fallback font: first system font that is a file", without_fallback, "comic", sys},
      {"brand font still found without fallback", without_fallback, "inter",
       root_.path() / "bare" / "fonts" / "Inter-SemiBold.ttf"},
      {"without a resource dir only the working directory", no_resource_dir, "inter",
       fs::path("fonts") / "Inter-SemiBold.ttf"},
      {"without a resource dir nor a fallback font", no_resource_dir, "comic", sys},
      {"nothing found", nothing, "comic", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_font(c.fonts, c.font_id), c.expected) << c.name;
  }
}

// Counting bytes would cut letters apart: é takes two bytes in UTF-8, so the last four bytes of
// "héllo" start in the middle of it, while the last four characters are "éllo". The emoji is four
// bytes but counts once. Asking for more than there is returns the whole text.
TEST(TailChars, CountsUnicodeScalarValues) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"héllo", 3, "llo"}, {"héllo", 4, "éllo"}, {"héllo", 5, "héllo"}, {"héllo", 10, "héllo"},
      {"héllo", 0, ""},    {"", 3, ""},          {"a🎬b", 2, "🎬b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tail_chars(c.text, c.n), c.expected) << c.text << " " << c.n;
  }
}

}  // namespace
}  // namespace qv
