// libsodium's decoder is constant-time and strict about padding and trailing bits, which
// is what key and signature files need; plain data gets the same checks for free.
#include "base/base64.h"

#include <sodium.h>

namespace qv {

std::optional<std::string> base64_decode(std::string_view text, const char* ignore) {
  // Base64 needs no library state, but libsodium asks to be initialised before any use.
  [[maybe_unused]] static const int initialised = sodium_init();
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // No end pointer: any character outside the alphabet (and `ignore`) fails the decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), ignore, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace qv
