// What a media file holds (length, picture, audio streams), read from ffmpeg's listing.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "ffmpeg/listing.h"
#include "ffmpeg/runner.h"

namespace qv {

// Runs the ffmpeg sidecar at `ffmpeg` on `path` and reads its listing.
Result<MediaProbe> probe_media(ProcessRunner& runner, const Result<std::filesystem::path>& ffmpeg,
                               const std::string& path);

}  // namespace qv
