// Standard base64 (the RFC 4648 alphabet with "=" padding), decoded strictly: the whole
// text must be canonical base64, so a stray character or a wrong padding is an error, not
// something quietly skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The bytes `text` encodes, or none when it is not base64. Characters listed in `ignore`
// (" \t\r\n" for text wrapped over lines) are skipped wherever they stand; any other
// character outside the alphabet fails the decode.
std::optional<std::string> base64_decode(std::string_view text, const char* ignore = nullptr);

}  // namespace qv
