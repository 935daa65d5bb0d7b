// Every name the vocabularies list is one the renderer draws by: a name added to a list
// and not to the renderer would be warned about as known and still fall back.
#include "export/vocabulary.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "export/fonts.h"
#include "export/render/censor.h"
#include "export/render/clip_filter.h"
#include "export/render/examples.h"
#include "export/text_overlay.h"
#include "ffmpeg/runner.h"
#include "support/test_support.h"

// Records are written with designated initializers naming only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv {
namespace {

// Each name gives text of its own (or, with `alike`, one other than no name's), and an
// unknown name the fallback's.
template <class Render>
void expect_each_its_own(const vocabulary::Vocabulary& v, Render render, bool alike = false) {
  std::set<std::string> seen;
  for (std::string_view name : v.names) {
    if (name != v.fallback) {
      EXPECT_NE(render(name), render("no such name")) << v.what << " " << name;
    }
    if (alike) {
      EXPECT_NE(render(name), render("")) << v.what << " " << name;
    } else {
      EXPECT_TRUE(seen.insert(render(name)).second) << v.what << " " << name;
    }
  }
  EXPECT_EQ(render("no such name"), render(v.fallback)) << v.what;
}

TEST(Vocabulary, TheRendererDrawsEveryName) {
  expect_each_its_own(vocabulary::kColorLook,
                      [](std::string_view name) { return color_insert(name); });
  expect_each_its_own(vocabulary::kEasing,
                      [](std::string_view name) { return ease_expr(name, "p"); });
  expect_each_its_own(vocabulary::kCensorKind, [](std::string_view name) {
    Censor region = testing::example_blur_region();
    region.kind = std::string(name);
    return push_censors("[in]", {&region, 1}, 320, 180, 0).graph;
  });
  auto drawn = [](const Overlay& o) {
    std::vector<PlannedFile> files;
    auto text = build_text_overlays({o}, 180, false, {{"", "/fonts/f.ttf"}}, "/tmp/x", files);
    return text ? *text : text.error();
  };
  Overlay text{.text = "Hi", .at_sec = 0, .dur_sec = 2, .color = "#ffffff", .size_pct = 8};
  // "typewriter" rises as "fade-up" does.
  expect_each_its_own(
      vocabulary::kEntrance,
      [&](std::string_view name) {
        Overlay o = text;
        o.entrance = std::string(name);
        return drawn(o);
      },
      true);
  expect_each_its_own(vocabulary::kEntranceDir, [&](std::string_view name) {
    Overlay o = text;
    o.entrance = "slide-in";
    o.entrance_dir = std::string(name);
    return drawn(o);
  });
  // Each font id is a bundled font of its own.
  FontDirs fonts;
  fonts.resource_dir = testing::bin_dir();
  fonts.system_fallbacks.clear();
  expect_each_its_own(vocabulary::kFontId, [&](std::string_view id) {
    auto found = resolve_font(fonts, id);
    return found ? found->filename().string() : "none";
  });
}

// ffmpeg's xfade takes every transition the list names.
TEST(Vocabulary, FfmpegKnowsEveryTransition) {
  ProcessRunner runner(testing::bin_dir());
  for (std::string_view name : vocabulary::kTransitions) {
    auto run =
        runner.run(testing::bin_dir() / "ffmpeg",
                   {"-v", "error", "-f", "lavfi", "-i", "color=red:s=64x36:r=10:d=1", "-f", "lavfi",
                    "-i", "color=blue:s=64x36:r=10:d=1", "-filter_complex",
                    "[0:v][1:v]xfade=transition=" + std::string(name) + ":duration=0.5:offset=0.2",
                    "-f", "null", "-"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 0) << name << ": " << run->stderr_bytes;
  }
}

}  // namespace
}  // namespace qv
