#include "export/graph_text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace qv {

std::uint32_t BuilderContext::push_input(std::initializer_list<std::string> input_args) {
  args.insert(args.end(), input_args);
  return next_input++;
}

std::string fixed(double value, int decimals) {
  // Large enough for DBL_MAX in fixed notation with the decimals the builders use.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string shortest(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::int64_t to_i64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int64_t round_i64(double value) { return to_i64(std::round(value)); }

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

double clamp_non_negative(double value) { return value > 0 ? value : 0.0; }

std::int64_t even_size(double value) {
  std::int64_t half = round_i64(value / 2);
  // Below 1 the answer is 2 anyway; checking first keeps 2 * half from overflowing.
  if (half < 1) return 2;
  if (half > std::numeric_limits<std::int64_t>::max() / 2) {
    return std::numeric_limits<std::int64_t>::max() - 1;
  }
  return 2 * half;
}

std::string fg_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

namespace {

// Length of the White_Space character at the start (forward) or end (backward) of `text`.
std::size_t leading_space(std::string_view t) {
  if (t.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(t[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto starts = [&](std::string_view s) { return t.substr(0, s.size()) == s; };
  // U+0085, U+00A0
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
  if (starts("\xE1\x9A\x80") || starts("\xE3\x80\x80") || starts("\xE2\x81\x9F")) return 3;
  if (t.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(t[2]);
    if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  return 0;
}

std::size_t trailing_space(std::string_view t) {
  for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
    std::size_t len = leading_space(t.substr(t.size() - n));
    if (len == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::size_t size = 0;
  for (const auto& part : parts) size += part.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::vector<std::size_t> stable_order(std::size_t count,
                                      const std::function<bool(std::size_t, std::size_t)>& less) {
  // Bottom-up merge sort over indices: stable, O(n log n), and it only ever moves indices,
  // so an inconsistent comparison cannot break it.
  std::vector<std::size_t> order(count), scratch(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  for (std::size_t width = 1; width < count; width *= 2) {
    for (std::size_t lo = 0; lo < count; lo += 2 * width) {
      std::size_t mid = std::min(lo + width, count), hi = std::min(lo + 2 * width, count);
      std::size_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi) scratch[out++] = less(order[b], order[a]) ? order[b++] : order[a++];
      while (a < mid) scratch[out++] = order[a++];
      while (b < hi) scratch[out++] = order[b++];
    }
    order.swap(scratch);
  }
  return order;
}

}  // namespace qv
