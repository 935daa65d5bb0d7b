/*
 * Wraps file-system calls so that failures come back as a Result with readable text. Both ways of
 * saving share write_all and finish by flushing the parent folder: replace_file stages its bytes
 * in a FileBeside and renames it, while create_file_exclusive writes straight to the new name and
 * unlinks it if that fails.
 */
#include "os/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"
#include "os/file_beside.h"
#include "os/unique_fd.h"

namespace qv {

Result<void> write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // An interrupted call has written nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // After a short write of 4 bytes out of 10, the next pass sends the remaining 6 from where
    // this one stopped.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> fsync_directory(const std::filesystem::path& dir) {
  // The parent of a bare name such as "a.json" is an empty path, which open() would refuse with
  // ENOENT.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(errno));
  if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  return {};
}

namespace {

Result<void> write_and_sync(int fd, const char* data, std::size_t size) {
  if (auto written = write_all(fd, std::string_view(data, size)); !written) return written;
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

std::string os_error_text(const std::error_code& error) {
  // Values of these two categories are errno numbers here; another category's number would give an
  // unrelated strerror text.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

bool is_usable_path(std::string_view path) {
  return !path.empty() && path.find('\0') == std::string_view::npos;
}

Result<void> make_directories(const std::filesystem::path& dir) {
  std::error_code error;
  // A directory that already exists sets no error, so repeated calls succeed.
  std::filesystem::create_directories(dir, error);
  if (error) return fail(os_error_text(error));
  return {};
}

Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the caller in open() until
  // fstat refuses it; reads of a regular file do not heed the flag.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  // A directory keeps the text reading it has always failed with.
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  const std::string name = "\"" + path.filename().string() + "\"";
  if (!S_ISREG(st.st_mode)) return fail(name + " is not a regular file");
  const auto too_large = [&] {
    return fail(name + " is larger than " + std::to_string(kMaxTextFileBytes >> 20) + " MiB");
  };
  // Exactly 256 MiB passes; one byte more is refused before any memory is reserved.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTextFileBytes) return too_large();
  std::string text;
  // The size is only a hint: files under /proc report 0 yet have content, so the loop reads until
  // read() returns 0.
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since fstat.
    if (text.size() > kMaxTextFileBytes) return too_large();
  }
  // Checked on the whole text, since a multi-byte character may straddle two chunks.
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  FileBeside file = QV_TRY(FileBeside::create(path, [&](const std::string& hex) {
    std::filesystem::path temp = path;
    return temp += ".tmp-" + hex;
  }));
  // If this fails, the early return destroys `file`, which unlinks the temporary and leaves `path`
  // untouched.
  QV_TRY(file.write(bytes));
  return file.move_into_place();
}

Result<void> create_file_exclusive(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> bytes, bool* exists) {
  *exists = false;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    *exists = errno == EEXIST;
    // Leaves before the unlink below, which must not reach a file that someone else made under
    // this name.
    return fail(os_error_text(errno));
  }
  auto written =
      write_and_sync(fd.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Some file systems report a failed write only at close. An earlier error is kept, and the
  // descriptor is then left to its destructor.
  if (written && fd.close() != 0) written = fail(os_error_text(errno));
  if (!written) {
    ::unlink(path.c_str());
    return written;
  }
  return fsync_directory(path.parent_path());
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return {};
}

}  // namespace qv
