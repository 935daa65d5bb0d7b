// The video encoder every ffmpeg run of ours uses. The macOS build uses the hardware
// encoder "h264_videotoolbox"; this build stands in libx264 at its "veryfast" preset.
// Everything else in the argument lists stays the same.
//
// The hardware encoder takes 4:2:0 pictures only, so ffmpeg converts to that for it.
// libx264 would take what it is given: a cross-fade hands on 4:4:4 pictures, and the file
// would be High 4:4:4 H.264, which browsers and most players cannot play. Hence 4:2:0 here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv {

inline const std::vector<std::string> kVideoEncoderArgs = {"-c:v",     "libx264",  "-preset",
                                                           "veryfast", "-pix_fmt", "yuv420p"};

// The encoder's arguments with its number of threads; 0 leaves that to libx264, which
// takes about one and a half times the CPUs the process's affinity mask allows.
inline std::vector<std::string> video_encoder_args(std::size_t threads) {
  std::vector<std::string> args = kVideoEncoderArgs;
  if (threads > 0) args.insert(args.end(), {"-threads", std::to_string(threads)});
  return args;
}

}  // namespace qv
