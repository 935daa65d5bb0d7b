// What a media file holds (length, picture, audio streams), read from ffmpeg's listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ffmpeg/runner.h"

namespace qv {

struct AudioStreamInfo {
  std::uint32_t index = 0;  // ordinal among the file's audio streams ("0:a:<index>")
  std::string codec;
  std::string channels;
  std::string label;
};

struct MediaProbe {
  std::optional<double> duration_sec;
  bool has_video = false;
  std::vector<AudioStreamInfo> audio;
};

// "HH:MM:SS.frac" (pieces not limited to clock ranges) in seconds; none when unreadable.
std::optional<double> parse_hhmmss(std::string_view text);

// Reads ffmpeg's description of an input (its standard error). Never fails.
MediaProbe parse_probe(std::string_view listing);

// Runs the ffmpeg sidecar at `ffmpeg` on `path` and reads its listing.
Result<MediaProbe> probe_media(ProcessRunner& runner, const Result<std::filesystem::path>& ffmpeg,
                               const std::string& path);

}  // namespace qv
