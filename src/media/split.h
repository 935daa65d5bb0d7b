// A file's audio streams as separate FLAC tracks in the proxy directory, in one ffmpeg run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "ffmpeg/progress_line.h"
#include "ffmpeg/run_watch.h"
#include "ffmpeg/runner.h"
#include "media/probe.h"
#include "os/data_dir.h"

namespace qv {

struct SplitTrack {
  std::uint32_t index = 0;
  std::string label;
  std::string path;
};

// All the requested tracks, or none: on failure every planned track file is removed. Each
// track is written beside its name and takes it once the run has written them all. A run
// without progress for `stall_limit` is stopped and fails.
Result<std::vector<SplitTrack>> split_audio(const DataDir& data_dir, ProcessRunner& runner,
                                            const Result<std::filesystem::path>& ffmpeg,
                                            const std::string& key, const std::string& path,
                                            const std::vector<AudioStreamInfo>& streams,
                                            std::chrono::seconds stall_limit = kFfmpegStallLimit);

}  // namespace qv
