// The local files the page may play: the loopback media server serves these and no others,
// and of the files the app was started with only these are handed to the page.
#pragma once

#include <string>

#include "base/result.h"

namespace qv {

// The file `path` names, links resolved, when the page may play it: both the name given
// and the file's own name are of a media type (notes.mp4 may be a link to secret.txt), and
// it is a regular file (opening a FIFO or a device can have effects of its own). Otherwise
// why not, as in "it is a folder".
Result<std::string> resolve_media_file(const std::string& path);

}  // namespace qv
