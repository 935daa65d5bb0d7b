// Where the brand fonts are found: in the app's fonts folder, or, for one that Debian
// packages, in Debian's folder, which the app's package depends on.
#include <gtest/gtest.h>

#include <filesystem>

#include "export/fonts.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Debian's file wins over a copy in the fonts folder, such as one an older setup fetched:
// the package leaves that copy out, and the build tree draws as the package does.
TEST(BrandFonts, ManropeIsDebiansFileWhereverTheAppRuns) {
  testing::TempDir app;
  fs::create_directory(app / "fonts");
  for (const char* file : {"Manrope-Bold.ttf", "Inter-SemiBold.ttf"}) {
    fs::copy_file(testing::bin_dir() / "fonts" / "Inter-SemiBold.ttf", app / "fonts" / file);
  }
  for (const fs::path& resource_dir : {app.path(), testing::bin_dir()}) {
    SCOPED_TRACE(resource_dir);
    FontDirs fonts;
    fonts.resource_dir = resource_dir;
    fonts.system_fallbacks.clear();
    EXPECT_EQ(resolve_font(fonts, "manrope"),
              fs::path("/usr/share/fonts/truetype/manrope/Manrope-Bold.ttf"));
    EXPECT_EQ(resolve_font(fonts, "inter"), resource_dir / "fonts" / "Inter-SemiBold.ttf");
  }
}

}  // namespace
}  // namespace qv
