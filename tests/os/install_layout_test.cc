/*
 * Builds small install trees in a temporary folder and checks how install_layout_for classifies
 * the executable's folder in each. A table pairs the entries to create with the expected kind, and
 * one loop creates them, asks for the layout and compares all five of its paths.
 */
#include "os/install_layout.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The build tree's folder is named "bin" and /usr/bin holds an "ffmpeg" too: only the
// app's own share folder makes a prefix. The updater swaps a self-contained folder whole,
// so only one holding the app's parts counts as one.
TEST(InstallLayout, TellsAPrefixFromTheAppsOwnFolderFromAFolderOfOtherPrograms) {
  // Shared by all the cases, so their trees must not overlap: an entry left by one could change
  // another's kind.
  TempDir temp;
  enum class Kind { self_contained, prefix, neither };
  struct Case {
    const char* exe_dir;
    // Relative to the temporary folder; a trailing slash makes a folder, anything else an empty
    // file.
    std::vector<const char*> made;
    Kind kind;
  };
  // Fonts without ffmpeg beside them are not enough ("local/bin"), while a prefix needs no libexec
  // folder ("opt/qv-studio/bin").
  const Case cases[] = {
      {"tarball/qv-studio",
       {"tarball/qv-studio/ffmpeg", "tarball/qv-studio/fonts/"},
       Kind::self_contained},
      {"build/bin", {"build/bin/ffmpeg", "build/bin/fonts/"}, Kind::self_contained},
      {"usr/bin", {"usr/bin/ffmpeg", "usr/share/fonts/"}, Kind::neither},
      {"local/bin", {"local/bin/fonts/"}, Kind::neither},
      {"pkg/usr/bin",
       {"pkg/usr/share/qv-studio/fonts/", "pkg/usr/libexec/qv-studio/"},
       Kind::prefix},
      {"opt/qv-studio/bin", {"opt/qv-studio/share/qv-studio/"}, Kind::prefix},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.exe_dir);
    for (const char* made : test.made) {
      fs::path path = temp / made;
      if (std::string_view(made).ends_with('/')) {
        fs::create_directories(path);
      } else {
        fs::create_directories(path.parent_path());
        testing::write_file(path, "");
      }
    }
    // In the prefix cases this folder is never created, so the answer must come from its siblings.
    fs::path exe_dir = temp / test.exe_dir;
    InstallLayout layout = install_layout_for(exe_dir);
    if (test.kind == Kind::prefix) {
      // For "pkg/usr/bin" this is "pkg/usr".
      fs::path prefix = exe_dir.parent_path();
      EXPECT_EQ(layout.prefix, prefix);
      EXPECT_EQ(layout.self_contained_dir, std::nullopt);
      EXPECT_EQ(layout.sidecar_dir, prefix / "libexec/qv-studio");
      EXPECT_EQ(layout.resource_dir, prefix / "share/qv-studio");
      EXPECT_EQ(layout.icon_theme_dir, prefix / "share/icons");
    } else {
      EXPECT_EQ(layout.prefix, std::nullopt);
      EXPECT_EQ(layout.self_contained_dir, test.kind == Kind::self_contained
                                               ? std::optional<fs::path>(exe_dir)
                                               : std::nullopt);
      // Both other kinds look beside the executable; only self_contained_dir tells them apart.
      EXPECT_EQ(layout.sidecar_dir, exe_dir);
      EXPECT_EQ(layout.resource_dir, exe_dir);
      EXPECT_EQ(layout.icon_theme_dir, exe_dir / "icons");
    }
  }
}

}  // namespace
}  // namespace qv
