// UTF-8: text that comes from ffmpeg, file names and the file system may hold any bytes;
// what reaches the page must be valid UTF-8, so invalid sequences become U+FFFD. Also the
// one codec for code points, and the upper-casing and counting of characters that text
// overlays and error tails need.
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

// One code point decoded at `bytes[i]`; `length` bytes were consumed. An invalid byte
// decodes as itself, one at a time (valid = false), so that it can pass through untouched.
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 1;
  bool valid = false;
};
Utf8Char utf8_decode_at(std::string_view bytes, std::size_t i);

// Appends `code` (a Unicode scalar value) encoded as UTF-8.
void utf8_append(std::string& out, char32_t code);

// `text` upper-cased. The page's captions are Latin, Greek or Cyrillic, so this covers
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic (with the multi-letter results
// "ß" -> "SS", "ŉ" -> "ʼN" and the accented Greek iota/upsilon); other scripts and
// invalid bytes pass through unchanged.
std::string utf8_upper(std::string_view text);

// `bytes` as a person may be shown it on a terminal, in one line: valid UTF-8 passes
// unchanged but for the control characters, which are written as escapes a terminal
// prints rather than obeys: tab, line feed and carriage return as "\t", "\n", "\r", the
// other C0 controls and DEL as "\x1b", "\x7f" and the like, the C1 controls U+0080 to
// U+009F as "\u009b". Each byte that is not UTF-8 is shown as itself, "\xe9", so that a
// file name in another encoding reads as its bytes, not as U+FFFD. A backslash stays as it
// is: the result is for reading, not for decoding back.
std::string printable_text(std::string_view bytes);

// The last `n` characters (Unicode scalar values) of `text`; a stray byte counts as one.
std::string tail_chars(std::string_view text, std::size_t n);

}  // namespace qv
