/*
 * Sums, differences and products go through the compiler's overflow builtins, so a result that
 * does not fit becomes an empty optional or an end of the range, not a wrapped value. The clock
 * parser cuts its text into pieces, reads each with the integer parser, then scales and adds them
 * with the checked helpers. One failed piece or step leaves the whole clock empty.
 */
#include "base/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace qv {
namespace {

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

}  // namespace

std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // end was passed.
  return checked_add(a, b).value_or(b > 0 ? std::numeric_limits<std::int64_t>::max()
                                          : std::numeric_limits<std::int64_t>::min());
}

std::int64_t sub_sat(std::int64_t a, std::int64_t b) {
  std::int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t to_i64(double value) {
  // NaN compares false with everything and would otherwise reach the cast, which is undefined for
  // it.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // Strict, because -2^63 itself fits.
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int64_t round_i64(double value) { return to_i64(std::round(value)); }

std::optional<std::int64_t> parse_i64(std::string_view text) {
  // from_chars takes a "-" but no "+", so the plus is removed by hand; without the check that
  // follows, "+-5" would read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_clock_us(std::string_view text) {
  // A sign before the clock is the whole time's: "-00:00:00.5" is half a second early.
  if (text.starts_with('-') && !text.starts_with("--")) {
    // Read as a number, "-00" would lose its sign, so the rest is parsed alone and negated:
    // "-00:00:00.5" gives -500000.
    const std::optional<std::int64_t> time = parse_clock_us(text.substr(1));
    if (!time || text[1] == '+' || text[1] == '-') return std::nullopt;
    return -*time;
  }
  std::size_t dot = text.find('.');
  std::string_view clock = text.substr(0, dot);
  std::string fraction = dot == std::string_view::npos ? "0" : std::string(text.substr(dot + 1));
  std::int64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t colon = clock.find(':');
    if (i < 2 && colon == std::string_view::npos) return std::nullopt;
    auto part = parse_i64(clock.substr(0, colon));
    if (!part) return std::nullopt;
    parts[i] = *part;
    clock = colon == std::string_view::npos ? std::string_view() : clock.substr(colon + 1);
  }
  // Padding on the right makes the digits count microseconds: "5" becomes "500000".
  if (fraction.size() < 6) fraction.append(6 - fraction.size(), '0');
  auto micros = parse_i64(std::string_view(fraction).substr(0, 6));
  if (!micros) return std::nullopt;
  auto hours = checked_mul(parts[0], 3600000000);
  auto minutes = checked_mul(parts[1], 60000000);
  auto seconds = checked_mul(parts[2], 1000000);
  if (!hours || !minutes || !seconds) return std::nullopt;
  auto total = checked_add(*hours, *minutes);
  if (total) total = checked_add(*total, *seconds);
  if (total) total = checked_add(*total, *micros);
  return total;
}

}  // namespace qv
