/*
 * Writes a recording under a name made from the time of saving, and reports which remembered paths
 * still exist. Saving relies on exclusive creation instead of a check beforehand, so two savers
 * cannot both claim one name.
 */
#include "project/recordings.h"

#include <sys/stat.h>

#include "base/text.h"
#include "base/utf8.h"
#include "os/fs.h"

namespace qv {
namespace {

constexpr std::size_t kMaxExtensionLength = 5;
// Enough for any burst of saves within one millisecond; past it something else is wrong.
constexpr int kMaxNameAttempts = 1000;

}  // namespace

std::string recording_extension(std::string_view ext) {
  std::string out;
  for (char c : ext) {
    // The limit counts kept characters, not those read: ".M-P4" gives "mp4".
    if (out.size() == kMaxExtensionLength) break;
    if (is_ascii_alnum(c)) out += ascii_lower(c);
  }
  return out.empty() ? "webm" : out;
}

Result<std::string> save_recording(const DataDir& data_dir, std::span<const std::uint8_t> bytes,
                                   std::string_view ext,
                                   std::chrono::system_clock::time_point now) {
  std::string extension = recording_extension(ext);
  const std::filesystem::path dir = QV_TRY(data_dir.subdirectory("recordings"));
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the name.
  long long millis = since_epoch.count() < 0 ? 0 : static_cast<long long>(since_epoch.count());
  std::string stem = "voiceover-" + std::to_string(millis);
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string name = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
    auto path = dir / (name + "." + extension);
    bool exists = false;
    auto created = create_file_exclusive(path, bytes, &exists);
    if (created) return utf8_lossy(path.native());
    // Only a taken name is worth another attempt; any other error would meet the next name as
    // well, so it is returned at once.
    if (!exists) return fail(created.error());
  }
  return fail("could not find a free file name for the recording in " + utf8_lossy(dir.native()));
}

std::vector<bool> paths_exist(const std::vector<std::string>& paths) {
  std::vector<bool> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    struct stat st {};
    // Answers line up with the input by position, and a link whose target is missing counts as
    // absent.
    out.push_back(is_usable_path(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
  }
  return out;
}

}  // namespace qv
