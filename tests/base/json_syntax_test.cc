// Texts that are not JSON, each refused with the value it is in, why and where: the author
// of a long manifest finds the one bad text from the message alone.
#include "base/json_syntax.h"

#include <gtest/gtest.h>

#include "base/json_decode.h"

namespace qv {
namespace {

// Each message is compared whole: the path to the value, the reason, then the place, with line and
// column counted from 1. In {"a":"\q"} the opening quote of the value is column 6 and the
// backslash column 7, so a bad escape is placed at its backslash, while a string left open is
// placed at its opening quote.
TEST(JsonSyntax, EachFaultIsNamedWithItsValueAndPlace) {
  struct Case {
    std::string json;
    // A fault in a key, or between values, has no value of its own to name, so its path is that of
    // the enclosing object or array, and nothing at all at the root.
    std::string error;
  };
  std::string deep_path;
  // One "[0]" for each array that may be open. The text under test opens one more than the limit,
  // so the refused bracket is the first element of the 1024th array and stands in column 1025.
  for (std::size_t i = 0; i < json::kMaxJsonDepth; ++i) deep_path += "[0]";
  const Case cases[] = {
      // Strings: escapes, surrogates, raw controls, bytes that are not UTF-8.
      {R"({"a":"\q"})", R"(a: invalid escape \q (line 1, column 7))"},
      {R"({"a":["x","\ud800"]})", R"(a[1]: lone UTF-16 surrogate \ud800 (line 1, column 12))"},
      {R"(["\uDC00"])", R"([0]: lone UTF-16 surrogate \uDC00 (line 1, column 3))"},
      {R"(["ok \ud83c\udfac", "\ud83c\u0041"])",
       R"([1]: lone UTF-16 surrogate \ud83c (line 1, column 22))"},
      {R"({"k":"\u12"})",
       R"(k: invalid escape \u12: \u takes four hexadecimal digits (line 1, column 7))"},
      {"{\"a\":\"x\ty\"}",
       R"(a: control character \t must be written as an escape (line 1, column 8))"},
      {"{\"a\":\"x\x1B[2Jy\"}",
       R"(a: control character \x1b must be written as an escape (line 1, column 8))"},
      {"{\"a\":\"caf\xE9\"}", R"(a: invalid UTF-8: byte \xe9 (line 1, column 10))"},
      {R"({"a\q":1})", R"(invalid escape \q in a key (line 1, column 4))"},
      {R"({"a":"abc)", R"(a: string not closed (line 1, column 6))"},
      // Where a key decodes to other characters, the path shows them decoded; a column
      // counts characters, not bytes.
      {R"({"\u0061b":["\q"]})", R"(ab[0]: invalid escape \q (line 1, column 14))"},
      {R"({"é":"\q"})", R"(é: invalid escape \q (line 1, column 7))"},
      {"{\n  \"video\": [\n    {\"label\": \"\\q\"}\n  ]\n}",
       R"(video[0].label: invalid escape \q (line 3, column 16))"},
      // Structure.
      {R"({"a":{"b":1,}})", R"(a: expected a key in double quotes, found '}' (line 1, column 13))"},
      {"[1,]", R"([1]: expected a value, found ']' (line 1, column 4))"},
      {R"({"a" 1})", R"(expected ':' after the key, found '1' (line 1, column 6))"},
      {R"({"a":1 "b":2})", R"(expected ',' or '}', found '"' (line 1, column 8))"},
      {"[1 2]", R"(expected ',' or ']', found '2' (line 1, column 4))"},
      {R"({"a":)", R"(a: expected a value, found the end of the text (line 1, column 6))"},
      {"", "expected a value, found the end of the text (line 1, column 1)"},
      {"{} x", "text after the JSON value, found 'x' (line 1, column 4)"},
      {"[\x1B]", R"([0]: expected a value, found '\x1b' (line 1, column 2))"},
      {R"({"a":tru})", R"(a: expected a value, found 'tru' (line 1, column 6))"},
      {"\xEF\xBB\xBF{}", "a byte order mark (U+FEFF) is not JSON (line 1, column 1)"},
      {std::string(json::kMaxJsonDepth + 1, '[') + std::string(json::kMaxJsonDepth + 1, ']'),
       deep_path + ": more than 1024 arrays and objects nested (line 1, column 1025)"},
      // Numbers.
      {R"({"a":01})", R"(a: invalid number 01 (line 1, column 6))"},
      {R"({"a":[1.]})", R"(a[0]: invalid number 1. (line 1, column 7))"},
      {R"({"a":-})", R"(a: invalid number - (line 1, column 6))"},
      {R"({"a":1e400})", R"(a: number 1e400 is out of range (line 1, column 6))"},
      {R"({"a":18446744073709551616})",
       R"(a: number 18446744073709551616 is out of range (line 1, column 6))"},
  };
  for (const auto& c : cases) {
    auto doc = json::Document::parse(c.json);
    // Stops at the first text that parses, since there is then no error to compare.
    ASSERT_FALSE(doc) << c.json;
    EXPECT_EQ(doc.error(), c.error) << c.json;
  }
}

// Parser and fault finder must agree: a text the parser takes must give no fault. The list holds
// edge cases such as an empty key, a surrogate pair, space around the value and the lowest 64-bit
// integer. 1E-400, too small for a double, is taken, although 1e400 above is out of range.
TEST(JsonSyntax, WhatTheParserTakesHasNoFault) {
  // Exactly as many brackets as the limit allows, one fewer than the text refused above, so the
  // two tests together fix the limit from both sides.
  const std::string deepest =
      std::string(json::kMaxJsonDepth, '[') + std::string(json::kMaxJsonDepth, ']');
  for (const std::string& json :
       {std::string(R"({"a":[1,-0.5e+3,0,1E-400,true,false,null,"\ud83c\udfac\n\"\/é"],"":{}})"),
        std::string(" \t\r\n\"x\" "), std::string("-9223372036854775808"), deepest}) {
    EXPECT_TRUE(json::Document::parse(json)) << json;
    EXPECT_FALSE(json::find_syntax_fault(json)) << json;
  }
}

}  // namespace
}  // namespace qv
