// Recordings made in the page, saved under the data directory; and presence checks for
// the media paths a project remembers.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "os/data_dir.h"

namespace qv {

// The extension a recording is saved with: ASCII letters and digits of `ext`, at most 5,
// lower-cased; "webm" when none is left.
std::string recording_extension(std::string_view ext);

// Saves `bytes` as recordings/voiceover-<ms since the epoch>.<ext> and returns its path.
// A recording never replaces another: when the name is taken (two saves in the same
// millisecond) a suffix "-1", "-2", ... goes before the extension.
Result<std::string> save_recording(const DataDir& data_dir, std::span<const std::uint8_t> bytes,
                                   std::string_view ext, std::chrono::system_clock::time_point now);

// For each path: whether it names an existing regular file (links followed).
std::vector<bool> paths_exist(const std::vector<std::string>& paths);

}  // namespace qv
