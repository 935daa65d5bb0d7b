// A file written beside its destination and renamed onto it once whole, so that the
// destination holds its old content or the whole new one, never a part, after a crash or a
// power cut too. Documents, rendered exports and proxies are all saved this way.
//
// The file is made exclusively under a fresh name in the destination's folder (the rename
// must not cross file systems) and leased (os/lease.h) while it lives, so that a sweep of
// leftovers in any process leaves it alone until its maker is gone. It is removed unless it
// was moved into place.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "os/lease.h"

namespace qv {

class FileBeside {
 public:
  // `name_for(hex)` is the file's path beside `destination` for 16 fresh random hex digits;
  // another is drawn while a name is taken. The system's error text when none can be made.
  static Result<FileBeside> create(
      std::filesystem::path destination,
      const std::function<std::filesystem::path(const std::string& hex)>& name_for);
  FileBeside(FileBeside&& other) noexcept;
  FileBeside& operator=(FileBeside&&) = delete;
  FileBeside(const FileBeside&) = delete;
  ~FileBeside();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& destination() const { return destination_; }
  // Whether move_into_place has renamed the file onto the destination.
  bool moved() const { return path_.empty(); }

  // Appends `bytes` to the file.
  Result<void> write(std::string_view bytes);

  // Flushes the file to stable storage, renames it onto the destination, then flushes the
  // folder, without which the rename may not outlive a power cut. A failure to flush the
  // folder is still an error, but the file is in place (moved() says so).
  Result<void> move_into_place();

 private:
  FileBeside() = default;

  std::filesystem::path destination_;
  std::filesystem::path path_;
  Lease lease_;
};

}  // namespace qv
