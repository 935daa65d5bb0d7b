// Describing the media files the user picked in the open dialog.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialogs.h"

namespace qv {

struct PickedMediaFile {
  std::string path;
  std::string name;
  std::optional<std::uint64_t> size;
};

inline constexpr std::array<std::string_view, 21> kMediaExtensions = {
    "mp4", "m4v", "mov", "webm", "mkv", "avi", "mts", "m2ts", "wav", "flac", "mp3",
    "m4a", "aac", "ogg", "opus", "aiff", "png", "jpg", "jpeg", "webp", "gif"};

inline constexpr FileFilter kMediaFilter{"Media", kMediaExtensions};

// The local path a "file:" URI names, or none for any other URI (a remote item).
std::optional<std::string> local_path_of_uri(std::string_view uri);

// One entry per item that has a local path, in the dialog's order.
std::vector<PickedMediaFile> describe_picked(const std::vector<DialogItem>& items);

}  // namespace qv
