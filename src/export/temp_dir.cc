/*
 * Makes one private directory per export, writes files into it, and deletes it when the owning
 * object dies or asks for it. Names start from the clock and gain a random number only on a clash,
 * and path() can change until ensure() has succeeded, so ensure() comes before any use of the path
 * or write_file(). The clean-up at a later start recognises directories by name alone, so
 * clock_name(), the retry name and is_export_dir_name() must change together.
 */
#include "export/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "os/fs.h"
#include "os/lease.h"
#include "os/owner_tag.h"
#include "os/random_hex.h"

namespace qv {
namespace {

constexpr std::string_view kPrefix = "qv-export-";
constexpr std::string_view kTempFolder = "tmp";

std::string clock_name() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 counts as 0: a minus sign would give "--5", which dashed_numbers()
  // refuses, and the directory would never be recognised as a leftover.
  return std::string(kPrefix) + owner_tag() + "-" + std::to_string(nanos < 0 ? 0 : nanos);
}

// Whether `text` is "-<number>", repeated one to `most` times.
bool dashed_numbers(std::string_view text, int most) {
  for (int count = 1; count <= most; ++count) {
    if (text.size() < 2 || text[0] != '-') return false;
    // With "-12-7" and `most` 2, the first round stops at index 3 and leaves "-7", and the second
    // finds only digits and accepts. A third number runs out of rounds.
    std::size_t end = text.find_first_not_of("0123456789", 1);
    if (end == 1) return false;
    if (end == std::string_view::npos) return true;
    text.remove_prefix(end);
  }
  return false;
}

// Whether `name` is that of an export directory: "qv-export-<owner>-<clock>", or
// "...-<clock>-<random>" when the first name was taken.
bool is_export_dir_name(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  std::string_view rest = name.substr(kPrefix.size());
  std::string_view owner = leading_owner_tag(rest);
  return !owner.empty() && dashed_numbers(rest.substr(owner.size()), 2);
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
  for (int attempt = 0; attempt < 100; ++attempt) {
    // An error ends the attempt at once; an empty result means the name is taken and leads to
    // another try.
    auto made = QV_TRY(lease_new(path_, EntryKind::folder, 0700));
    if (made) {
      lease_ = std::move(*made);
      created_ = true;
      return {};
    }
    // Taken (another export in the same nanosecond, or a squatter): pick a fresh name, its
    // random part in decimal like the rest of it.
    const std::string hex = QV_TRY(random_hex(4));
    path_ = parent_ / (clock_name() + "-" + std::to_string(std::stoul(hex, nullptr, 16)));
  }
  return fail("could not create a private temporary directory in " + parent_.string());
}

Result<std::filesystem::path> ExportTempDir::write_file(std::string_view name,
                                                        std::string_view bytes) {
  auto path = path_ / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  auto written = write_all(fd, bytes);
  // The descriptor is closed even after a failed write, whose error is then the one reported. A
  // failing close counts too, as some file systems report lost data only there.
  if (::close(fd) != 0 && written) return fail(os_error_text(errno));
  if (!written) return std::move(written).take_error();
  return path;
}

void ExportTempDir::remove() {
  if (!created_) return;
  std::error_code ignored;
  // Deleted before the lease is released, so the directory is held for as long as its contents are
  // being removed.
  std::filesystem::remove_all(path_, ignored);
  lease_.release();
  created_ = false;
}

std::optional<std::filesystem::path> export_temp_folder(const DataDir& data_dir) {
  if (!data_dir.root()) return std::nullopt;
  return *data_dir.root() / kTempFolder;
}

void remove_dead_export_dirs(const DataDir& data_dir, const std::atomic<bool>& stop) {
  if (const auto folder = export_temp_folder(data_dir)) {
    remove_leftovers_in(*folder, EntryKind::folder, is_export_dir_name, stop);
  }
}

}  // namespace qv
