// The export's private temporary directory for caption, text and picture files handed to
// ffmpeg: "qv-export-<owner>-<clock>" (owner as in owner_tag.h) in the data directory's
// "tmp" folder, or in the system temporary folder when none is given.
//
// The system's temporary folder is writable by every local user, so the directory is made
// once, exclusively and readable by the user alone (0700), never reusing a path that
// already exists (someone else's directory or a symlink planted there). It is leased
// (os/lease.h) while it lives and removed with everything in it when this object goes away;
// one left by an export that died with its process is removed by a later start
// (remove_dead_export_dirs).
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "os/data_dir.h"
#include "os/lease.h"

namespace qv {

class ExportTempDir {
 public:
  // Chooses the name (from the clock) but creates nothing yet.
  ExportTempDir();
  // The directory goes into `parent` instead of the system temporary folder.
  explicit ExportTempDir(std::filesystem::path parent);
  ~ExportTempDir();
  ExportTempDir(const ExportTempDir&) = delete;
  ExportTempDir& operator=(const ExportTempDir&) = delete;

  // The directory's path; once created, the path it was created at.
  const std::filesystem::path& path() const { return path_; }
  bool created() const { return created_; }

  // Creates the directory unless this object already did; the system error text on failure.
  Result<void> ensure();

  // Writes `bytes` to a new file `name` inside the (created) directory, replacing a file of
  // ours of that name. Returns the file's path.
  Result<std::filesystem::path> write_file(std::string_view name, std::string_view bytes);

  // Removes the directory and its contents now (errors ignored).
  void remove();

 private:
  std::filesystem::path parent_;
  std::filesystem::path path_;
  bool created_ = false;
  Lease lease_;
};

// <data dir>/tmp, where the app's exports put their temporary directories, as a path
// without creating it; none when the data directory is unknown.
std::optional<std::filesystem::path> export_temp_folder(const DataDir& data_dir);

// Removes the export directories in <data dir>/tmp that no running export holds; those of
// running exports, and anything not named like an export directory, stay. A large folder's
// removal stops early once `stop` is set.
void remove_dead_export_dirs(const DataDir& data_dir, const std::atomic<bool>& stop);

}  // namespace qv
