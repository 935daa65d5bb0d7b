// File-system helpers with the error texts the page receives ("No such file or directory
// (os error 2)").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& error);

// Paths from the page are plain strings; one holding a NUL byte would name a different
// file than the text says once it reaches the operating system, so it names none.
bool is_usable_path(std::string_view path);

// Writes all of `bytes` to the open descriptor, retrying short and interrupted writes.
Result<void> write_all(int fd, std::string_view bytes);

Result<void> make_directories(const std::filesystem::path& dir);

// Flushes a folder's entries (a rename into it, say) to stable storage; "" is the current
// folder.
Result<void> fsync_directory(const std::filesystem::path& dir);

// The largest file read_text_file reads: far beyond any real document, yet well within
// memory.
inline constexpr std::uint64_t kMaxTextFileBytes = std::uint64_t{256} << 20;

// The whole file as text; none when it does not exist. Content that is not valid UTF-8
// is an error, not a lossy read: the caller stores documents, and a silently changed
// document is a lost one. Only a regular file of at most kMaxTextFileBytes is read: a
// FIFO or a device in a document's place would block the caller or never end.
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// Writes `bytes` to a temporary file of its own beside `path` ("<name>.tmp-<random hex>",
// created exclusively), flushes it to stable storage, renames it onto `path` and flushes
// the directory, so that after a crash or a power cut `path` holds either its old or its
// new content. Saves of one file running at once, in this process or another, never share
// a temporary file: the last rename wins and each reports its own outcome. A failed save
// removes its temporary file.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `path` exclusively (never replacing a file), writes and flushes `bytes`. On a
// failure after creation the partial file is removed. `exists` is set when the name is
// taken, so that the caller can pick another.
Result<void> create_file_exclusive(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> bytes, bool* exists);

// Removes a file; a missing file is success.
Result<void> remove_file(const std::filesystem::path& path);

}  // namespace qv
