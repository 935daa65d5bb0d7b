// Whether a path from the page may be handed to ffmpeg as a file to read.
//
// ffmpeg takes "name:rest" (http:, tcp:, concat:, ...) for an address and fetches it, which
// would let the page reach services its browser keeps it from; and it blocks for good on a
// FIFO or a device. So an input must name one local regular file, and an output must not
// be an address.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Whether ffmpeg would read `path` as an address rather than a file name.
bool looks_like_address(std::string_view path);

enum class MediaInput { usable, missing, address, not_regular };

// What `path` names, for reading by ffmpeg. A path that cannot be looked up counts as
// missing.
MediaInput classify_media_input(std::string_view path);

// Why an input that is not usable is refused: "it is not a local file", "it is not a
// regular file", "it does not exist".
std::string media_input_text(MediaInput kind);

}  // namespace qv
