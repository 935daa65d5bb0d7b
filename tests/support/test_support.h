// Small fixtures shared by the tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv::testing {

// A fresh directory under the system temporary folder, removed with all its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The folder holding the test executable, `qv`, the ffmpeg sidecar and the fonts.
std::filesystem::path bin_dir();

// How many entries the directory holds.
std::size_t entry_count(const std::filesystem::path& dir);

// A loopback port nobody listens on right now.
int free_port();

std::string read_file(const std::filesystem::path& path);

// Whether some process is running with `text` on its command line.
bool process_running_with(const std::string& text);
// The processes in process group `group` (an app and the helpers it started).
std::vector<int> processes_in_group(int group);
// A process's short name ("WebKitWebProces"); empty when it is gone.
std::string process_name(int pid);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace qv::testing
