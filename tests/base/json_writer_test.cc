/*
 * Checks the JSON text written for single values through to_json and for nested ones through
 * JsonWriter. Each result is compared as a whole string, so escapes, commas, spacing and order all
 * count.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

// A byte that is not UTF-8 comes out as U+FFFD, the bytes EF BF BD, and the text around it is
// kept.
TEST(JsonWriter, StringsAreEscapedAndAlwaysValidUtf8) {
  struct Case {
    // A std::string rather than a char pointer, so that the row built with a length of 3 keeps its
    // NUL.
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"quote \" and backslash \\", R"("quote \" and backslash \\")"},
      {"line\nbreak\ttab\r\b\f", R"("line\nbreak\ttab\r\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {"bad \xFF byte \"q\"", "\"bad \xEF\xBF\xBD byte \\\"q\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.input), c.expected) << c.input;
}

// JSON has no way to write NaN or infinity, hence null.
TEST(JsonWriter, NumbersRoundTripAndNonFiniteBecomeNull) {
  struct Case {
    double input;
    std::string expected;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {1920, "1920"},
      {-2.5, "-2.5"},
      {62.5, "62.5"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.input), c.expected);
  // A double cannot hold this value exactly, so the digits come out right only if integers do not
  // pass through one.
  EXPECT_EQ(to_json(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(to_json(std::int32_t{-7}), "-7");
}

TEST(JsonWriter, ContainersKeepTheirOrder) {
  EXPECT_EQ(to_json(std::vector<bool>{true, false, false}), "[true,false,false]");
  EXPECT_EQ(to_json(std::vector<std::string>{}), "[]");
  EXPECT_EQ(to_json(std::optional<std::string>()), "null");
  // An empty string that is present stays apart from an absent one, which is null.
  EXPECT_EQ(to_json(std::optional<std::string>("")), "\"\"");

  // The caller gives only keys and values in order; the writer puts in the commas, also between
  // the closed {} and the 3.
  JsonWriter w;
  w.begin_object();
  w.key("outputPath");
  w.string("/tmp/out.mp4");
  w.key("canceled");
  w.boolean(false);
  w.key("list");
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.integer(3);
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(), R"({"outputPath":"/tmp/out.mp4","canceled":false,"list":[{},3]})");
}

}  // namespace
}  // namespace qv
