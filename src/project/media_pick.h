// Describing the media files the user picked in the open dialog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs.h"
#include "media/media_types.h"

namespace qv {

struct PickedMediaFile {
  std::string path;
  std::string name;
  std::optional<std::uint64_t> size;
};

inline constexpr FileFilter kMediaFilter{"Media", kMediaExtensions};

// The local path a "file:" URI names, or none for any other URI (a remote item).
std::optional<std::string> local_path_of_uri(std::string_view uri);

// One entry per item that has a local path, in the dialog's order.
std::vector<PickedMediaFile> describe_picked(const std::vector<DialogItem>& items);

// The files the app was started with (the launcher's "Open with"), as the open dialog
// would describe them: only media types the dialog offers, in the given order.
std::vector<PickedMediaFile> describe_opened(const std::vector<std::string>& paths);

}  // namespace qv
