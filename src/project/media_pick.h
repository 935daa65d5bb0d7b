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

// One entry per item that has a local path that is valid UTF-8, in the dialog's order.
std::vector<PickedMediaFile> describe_picked(const std::vector<DialogItem>& items);

// A file the app was started with that the page is not handed, and why ("it is a folder").
struct SkippedFile {
  std::string path;
  std::string reason;

  bool operator==(const SkippedFile&) const = default;
};

struct OpenedMedia {
  std::vector<std::string> files;
  std::vector<SkippedFile> skipped;
};

// Of the files the app was started with (the launcher's "Open with" may pass any), the
// ones the page can open, in the given order: media files as the media server decides, by
// paths that are valid UTF-8. The page gets the path as text, and a lossy one names
// another file or none.
OpenedMedia select_opened_media(const std::vector<std::string>& paths);

// The selected files, as the open dialog would describe them.
std::vector<PickedMediaFile> describe_opened(const std::vector<std::string>& paths);

}  // namespace qv
