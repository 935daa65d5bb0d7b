// The proxy cache directory and the file-name rule shared by proxies and split tracks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "os/data_dir.h"

namespace qv {

// ASCII letters, digits, "-" and "_" kept; every other character (Unicode scalar value,
// invalid bytes one by one) becomes one "-"; "media" when empty.
std::string safe(std::string_view text);

// <data dir>/proxies, created with its missing parents.
Result<std::filesystem::path> proxy_dir(const DataDir& data_dir);

// Unfinished builds are "<proxy name>.part-<owner>-<hex>.mp4" (owner as in owner_tag.h):
// named after the proxy they become, with ".mp4" last because ffmpeg picks the container
// from the extension, and with the building process. The building process leases the file
// (os/lease.h), so that a later start can remove the ones whose process died. Builds from
// before owners were recorded are ".part-<hex>.mp4".
inline constexpr std::string_view kPartTag = ".part-";
inline constexpr std::string_view kMp4 = ".mp4";

// "<kPartTag><owner>-<hex>.mp4" for a build by this process, to follow the proxy's name.
std::string partial_suffix(std::string_view hex);

// For `suffix`, what follows the proxy's name in a file name: whether it is that of an
// unfinished build, and then its owner (empty for a build from before owners).
std::optional<std::string_view> partial_owner(std::string_view suffix);

// Removes the unfinished builds in <data dir>/proxies that no running build holds (`stop`
// as for remove_leftover).
void remove_dead_partials(const DataDir& data_dir, const std::atomic<bool>& stop);

}  // namespace qv
