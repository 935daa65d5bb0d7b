// Unguessable tokens for names and secrets.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace qv {

// `bytes` bytes from the kernel's random source as lower-case hex (twice as many digits).
Result<std::string> random_hex(std::size_t bytes);

}  // namespace qv
