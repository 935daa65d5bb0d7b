// The video encoder every ffmpeg run of ours uses. The macOS build uses the hardware
// encoder "h264_videotoolbox"; this build stands in libx264 at its "veryfast" preset.
// Everything else in the argument lists stays the same.
#pragma once

#include <string>
#include <vector>

namespace qv {

inline const std::vector<std::string> kVideoEncoderArgs = {"-c:v", "libx264", "-preset",
                                                           "veryfast"};

}  // namespace qv
