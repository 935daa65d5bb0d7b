// Tiny media made by ffmpeg's own generators, for tests that run real exports, and a way
// to look at what an export wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "export/manifest.h"
#include "export/prepare.h"

namespace qv::testing {

// Generated once into the build tree and shared by every test process.
struct Media {
  std::filesystem::path dir;
  std::string clip;                // 160x90, 30 fps, 2 s, with a 440 Hz tone
  std::string mute;                // 160x90, 30 fps, 2 s, no audio
  std::string still;               // 160x90 PNG
  std::string tone;                // 2 s WAV
  std::string long_clip;           // 320x180, 30 fps, 20 s: long enough to stop an export mid-way
  std::string element_png_base64;  // 32x32 half-transparent PNG
};
const Media& media();

// Media of one solid colour each, so that every frame of an export tells which clip it
// came from.
struct ColourSource {
  std::string path;
  const char* name;
  std::uint8_t r, g, b;
};

// Generated once into the build tree, like `media()`.
struct ColourMedia {
  // 160x90, 30 fps, 4 s, H.264 yuv420p, no audio.
  ColourSource red, green, blue, yellow, magenta, cyan;
  ColourSource orange_25fps;  // the same at 25 fps: its frames fall between the output's
  ColourSource white_png;     // a 160x90 still
  // 80 s WAV, long enough for a long edit; 44.1 kHz mono, a rate the mix must resample.
  std::string tone;
};
const ColourMedia& colour_media();

// Files named as media that ffmpeg cannot read, made in `dir`: the test clip cut off before
// its index (no "moov"), a text file and an empty file, each named .mp4.
struct BrokenFile {
  const char* what;
  std::string path;
};
std::vector<BrokenFile> broken_media(const std::filesystem::path& dir);

// An MP3 made in `dir` whose only picture is its cover art.
std::string cover_art_mp3(const std::filesystem::path& dir);

struct StreamInfo {
  std::string codec_type;  // "video" or "audio"
  int width = 0, height = 0;
  std::string pix_fmt;  // video only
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

// The video frames ffprobe decodes; -1 when it cannot read the file.
std::int64_t count_frames(const std::filesystem::path& path);

// A manifest's clip and audio source as JSON; `extra` holds further keys (",\"speed\":2").
std::string clip_json(const std::string& path, double in, double dur, double at,
                      const std::string& extra = "");
std::string sound_json(const std::string& path, double in, double dur, double at, double gain,
                       const std::string& extra = "");

// The export plan of `manifest` as the app makes it: the real ffmpeg's media checks, the
// fonts beside the test executable, the temporary files under `temp_parent`, the edit cut
// into windows as `policy` says.
Result<ReadyExport> plan_with_real_ffmpeg(const RenderManifest& manifest,
                                          const std::filesystem::path& temp_parent,
                                          const WindowPolicy& policy = {});

// Runs every run of the plan one after another through `run` (ffmpeg's error text, or
// none), the windows first, then moves the render file onto the output; the first
// failure, with the arguments that failed.
std::optional<std::string> run_plan(
    ReadyExport& ready,
    const std::function<std::optional<std::string>(const std::vector<std::string>&)>& run);
std::optional<std::string> run_plan(ReadyExport& ready);

// Runs ffmpeg (the sidecar beside the test executable) with `args`; ffmpeg's error text
// when it fails.
std::optional<std::string> run_ffmpeg(const std::vector<std::string>& args);

}  // namespace qv::testing
