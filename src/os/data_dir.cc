/*
 * Settles the data directory once, from XDG_DATA_HOME or else HOME, and keeps either the path or
 * the error in the object. A missing home therefore surfaces from the calls that need a folder,
 * which create it on demand.
 */
#include "os/data_dir.h"

#include <cstdlib>

#include "os/fs.h"

namespace qv {

DataDir DataDir::from_environment() {
  // A relative XDG_DATA_HOME is invalid by the XDG rules and is ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    return DataDir(std::filesystem::path(xdg) / kBundleIdentifier);
  }
  const char* home = std::getenv("HOME");
  // An empty or relative HOME is refused like a missing one, so the root found here is absolute.
  if (home != nullptr && home[0] == '/') {
    return DataDir(std::filesystem::path(home) / ".local" / "share" / kBundleIdentifier);
  }
  return DataDir(fail("could not resolve the application data directory: HOME is not set"));
}

Result<std::filesystem::path> DataDir::ensure_root() const {
  if (!root_) return root_;
  QV_TRY(make_directories(*root_));
  return root_;
}

Result<std::filesystem::path> DataDir::subdirectory(std::string_view name) const {
  if (!root_) return root_;
  // `name` must be relative: path's operator/ drops the root when its right side is absolute.
  auto dir = *root_ / name;
  QV_TRY(make_directories(dir));
  return dir;
}

}  // namespace qv
