/*
 * Swaps descriptor 2 for a memory file while the body runs, restores it, then sorts the captured
 * lines into those returned and those passed on. Descriptor 2 belongs to the whole process, so a
 * mutex keeps two captures from saving and restoring over each other.
 */
#include "os/stderr_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/text.h"
#include "os/fs.h"
#include "os/unique_fd.h"

namespace qv {
namespace {

std::mutex capture_mutex;

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  off_t at = 0;
  while (true) {
    // Reads by explicit offset, since writing through the duplicated descriptor has moved the
    // shared file position to the end.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// Points descriptor 2 at `fd`, retrying as dup2 asks.
bool move_stderr_to(int fd) {
  int rc;
  do {
    rc = ::dup2(fd, STDERR_FILENO);
  } while (rc < 0 && (errno == EINTR || errno == EBUSY));
  return rc >= 0;
}

}  // namespace

std::vector<std::string> capture_stderr_lines(const std::function<void()>& body,
                                              const std::function<bool(std::string_view)>& ours) {
  std::lock_guard lock(capture_mutex);
  // Text buffered before the capture must reach the real standard error; the flush after the body
  // likewise pushes its text into the memory file before the switch back.
  std::fflush(stderr);
  UniqueFd memory(::memfd_create("qv-stderr", MFD_CLOEXEC));
  // The copy is numbered 3 or higher, so it cannot land on a standard descriptor that happens to
  // be closed.
  UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (memory.get() < 0 || saved.get() < 0 || !move_stderr_to(memory.get())) {
    body();
    return {};
  }
  body();
  std::fflush(stderr);
  move_stderr_to(saved.get());

  std::vector<std::string> kept;
  std::string theirs;
  const std::string written = read_all(memory.get());
  for (std::string_view line : split_text(written, '\n')) {
    if (line.empty()) continue;
    if (ours(line)) {
      kept.emplace_back(line);
    } else {
      theirs.append(line);
      theirs += '\n';
    }
  }
  (void)write_all(STDERR_FILENO, theirs);  // nowhere left to say it failed
  return kept;
}

}  // namespace qv
