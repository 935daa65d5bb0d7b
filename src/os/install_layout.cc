#include "os/install_layout.h"

#include <string>

namespace qv {

namespace fs = std::filesystem;

InstallLayout install_layout_for(const fs::path& exe_dir) {
  // A prefix is told by its own share folder, not by a missing "ffmpeg" beside the
  // executable: /usr/bin holds Debian's ffmpeg too.
  std::error_code error;
  fs::path prefix = exe_dir.parent_path();
  if (exe_dir.filename() == "bin" &&
      fs::is_directory(prefix / "share" / std::string(kAppDirName), error)) {
    InstallLayout layout;
    layout.sidecar_dir = prefix / "libexec" / std::string(kAppDirName);
    layout.resource_dir = prefix / "share" / std::string(kAppDirName);
    layout.icon_theme_dir = prefix / "share" / "icons";
    layout.prefix = prefix;
    return layout;
  }
  InstallLayout layout;
  layout.sidecar_dir = exe_dir;
  layout.resource_dir = exe_dir;
  layout.icon_theme_dir = exe_dir / "icons";
  // The updater swaps this whole folder, so it must be the app's own: binaries copied
  // into /usr/local/bin, beside other programs, leave it unset.
  if (fs::is_directory(exe_dir / "fonts", error) && fs::exists(exe_dir / "ffmpeg", error)) {
    layout.self_contained_dir = exe_dir;
  }
  return layout;
}

Result<fs::path> executable_dir() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find the running executable: " + error.message());
  return exe.parent_path();
}

Result<InstallLayout> install_layout() {
  auto dir = QV_TRY(executable_dir());
  return install_layout_for(dir);
}

}  // namespace qv
