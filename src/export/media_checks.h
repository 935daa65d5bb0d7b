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

#include "export/graph_text.h"
#include "ffmpeg/listing.h"
#include "ffmpeg/runner.h"

namespace qv {

// What the plan asks of ffmpeg before rendering. Failures degrade: a file whose probe could
// not run has no answer (no audio, no facts), an ffmpeg that cannot list its filters has no
// subtitle filter.
class MediaChecks {
 public:
  virtual ~MediaChecks() = default;
  // For each path: ffmpeg's listing of it, read; none where no listing could be had (no
  // sidecar, a stalled run). Every run started is handed to `control` (none: not
  // stoppable); once the job stops, the answers left are none, and the export is not
  // rendered.
  virtual std::vector<std::optional<MediaProbe>> probe(const std::vector<std::string>& paths,
                                                       RunControl* control) = 0;
  // The key frames of the first picture of a source that seeks without an index (none for
  // another source, or when they could not be read).
  virtual std::vector<KeyFrame> key_frames(const std::string& path, const MediaProbe& probe,
                                           RunControl* control) {
    (void)path, (void)probe, (void)control;
    return {};
  }
  // Whether ffmpeg has the "subtitles" or "ass" filter.
  virtual bool can_burn_subtitles() = 0;
};

class FfmpegMediaChecks : public MediaChecks {
 public:
  // `ffmpeg` is the sidecar's path, or why it is unavailable (then every check says no).
  FfmpegMediaChecks(ProcessRunner& runner, Result<std::filesystem::path> ffmpeg)
      : runner_(runner), ffmpeg_(std::move(ffmpeg)) {}

  std::vector<std::optional<MediaProbe>> probe(const std::vector<std::string>& paths,
                                               RunControl* control) override;
  std::vector<KeyFrame> key_frames(const std::string& path, const MediaProbe& probe,
                                   RunControl* control) override;
  bool can_burn_subtitles() override;

 private:
  // What identifies one version of a file.
  using Version = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;
  static std::optional<Version> version_of(const std::string& path);
  // The file's listing read; none when the probe was stopped or could not run (not an
  // answer to keep).
  std::optional<MediaProbe> probe_one(const std::string& path, RunControl* control);

  ProcessRunner& runner_;
  Result<std::filesystem::path> ffmpeg_;
  std::mutex mutex_;
  std::map<std::string, std::pair<Version, MediaProbe>> probes_;
  std::map<std::string, std::pair<Version, std::vector<KeyFrame>>> key_frames_;
  std::optional<std::pair<Version, bool>> subtitles_;
};

}  // namespace qv
