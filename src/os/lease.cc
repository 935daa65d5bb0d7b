#include "os/lease.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/fs.h"
#include "os/random_hex.h"

namespace qv {
namespace {

// Removals between two looks at the stop flag: a small folder always goes whole, so a
// quick command leaves no half-removed one, and a large one stops within milliseconds.
constexpr std::size_t kRemovalsPerLook = 1024;

bool lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether `fd` is still the entry at `path`: a sweep may have claimed and removed it, or a
// rename put something else there, between the open and the lock.
bool still_at(int fd, const std::filesystem::path& path) {
  struct stat opened {
  }, named{};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int open_entry(const std::filesystem::path& path, EntryKind kind) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  return ::open(path.c_str(), kind == EntryKind::folder ? flags | O_DIRECTORY : flags);
}

// Removes what the open folder `dir` holds; false when stopped first.
bool empty_folder(int dir, const std::atomic<bool>& stop, std::size_t& removals) {
  const int listing_fd = ::dup(dir);
  if (listing_fd < 0) return true;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return true;
  }
  bool finished = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++removals % kRemovalsPerLook == 0 && stop.load()) {
      finished = false;
      break;
    }
    if (entry->d_type != DT_DIR && ::unlinkat(dir, entry->d_name, 0) == 0) continue;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    UniqueFd inner(::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() < 0) continue;
    if (!empty_folder(inner.get(), stop, removals)) {
      finished = false;
      break;
    }
    ::unlinkat(dir, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(listing);
  return finished;
}

}  // namespace

Result<std::optional<Lease>> lease_new(const std::filesystem::path& path, EntryKind kind,
                                       mode_t mode) {
  UniqueFd fd;
  if (kind == EntryKind::folder) {
    if (::mkdir(path.c_str(), mode) != 0) {
      if (errno == EEXIST) return std::optional<Lease>();
      return fail(os_error_text(errno));
    }
    fd.reset(open_entry(path, kind));
  } else {
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0 && errno == EEXIST) return std::optional<Lease>();
  }
  if (fd.get() < 0) {
    // A folder gone already: a sweep took it between the creation and the open.
    if (kind == EntryKind::folder && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) {
      return std::optional<Lease>();
    }
    return fail(os_error_text(errno));
  }
  // A sweep holds it. A folder whose file system has no locks at all is still usable:
  // sweeps cannot lock anything there either, so they leave it alone.
  if (!lock_exclusive(fd.get()) && errno == EWOULDBLOCK) return std::optional<Lease>();
  if (!still_at(fd.get(), path)) return std::optional<Lease>();
  return std::optional<Lease>(Lease(std::move(fd)));
}

std::optional<Lease> claim_leftover(const std::filesystem::path& path, EntryKind kind) {
  UniqueFd fd(open_entry(path, kind));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (kind == EntryKind::file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return std::nullopt;
  if (!lock_exclusive(fd.get()) || !still_at(fd.get(), path)) return std::nullopt;
  return Lease(std::move(fd));
}

bool remove_leftover(const std::filesystem::path& path, EntryKind kind,
                     const std::atomic<bool>& stop) {
  auto lease = claim_leftover(path, kind);
  if (!lease) return false;
  if (kind == EntryKind::file) {
    ::unlink(path.c_str());
    return true;
  }
  std::size_t removals = 0;
  // Removed while locked, so that a maker racing for the same name never sees it half gone.
  if (empty_folder(lease->fd(), stop, removals)) ::rmdir(path.c_str());
  return true;
}

Result<LeasedEntry> lease_new_random(
    const std::function<std::filesystem::path(const std::string& hex)>& name_for,
    std::size_t hex_bytes, EntryKind kind, mode_t mode) {
  std::filesystem::path path;
  for (int attempt = 0; attempt < 16; ++attempt) {
    path = name_for(QV_TRY(random_hex(hex_bytes)));
    auto lease = QV_TRY(lease_new(path, kind, mode));
    if (lease) return LeasedEntry{std::move(path), std::move(*lease)};
  }
  return fail("no free name beside " + path.string());
}

std::vector<std::filesystem::path> entries_named(
    const std::filesystem::path& folder, const std::function<bool(std::string_view)>& is_ours) {
  std::vector<std::filesystem::path> named;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (is_ours(it->path().filename().native())) named.push_back(it->path());
  }
  return named;
}

void remove_leftovers_in(const std::filesystem::path& folder, EntryKind kind,
                         const std::function<bool(std::string_view)>& is_ours,
                         const std::atomic<bool>& stop) {
  // Listed first: removing while listing may skip entries.
  for (const auto& path : entries_named(folder, is_ours)) remove_leftover(path, kind, stop);
}

}  // namespace qv
