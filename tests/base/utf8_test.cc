#include "base/utf8.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

constexpr const char* kFFFD = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string r = kFFFD;
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x8E\xAC", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80\x80", r + r},                  // lone continuation bytes
      {"\xE2\x82", r},                      // truncated at the end: one replacement
      {"\xE2\x82x", r + "x"},               // truncated in the middle
      {"\xC0\x80", r + r},                  // overlong encoding of NUL
      {"\xED\xA0\x80", r + r + r},          // UTF-16 surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xF0\x9F\x8E", r},                  // truncated 4-byte sequence
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
  }
}

TEST(Utf8, PrintableTextShowsControlsAndStrayBytesEscaped) {
  struct Case {
    std::string input;
    std::string shown;
  };
  const Case cases[] = {
      {"plain h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x8E\xAC",
       "plain h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      // A title set through OSC, a screen cleared, a colour, a bell.
      {"\x1B]0;owned\x07x\x1B[2J\x1B[31mred", "\\x1b]0;owned\\x07x\\x1b[2J\\x1b[31mred"},
      {std::string("nul\0del\x7F", 8), "nul\\x00del\\x7f"},
      // C1 controls, CSI among them, are characters of their own in UTF-8.
      {"\xC2\x9B"
       "31m \xC2\x80 \xC2\x9F \xC2\xA0",
       "\\u009b31m \\u0080 \\u009f \xC2\xA0"},
      // Bytes that are no UTF-8 at all, as in a Latin-1 file name, one escape each.
      {"caf\xE9.mp4", "caf\\xe9.mp4"},
      {"\xED\xA0\x80 \xC0\x80 \xE2\x82", "\\xed\\xa0\\x80 \\xc0\\x80 \\xe2\\x82"},
      {"a\\b \\x1b", "a\\b \\x1b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.input), c.shown) << c.input;
}

}  // namespace
}  // namespace qv
