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

}  // namespace
}  // namespace qv
