/*
 * Pins how number conversions and sums behave at the edges of the signed 64-bit range. Conversions
 * from double and the two arithmetic helpers stop at the nearest limit, while parsing text gives
 * no value when the number does not fit.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN has no nearest limit and becomes 0. Halves round away from zero: 2.5 truncates to 2 but
// rounds to 3, and -2.5 gives -2 and -3.
TEST(Numbers, IntegerConversionsSaturate) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double value;
    std::int64_t truncated, rounded;
  };
  const Case cases[] = {{kNaN, 0, 0},       {kInf, max, max}, {-kInf, min, min}, {1e300, max, max},
                        {-1e300, min, min}, {2.5, 2, 3},      {-2.5, -2, -3},    {0.49, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(to_i64(c.value), c.truncated) << c.value;
    EXPECT_EQ(round_i64(c.value), c.rounded) << c.value;
  }
}

// For example, max - 300 plus 420 would pass the limit by 120 and stays at max, while the
// difference, max - 720, is exact. Subtracting min from 0 would give max + 1, one too many, so it
// also stops at max.
TEST(Numbers, SumsAndDifferencesSaturate) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t a, b, sum, difference;
  };
  const Case cases[] = {
      {2, 3, 5, -1},          {max - 300, 420, max, max - 720}, {max, -1, max - 1, max},
      {min, 1, min + 1, min}, {min + 5, -10, min, min + 15},    {max, min, -1, max},
      {0, min, min, max}};
  for (const auto& c : cases) {
    EXPECT_EQ(add_sat(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(sub_sat(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
}

// The whole text must be the number: a space, an exponent or a second sign refuses it. Leading
// zeros are fine and stay decimal.
TEST(Numbers, ParseI64TakesASignAndDigitsOnly) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-42", -42},
      {"007", 7},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775807", max},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", min},
      {"-9223372036854775809", std::nullopt},
  };
  // The quotes in the failure message make an empty text or a stray space visible.
  for (const auto& c : cases) EXPECT_EQ(parse_i64(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace qv
