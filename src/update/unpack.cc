/*
 * Extracts a gzip-compressed tar held in memory into a directory given as an open descriptor.
 * Unpacker reads the archive entry by entry; each path is split into checked components, its
 * parent folders are opened one at a time without following links, and the entry is created
 * relative to that parent. Links are recorded as they are made and resolved once the whole tree
 * exists, because a later entry can change where an earlier link leads. The first error stops the
 * work and leaves what was extracted so far in place.
 */
#include "update/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "os/fs.h"
#include "os/unique_fd.h"

namespace qv {
namespace {

// Symbolic links followed while resolving one path, as the kernel allows (ELOOP).
constexpr int kMaxSymlinkHops = 40;

using Components = std::vector<std::string>;

std::string join(const Components& parts) {
  std::string path;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) path += '/';
    path += parts[i];
  }
  return path;
}

// The components of an archive path; "." and empty ones are dropped. Absolute paths and
// ".." are refused outright.
Result<Components> entry_components(std::string_view path) {
  if (path.starts_with('/')) return fail("entry \"" + utf8_lossy(path) + "\" has an absolute path");
  Components parts;
  for (auto part : split_text(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      return fail("entry \"" + utf8_lossy(path) + "\" leaves the package directory");
    }
    parts.emplace_back(part);
  }
  return parts;
}

// Whether `path` (relative to `root`) resolves inside `root`, following every link on the
// way. A missing component ends the physical walk; the rest is judged by its text.
bool resolves_beneath(int root, const Components& path) {
  Components resolved;
  std::deque<std::string> pending(path.begin(), path.end());
  int hops = 0;
  // For the link a/b with text "../c", `resolved` grows to a, b; b is replaced by its text, ".."
  // removes a, and the walk ends at c. With "../../c" the second ".." finds `resolved` empty, and
  // the path is refused.
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (resolved.empty()) return false;
      resolved.pop_back();
      continue;
    }
    resolved.push_back(part);
    std::string here = join(resolved);
    struct stat st;
    // Earlier components have already had their links replaced, so only the last one of `here` can
    // still be a link.
    if (::fstatat(root, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      continue;
    }
    // The limit also ends the walk for links that lead back to themselves.
    if (++hops > kMaxSymlinkHops) return false;
    std::string target(PATH_MAX, '\0');
    ssize_t length = ::readlinkat(root, here.c_str(), target.data(), target.size());
    if (length <= 0) return false;
    target.resize(static_cast<std::size_t>(length));
    if (target.starts_with('/')) return false;
    resolved.pop_back();
    auto parts = split_text(target, '/');
    // The link's text goes in front of the components still pending, since those are to be read
    // from wherever the link leads.
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return true;
}

// Holds the state of a single extraction: the count and the recorded links build up over its
// entries, so an instance serves one package.
class Unpacker {
 public:
  explicit Unpacker(int root) : root_(root) {}

  Result<void> unpack(std::string_view package) {
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                  archive_read_free);
    if (!reader) return fail("libarchive could not be initialised");
    archive* a = reader.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, package.data(), package.size()) != ARCHIVE_OK) {
      return fail(archive_error_string(a));
    }
    while (true) {
      archive_entry* entry = nullptr;
      int status = archive_read_next_header(a, &entry);
      if (status == ARCHIVE_EOF) break;
      // Warnings from libarchive do not stop the extraction; codes below ARCHIVE_WARN do.
      if (status < ARCHIVE_WARN) return fail(archive_error_string(a));
      QV_TRY(unpack_entry(a, entry));
    }
    // An empty tree would install as an empty application.
    if (created_ == 0) return fail("the package is empty");
    // The text check made for each symbolic link cannot see other links. With s pointing to ".", a
    // link l with text "s/../x" passes it, yet s leads to the root and ".." then leaves it, which
    // this pass finds.
    for (const auto& link : links_) {
      if (!resolves_beneath(root_, link)) {
        return fail("link \"" + utf8_lossy(join(link)) + "\" points outside the package directory");
      }
    }
    return {};
  }

 private:
  // Opens the directory holding the last component of `path`, creating missing ones.
  Result<UniqueFd> open_parent(const Components& path) {
    // A duplicate is used so that the UniqueFd returned can be closed without closing the caller's
    // root. For a path of one component it is the result itself.
    UniqueFd dir(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return fail(os_error_text(errno));
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      const char* name = path[i].c_str();
      // O_NOFOLLOW covers only the last name of a path, hence one openat for each component;
      // opening the joined path would follow links in the middle.
      int next = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Archives may list a file without its folders, so a missing one is made here; a later entry
      // for that folder sets its listed mode.
      if (next < 0 && errno == ENOENT && ::mkdirat(dir.get(), name, 0755) == 0) {
        next = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        // errno is saved before the strings are built, as those calls may change it.
        int error = errno;
        std::string where = utf8_lossy(join(path));
        if (error == ELOOP || error == ENOTDIR) {
          return fail("entry \"" + where + "\" lies behind a link or a file");
        }
        return fail("entry \"" + where + "\": " + os_error_text(error));
      }
      dir = UniqueFd(next);
    }
    return dir;
  }

  Result<void> unpack_entry(archive* a, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) return fail("an entry has an unreadable name");
    auto path = QV_TRY(entry_components(raw));
    if (path.empty()) return {};  // the package root itself ("./")
    // Counted once the path has been accepted, so an archive holding nothing but its root entry
    // still counts as empty.
    ++created_;
    std::string where = utf8_lossy(raw);
    auto parent = QV_TRY(open_parent(path));
    const char* name = path.back().c_str();
    auto os_failure = [&](int error) {
      return fail("entry \"" + where + "\": " + os_error_text(error));
    };

    // Handled ahead of the file type switch, which has no case for hard links. The target is a
    // path from the package root, unlike a symbolic link's text, so it goes through the same
    // component checks as an entry name.
    if (const char* target = archive_entry_hardlink(entry)) {
      auto target_path = QV_TRY(entry_components(target));
      if (target_path.empty()) return fail("hard link \"" + where + "\" has no target");
      auto target_parent = QV_TRY(open_parent(target_path));
      // Without AT_SYMLINK_FOLLOW a link to a symbolic link is another symbolic link, whose
      // text now reads from a different folder: it is checked with the others.
      if (::linkat(target_parent.get(), target_path.back().c_str(), parent.get(), name, 0) != 0) {
        return os_failure(errno);
      }
      links_.push_back(std::move(path));
      return {};
    }

    // Keeps the nine permission bits and drops set-user-id, set-group-id and sticky.
    mode_t mode = archive_entry_perm(entry) & 0777;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        // Listed after a file inside it made it already, or listed twice: fine for a folder.
        if (::mkdirat(parent.get(), name, 0700) != 0 && errno != EEXIST) return os_failure(errno);
        struct stat st;
        // EEXIST does not tell what holds the name. A link or file there must be refused before
        // fchmodat, which with flags 0 would follow a link.
        if (::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
        if (!S_ISDIR(st.st_mode)) return fail("entry \"" + where + "\" is listed twice");
        // The owner keeps write access so that the next update can remove the tree.
        if (::fchmodat(parent.get(), name, mode | 0700, 0) != 0) return os_failure(errno);
        return {};
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || *target == '\0') {
          return fail("link \"" + where + "\" has no target");
        }
        // Refuses a plainly bad link before it is created; the pass at the end of unpack covers
        // what depends on other links.
        if (!lexically_beneath(path, target)) {
          return fail("link \"" + where + "\" points outside the package directory");
        }
        if (::symlinkat(target, parent.get(), name) != 0) {
          return errno == EEXIST ? fail("entry \"" + where + "\" is listed twice")
                                 : os_failure(errno);
        }
        links_.push_back(std::move(path));
        return {};
      }
      case AE_IFREG:
        return write_file(a, entry, parent.get(), name, mode, where);
      default:
        return fail("entry \"" + where + "\" is a device, a pipe or a socket");
    }
  }

  // Whether the link text, read from the link's folder, stays inside the tree.
  static bool lexically_beneath(const Components& link, std::string_view target) {
    if (target.starts_with('/')) return false;
    // The count starts at the depth of the link's folder, 1 for a/b: "../c" goes to 0 and back to
    // 1, while "../../c" reaches -1. Testing at each step also refuses a text that leaves the tree
    // and comes back.
    std::ptrdiff_t depth = static_cast<std::ptrdiff_t>(link.size()) - 1;
    for (auto part : split_text(target, '/')) {
      if (part.empty() || part == ".") continue;
      depth += part == ".." ? -1 : 1;
      if (depth < 0) return false;
    }
    return true;
  }

  Result<void> write_file(archive* a, archive_entry* entry, int parent, const char* name,
                          mode_t mode, const std::string& where) {
    UniqueFd file(
        ::openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      if (errno == EEXIST) return fail("entry \"" + where + "\" is listed twice");
      return fail("entry \"" + where + "\": " + os_error_text(errno));
    }
    while (true) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int status = archive_read_data_block(a, &block, &size, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) return fail(archive_error_string(a));
      const char* bytes = static_cast<const char*>(block);
      while (size > 0) {
        // Blocks carry their own offsets, and a gap between them stays a hole. A write may be
        // partial: after 4 of 10 bytes, pointer and offset move on by 4 and 6 bytes remain.
        ssize_t written = ::pwrite(file.get(), bytes, size, offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return fail("entry \"" + where + "\": " + os_error_text(errno));
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
      }
    }
    // Sparse entries may end in a hole that no block covers.
    if (archive_entry_size_is_set(entry) &&
        ::ftruncate(file.get(), archive_entry_size(entry)) != 0) {
      return fail("entry \"" + where + "\": " + os_error_text(errno));
    }
    // fchmod is not subject to the umask, so the file gets exactly the mode passed in.
    if (::fchmod(file.get(), mode) != 0) {
      return fail("entry \"" + where + "\": " + os_error_text(errno));
    }
    // Closed by hand because close can report a delayed write error; release keeps the destructor
    // from closing the descriptor again.
    if (::close(file.release()) != 0) {
      return fail("entry \"" + where + "\": " + os_error_text(errno));
    }
    return {};
  }

  // Borrowed from the caller and not closed here.
  int root_;
  std::size_t created_ = 0;
  // Paths of the symbolic and hard links made so far, relative to the root.
  std::vector<Components> links_;
};

}  // namespace

Result<void> unpack(int root, std::string_view package) { return Unpacker(root).unpack(package); }

}  // namespace qv
