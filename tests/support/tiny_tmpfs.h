// A real full disk for tests: a tmpfs of a few kilobytes mounted over a fresh folder, and
// gone with this object. Mounting needs root; `mounted()` says whether it worked.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace qv::testing {

class TinyTmpfs {
 public:
  explicit TinyTmpfs(std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ =
        ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~TinyTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  TinyTmpfs(const TinyTmpfs&) = delete;
  TinyTmpfs& operator=(const TinyTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace qv::testing
