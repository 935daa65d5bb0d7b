// The proxy cache directory and the file-name rule shared by proxies and split tracks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "data_dir.h"
#include "result.h"

namespace qv {

// ASCII letters, digits, "-" and "_" kept; every other character (Unicode scalar value,
// invalid bytes one by one) becomes one "-"; "media" when empty.
std::string safe(std::string_view text);

// <data dir>/proxies, created with its missing parents.
Result<std::filesystem::path> proxy_dir(const DataDir& data_dir);

}  // namespace qv
