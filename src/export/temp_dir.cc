#include "export/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

#include "fs.h"

namespace qv {
namespace {

std::string clock_name() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "qv-export-" + std::to_string(nanos < 0 ? 0 : nanos);
}

std::filesystem::path system_temp_dir() {
  std::error_code error;
  auto dir = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : dir;
}

}  // namespace

ExportTempDir::ExportTempDir() : ExportTempDir(system_temp_dir()) {}

ExportTempDir::ExportTempDir(std::filesystem::path parent)
    : parent_(std::move(parent)), path_(parent_ / clock_name()) {}

ExportTempDir::~ExportTempDir() { remove(); }

Result<void> ExportTempDir::ensure() {
  if (created_) return {};
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::mkdir(path_.c_str(), 0700) == 0) {
      created_ = true;
      return {};
    }
    if (errno != EEXIST) return fail(os_error_text(errno));
    // Taken (another export in the same nanosecond, or a squatter): pick a fresh name.
    path_ = parent_ / (clock_name() + "-" + std::to_string(entropy()));
  }
  return fail("could not create a private temporary directory in " + parent_.string());
}

Result<std::filesystem::path> ExportTempDir::write_file(std::string_view name,
                                                        std::string_view bytes) {
  auto path = path_ / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  auto written = write_all(fd, bytes);
  if (::close(fd) != 0 && written) return fail(os_error_text(errno));
  if (!written) return std::move(written).take_error();
  return path;
}

void ExportTempDir::remove() {
  if (!created_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  created_ = false;
}

}  // namespace qv
