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
#include "os/file_beside.h"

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
// before owners were recorded are ".part-<hex>.mp4". Unfinished split tracks are named the
// same way, "<track name>.part-<owner>-<hex>.flac".
inline constexpr std::string_view kPartTag = ".part-";
inline constexpr std::string_view kMp4 = ".mp4";
inline constexpr std::string_view kFlac = ".flac";

// "<kPartTag><owner>-<hex><extension>" for a build by this process, to follow the name of
// the file it becomes, which ends in `extension` (kMp4 or kFlac).
std::string partial_suffix(std::string_view hex, std::string_view extension);

// The unfinished build of `output` (which ends in `extension`) beside it, under a fresh
// name, created empty and leased, so that no concurrent build picks the same one and no
// start in another process removes it.
Result<FileBeside> claim_partial(const std::filesystem::path& output, std::string_view extension);

// For `suffix`, what follows the name of a file ending in `extension` in a file name:
// whether it is that of an unfinished build, and then its owner (empty for a build from
// before owners).
std::optional<std::string_view> partial_owner(std::string_view suffix, std::string_view extension);

// Removes the unfinished builds and tracks in <data dir>/proxies that no running process
// holds (`stop` as for remove_leftover).
void remove_dead_partials(const DataDir& data_dir, const std::atomic<bool>& stop);

}  // namespace qv
