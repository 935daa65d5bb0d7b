#include "ffmpeg/local_media.h"

#include <sys/stat.h>

#include "os/fs.h"

namespace qv {

bool looks_like_address(std::string_view path) {
  // ffmpeg's own rule: a leading run of scheme characters ending in ':' names a protocol,
  // and so does "subfile," with a ':' after it.
  constexpr std::string_view kSchemeChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
  const std::size_t scheme = path.find_first_not_of(kSchemeChars);
  if (scheme != std::string_view::npos && path[scheme] == ':') return true;
  return path.starts_with("subfile,") && path.find(':') != std::string_view::npos;
}

MediaInput classify_media_input(std::string_view path) {
  if (looks_like_address(path)) return MediaInput::address;
  struct stat st {};
  if (!is_usable_path(path) || ::stat(std::string(path).c_str(), &st) != 0) {
    return MediaInput::missing;
  }
  return S_ISREG(st.st_mode) ? MediaInput::usable : MediaInput::not_regular;
}

std::string media_input_text(MediaInput kind) {
  switch (kind) {
    case MediaInput::usable:
      return "it is a usable file";
    case MediaInput::missing:
      return "it does not exist";
    case MediaInput::address:
      return "it is not a local file";
    case MediaInput::not_regular:
      return "it is not a regular file";
  }
  return {};
}

}  // namespace qv
