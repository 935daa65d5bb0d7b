/*
 * Pins down the number and text helpers used to write filter graph text, through tables that pair
 * an input with its exact output. The weight is on inputs that simple code gets wrong: ties, NaN,
 * infinities, huge values, quotes and multi-byte spaces.
 */
#include "export/graph_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 2.5 and 3.5 are exact in binary, so they are true ties and go to the even digit. The double
// nearest 0.0005 lies just above it, hence 0.001. A negative value that rounds to zero keeps its
// sign.
TEST(GraphText, FixedRoundsAsPrintf) {
  struct Case {
    double value;
    int decimals;
    std::string text;
  };
  const Case cases[] = {
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {12.5, 3, "12.500"},
      {0.0005, 3, "0.001"},
      {-0.0004, 3, "-0.000"},
      {1.0 / 3, 6, "0.333333"},
      {1e20, 1, "100000000000000000000.0"},
      {kNaN, 3, "nan"},
      {-kInf, 3, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.value, c.decimals), c.text) << c.value;
}

TEST(GraphText, ShortestNeverUsesExponents) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {{0.95, "0.95"},
                        {2.0, "2"},
                        {1e-7, "0.0000001"},
                        {-0.5, "-0.5"},
                        {1e21, "1000000000000000000000"},
                        {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(shortest(c.value), c.text) << c.value;
}

TEST(GraphText, ClampNonNegative) {
  EXPECT_EQ(clamp_non_negative(kNaN), 0);
  EXPECT_EQ(clamp_non_negative(-3), 0);
  EXPECT_EQ(clamp_non_negative(3), 3);
}

// The fraction is dropped before an odd number goes up: 4.9 gives 4, but 5 gives 6. Small,
// negative and NaN inputs give 2, and 1e300 gives the largest even int64.
TEST(GraphText, EvenSize) {
  struct Case {
    double value;
    std::int64_t size;
  };
  const Case cases[] = {{3, 4},   {5, 6},    {4.9, 4},
                        {0.4, 2}, {-7, 2},   {0, 2},
                        {1, 2},   {kNaN, 2}, {1e300, std::numeric_limits<std::int64_t>::max() - 1}};
  for (const auto& c : cases) EXPECT_EQ(even_size(c.value), c.size) << c.value;
}

TEST(GraphText, FgQuote) {
  EXPECT_EQ(fg_quote("/tmp/a.ass"), "'/tmp/a.ass'");
  EXPECT_EQ(fg_quote("/tmp/it's/a.ass"), "'/tmp/it\\'s/a.ass'");
  EXPECT_EQ(fg_quote("a\\'b"), "'a\\\\\\'b'");  // a \' b: three backslashes then '
  EXPECT_EQ(fg_quote(""), "''");
}

TEST(GraphText, TrimWhitespaceKnowsUnicodeSpaces) {
  EXPECT_EQ(trim_whitespace("  \t\nhi there\r\n "), "hi there");
  EXPECT_EQ(trim_whitespace("\xC2\xA0\xE2\x80\x83x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_whitespace("   "), "");
  // It shares its first two bytes with the em space above, so trimming byte by byte would damage
  // it.
  EXPECT_EQ(trim_whitespace("\xE2\x80\x94"), "\xE2\x80\x94");  // an em dash is no space
}

// A NaN compares equivalent to every key, which breaks the strict weak ordering std::sort
// requires. No particular order is expected then, only that no index is lost or repeated.
TEST(GraphText, StableOrderIsAPermutationEvenForNaNKeys) {
  const std::vector<double> keys = {3, kNaN, 1, 1, kNaN, 0, 2, 1};
  auto order =
      stable_order(keys.size(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<std::size_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);

  const std::vector<double> plain = {2, 1, 2, 0, 1};
  EXPECT_EQ(
      stable_order(plain.size(), [&](std::size_t a, std::size_t b) { return plain[a] < plain[b]; }),
      (std::vector<std::size_t>{3, 1, 4, 0, 2}));
}

}  // namespace
}  // namespace qv
