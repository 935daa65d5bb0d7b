#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

// Keys, signatures and picture elements are checked by what they decode to, so a decoder
// that skips a stray character or guesses a missing padding would let a damaged text by.
TEST(Base64, DecodesOnlyCanonicalTextWhole) {
  struct Case {
    const char* text;
    const char* ignore;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      // valid
      {"", nullptr, ""},
      {"Zm9vYmFy", nullptr, "foobar"},
      {"Zm8=", nullptr, "fo"},
      {"Zg==", nullptr, "f"},
      {"AP8=", nullptr, std::string("\0\xff", 2)},
      {"Zm9v\r\nYmFy\n", " \t\r\n", "foobar"},  // wrapped lines
      {"Zg=\n=", " \t\r\n", "f"},               // a break inside the padding
      // invalid
      {"Zg", nullptr, std::nullopt},         // padding missing
      {"Zg=", nullptr, std::nullopt},        // padding short
      {"Zm9vYg===", nullptr, std::nullopt},  // padding too long
      {"Zh==", nullptr, std::nullopt},       // bits left over after the last byte
      {"Z", nullptr, std::nullopt},          // not a whole byte
      {"Zm9v\n", nullptr, std::nullopt},     // a break that is not to be ignored
      {"Zm9v YmFy", "\r\n", std::nullopt},   // a space when only breaks are ignored
      {"Zm9v!", nullptr, std::nullopt},      // outside the alphabet
      {"Zm-_", nullptr, std::nullopt},       // the URL-safe alphabet
      {"Zg==Zg==", nullptr, std::nullopt},   // text after the padding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text, c.ignore), c.bytes) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace qv
