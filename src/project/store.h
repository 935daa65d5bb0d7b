// The current project document and the library of further documents, kept as opaque
// texts under the application data directory and replaced atomically. The app and the
// `qv` command line may save one document at the same moment: each save reports its own
// outcome, and the document is the one saved last.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "os/data_dir.h"

namespace qv {

// The file name a library key is stored under: its ASCII letters, digits and "-", at most
// 80 of them, lower-cased, or "untitled"; then ".json". A key can never leave "projects".
std::string library_file_name(std::string_view key);

// <data dir>/editor-project.json, creating the data directory.
Result<std::filesystem::path> project_path(const DataDir& data_dir);
// <data dir>/projects/<library_file_name(key)>, creating the "projects" directory.
Result<std::filesystem::path> library_file_path(const DataDir& data_dir, std::string_view key);

Result<std::optional<std::string>> project_load(const DataDir& data_dir);
Result<void> project_save(const DataDir& data_dir, std::string_view json);
Result<std::optional<std::string>> library_read(const DataDir& data_dir, std::string_view key);
Result<void> library_write(const DataDir& data_dir, std::string_view key, std::string_view json);
Result<void> library_delete(const DataDir& data_dir, std::string_view key);

}  // namespace qv
