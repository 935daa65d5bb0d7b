// The plan's pre-flight questions, answered by running the ffmpeg sidecar.
#pragma once

#include <filesystem>

#include "export/plan.h"
#include "sidecar/runner.h"

namespace qv {

class FfmpegMediaChecks : public MediaChecks {
 public:
  // `ffmpeg` is the sidecar's path, or why it is unavailable (then every check says no).
  FfmpegMediaChecks(ProcessRunner& runner, Result<std::filesystem::path> ffmpeg)
      : runner_(runner), ffmpeg_(std::move(ffmpeg)) {}

  std::vector<bool> has_audio(const std::vector<std::string>& paths) override;
  bool can_burn_subtitles() override;

 private:
  ProcessRunner& runner_;
  Result<std::filesystem::path> ffmpeg_;
};

// Whether ffmpeg's description of an input (its standard error) lists an audio stream.
bool listing_has_audio(std::string_view ffmpeg_stderr);
// Whether ffmpeg's filter list (its standard output) has "subtitles" or "ass".
bool filter_list_has_subtitles(std::string_view ffmpeg_stdout);

}  // namespace qv
