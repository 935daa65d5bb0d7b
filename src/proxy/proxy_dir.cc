/*
 * Reduces text to a single file-name component without dots or slashes, and locates the directory
 * for proxies.
 */
#include "proxy/proxy_dir.h"

#include "utf8.h"

namespace qv {

std::string safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out += c;
      ++i;
      continue;
    }
    out += '-';
    // Steps over a whole character, so the two bytes of "é" give one dash; a length of 0 still
    // advances by one byte, which keeps the loop moving.
    std::size_t n = utf8_sequence_length(text.substr(i));
    i += n == 0 ? 1 : n;
  }
  return out.empty() ? "media" : out;
}

Result<std::filesystem::path> proxy_dir(const DataDir& data_dir) {
  return data_dir.subdirectory("proxies");
}

}  // namespace qv
