// Tiny media made by ffmpeg's own generators, for tests that run real exports, and a way
// to look at what an export wrote.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

// Generated once into the build tree and shared by every test process.
struct Media {
  std::filesystem::path dir;
  std::string clip;    // 160x90, 30 fps, 2 s, with a 440 Hz tone
  std::string mute;    // 160x90, 30 fps, 2 s, no audio
  std::string still;   // 160x90 PNG
  std::string tone;    // 2 s WAV
  std::string long_clip;  // 320x180, 30 fps, 20 s: long enough to stop an export mid-way
  std::string element_png_base64;  // 32x32 half-transparent PNG
};
const Media& media();

struct StreamInfo {
  std::string codec_type;  // "video" or "audio"
  int width = 0, height = 0;
  double duration = 0;
};

struct ProbeInfo {
  std::vector<StreamInfo> streams;
  double duration = 0;  // the container's
  const StreamInfo* video() const;
  const StreamInfo* audio() const;
};

// ffprobe's view of `path`; nullopt when ffprobe cannot read it.
std::optional<ProbeInfo> probe(const std::filesystem::path& path);

// Runs ffmpeg (the sidecar beside the test executable) with `args`; ffmpeg's error text
// when it fails.
std::optional<std::string> run_ffmpeg(const std::vector<std::string>& args);

}  // namespace qv::testing
