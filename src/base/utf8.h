// Lossy UTF-8: text that comes from ffmpeg, file names and the file system may hold any
// bytes; what reaches the page must be valid UTF-8, so invalid sequences become U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it is invalid
// (or truncated). An empty input gives 0.
std::size_t utf8_sequence_length(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid subpart with U+FFFD, as WHATWG and Unicode recommend.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qv
