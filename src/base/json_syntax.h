// Where a JSON text that does not parse goes wrong, for the person who wrote it.
//
// The parser only tells that a text is not JSON and what kind of fault it met ("Problem
// while parsing a string"), which says nothing to the author of a manifest of a thousand
// texts. This reads the text again, as RFC 8259 and the parser define it, and names the
// first fault: the value it is in, as a decoding failure names it ("overlays[412].text"),
// what is wrong ("lone UTF-16 surrogate \ud800", "invalid escape \q") and where, by line
// and column.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::json {

// Nesting deeper than this is refused, as the parser refuses it.
inline constexpr std::size_t kMaxJsonDepth = 1024;

struct SyntaxFault {
  std::string path;     // "" at the root, else as DecodeFailure's: "key[3].other"
  std::string problem;  // "invalid escape \q"
  std::size_t line = 1;
  std::size_t column = 1;  // in characters, counting each stray byte as one

  // "key[3].other: invalid escape \q (line 2, column 14)", without the path at the root.
  std::string text() const;
};

// The first fault of `text`, or none when it is JSON.
std::optional<SyntaxFault> find_syntax_fault(std::string_view text);

}  // namespace qv::json
