// Who still needs a file or folder the app made for a while (an export's temporary folder,
// the file an export renders into, a proxy's unfinished build, an update's staging folder):
// its maker holds an exclusive flock on it for as long as it needs it. The kernel drops the
// lock when the process ends, however it ends (kill -9, a crash), and the lock means the
// same to every process that sees the file, in any PID namespace, which a process id does
// not. So a start that finds such a thing removes it only when it can take the lock itself.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "os/unique_fd.h"

namespace qv {

enum class EntryKind { file, folder };

// The lock on one file or folder, held until this goes (or release()).
class Lease {
 public:
  Lease() = default;
  explicit Lease(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.get() >= 0; }
  // The open file or folder the lock is on.
  int fd() const { return fd_.get(); }
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// Creates `path` anew (never an existing name) as an empty file or a folder with `mode`, and
// leases it. None when the name is taken: it exists, or a sweep got hold of it before the
// lock was taken (it is then removed, so another name must be used). The system's error
// text for anything else: a name too long, a read-only folder.
Result<std::optional<Lease>> lease_new(const std::filesystem::path& path, EntryKind kind,
                                       mode_t mode);

struct LeasedEntry {
  std::filesystem::path path;
  Lease lease;
};

// lease_new at `name_for(hex)`, `hex` being `hex_bytes` fresh random bytes as hex, with
// another name while one is taken.
Result<LeasedEntry> lease_new_random(
    const std::function<std::filesystem::path(const std::string& hex)>& name_for,
    std::size_t hex_bytes, EntryKind kind, mode_t mode);

// The lease of what is at `path` when it is a leftover: an entry of `kind` itself (a link
// is not followed, a FIFO not waited on) that nobody holds. None otherwise.
std::optional<Lease> claim_leftover(const std::filesystem::path& path, EntryKind kind);

// Claims `path` (as claim_leftover) and removes it: a file, or a folder with everything in
// it. Removing a large folder stops early once `stop` is set, leaving the rest (still a
// leftover of the same name) to the next sweep. Whether `path` was claimed.
bool remove_leftover(const std::filesystem::path& path, EntryKind kind,
                     const std::atomic<bool>& stop);

// The entries of `folder` whose names `is_ours` accepts; none when it cannot be listed.
std::vector<std::filesystem::path> entries_named(
    const std::filesystem::path& folder, const std::function<bool(std::string_view)>& is_ours);

// remove_leftover for each entry of `folder` whose name `is_ours` accepts.
void remove_leftovers_in(const std::filesystem::path& folder, EntryKind kind,
                         const std::function<bool(std::string_view)>& is_ours,
                         const std::atomic<bool>& stop);

}  // namespace qv
