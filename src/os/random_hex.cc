/*
 * Fills a buffer from getrandom and spells each byte as two digits, high half first, so the byte
 * 0x3a becomes "3a".
 */
#include "os/random_hex.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "os/fs.h"

namespace qv {

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t filled = 0;
  while (filled < raw.size()) {
    // A call may deliver fewer bytes than asked for, so each one continues where the last stopped.
    ssize_t n = ::getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : raw) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

}  // namespace qv
