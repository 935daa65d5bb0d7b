// ffmpeg's description of an input (what "-i file" prints on standard error) read as text:
// length, picture, audio streams; and the clock times it and its progress lines use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Whether ffmpeg's description of an input (its standard error) lists an audio stream.
bool listing_has_audio(std::string_view ffmpeg_stderr);
// Whether ffmpeg's filter list (its standard output) has "subtitles" or "ass".
bool filter_list_has_subtitles(std::string_view ffmpeg_stdout);

}  // namespace qv
