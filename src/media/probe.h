// What a media file holds (length, picture, audio streams), read from ffmpeg's listing.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "ffmpeg/listing.h"
#include "ffmpeg/run_watch.h"
#include "ffmpeg/runner.h"

namespace qv {

// What "ffmpeg -hide_banner -i path" prints of the input on standard error, run under the
// stall watch; the run is handed to `control` when given. `stopped`: the job stopped it, and
// the text is no answer.
struct InputListing {
  std::string text;
  bool stalled = false;
  bool stopped = false;
};
Result<InputListing> list_input(ProcessRunner& runner, const std::filesystem::path& ffmpeg,
                                const std::string& path, RunControl* control = nullptr);

// Runs the ffmpeg sidecar at `ffmpeg` on `path` and reads its listing.
Result<MediaProbe> probe_media(ProcessRunner& runner, const Result<std::filesystem::path>& ffmpeg,
                               const std::string& path);

}  // namespace qv
