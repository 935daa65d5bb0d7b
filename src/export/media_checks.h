// The plan's pre-flight questions, and the answers found by running the ffmpeg sidecar.
//
// Each distinct file is probed once per version of it: answers are remembered for the life
// of the process, keyed by the file's identity, size and change times, so a file replaced
// or edited in place is probed again. Files not yet known are probed concurrently, as many
// at a time as there are cores. The filter list is remembered per ffmpeg binary.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ffmpeg/runner.h"

namespace qv {

// What the plan asks of ffmpeg before rendering. Failures degrade: a file that cannot be
// probed has no audio, an ffmpeg that cannot list its filters has no subtitle filter.
class MediaChecks {
 public:
  virtual ~MediaChecks() = default;
  // For each path: whether ffmpeg finds an audio stream in it.
  virtual std::vector<bool> has_audio(const std::vector<std::string>& paths) = 0;
  // The same, with every run started handed to `control` (none: not stoppable). Once the job
  // stops, the answers left are "no", and the export is not rendered.
  virtual std::vector<bool> has_audio(const std::vector<std::string>& paths, RunControl* control) {
    (void)control;
    return has_audio(paths);
  }
  // Whether ffmpeg has the "subtitles" or "ass" filter.
  virtual bool can_burn_subtitles() = 0;
};

class FfmpegMediaChecks : public MediaChecks {
 public:
  // `ffmpeg` is the sidecar's path, or why it is unavailable (then every check says no).
  FfmpegMediaChecks(ProcessRunner& runner, Result<std::filesystem::path> ffmpeg)
      : runner_(runner), ffmpeg_(std::move(ffmpeg)) {}

  std::vector<bool> has_audio(const std::vector<std::string>& paths) override {
    return has_audio(paths, nullptr);
  }
  std::vector<bool> has_audio(const std::vector<std::string>& paths, RunControl* control) override;
  bool can_burn_subtitles() override;

 private:
  // What identifies one version of a file.
  using Version = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;
  static std::optional<Version> version_of(const std::string& path);
  // Whether the file has audio; none when the probe was stopped (not an answer to keep).
  std::optional<bool> probe_audio(const std::string& path, RunControl* control);

  ProcessRunner& runner_;
  Result<std::filesystem::path> ffmpeg_;
  std::mutex mutex_;
  std::map<std::string, std::pair<Version, bool>> audio_;
  std::optional<std::pair<Version, bool>> subtitles_;
};

// Whether ffmpeg's description of an input (its standard error) lists an audio stream.
bool listing_has_audio(std::string_view ffmpeg_stderr);
// Whether ffmpeg's filter list (its standard output) has "subtitles" or "ass".
bool filter_list_has_subtitles(std::string_view ffmpeg_stdout);

}  // namespace qv
