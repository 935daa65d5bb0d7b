// Where an installed copy of the app keeps its parts. Two layouts are recognised from the
// running executable's folder:
//   - a self-contained folder (the build tree, the self-updating release tarball): the
//     executables with "ffmpeg", "fonts/" and "icons/" beside them;
//   - a prefix (a package, `cmake --install`): <prefix>/bin/qv-studio and qv, the sidecar in
//     <prefix>/libexec/qv-studio, the fonts and the page's API files in
//     <prefix>/share/qv-studio, the icons in the <prefix>/share/icons theme.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace qv {

inline constexpr std::string_view kAppDirName = "qv-studio";

struct InstallLayout {
  std::filesystem::path sidecar_dir;     // holds "ffmpeg"
  std::filesystem::path resource_dir;    // holds "fonts/"
  std::filesystem::path icon_theme_dir;  // holds "hicolor/<size>/apps/com.quorvane.studio.png"
  // Set in a prefix layout. Files there belong to whoever installed them (a package
  // manager for /usr), so the app never replaces itself in place.
  std::optional<std::filesystem::path> prefix;
  // The folder the self-updater replaces: the executables' own, when it holds the app's
  // parts (its "ffmpeg" and "fonts/"); none in a prefix or a folder of other programs.
  std::optional<std::filesystem::path> self_contained_dir;
};

// The folder of the running executable.
Result<std::filesystem::path> executable_dir();

// The layout around executables in `exe_dir`.
InstallLayout install_layout_for(const std::filesystem::path& exe_dir);
// The layout around the running executable.
Result<InstallLayout> install_layout();

}  // namespace qv
