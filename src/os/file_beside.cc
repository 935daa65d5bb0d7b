/*
 * Stages a file under a leased random name and lets path_ say who cleans up: while it is set, the
 * destructor unlinks that name. The order is create, write, then move_into_place, which syncs the
 * content before the rename so that the destination never names unwritten data.
 */
#include "os/file_beside.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/fs.h"

namespace qv {

Result<FileBeside> FileBeside::create(
    std::filesystem::path destination,
    const std::function<std::filesystem::path(const std::string& hex)>& name_for) {
  LeasedEntry entry = QV_TRY(lease_new_random(name_for, 8, EntryKind::file, 0666));
  FileBeside file;
  file.destination_ = std::move(destination);
  file.path_ = std::move(entry.path);
  file.lease_ = std::move(entry.lease);
  return file;
}

// Empties the source's path explicitly, as a moved-from path need not be empty and the source's
// destructor would then unlink the file.
FileBeside::FileBeside(FileBeside&& other) noexcept
    : destination_(std::move(other.destination_)),
      path_(std::exchange(other.path_, {})),
      lease_(std::move(other.lease_)) {}

FileBeside::~FileBeside() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> FileBeside::write(std::string_view bytes) { return write_all(lease_.fd(), bytes); }

Result<void> FileBeside::move_into_place() {
  // Renamed while still leased: a sweep cannot take the file between the two.
  if (::fsync(lease_.fd()) != 0 || ::rename(path_.c_str(), destination_.c_str()) != 0) {
    return fail(os_error_text(errno));
  }
  // Cleared before the folder flush, so a failure there neither unlinks anything nor hides that
  // the rename happened.
  path_.clear();
  lease_.release();
  return fsync_directory(destination_.parent_path());
}

}  // namespace qv
