/*
 * Turns numbers and text into the forms filter graphs take, and collects ffmpeg's inputs in a
 * context whose argument list and input counter advance together. The lookups by path answer
 * "nothing known" for a source that is not listed, so callers need no check first. The number
 * helpers always give some value, even for NaN or huge input.
 */
#include "export/graph_text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace qv {

std::uint32_t BuilderContext::push_input(std::initializer_list<std::string> input_args) {
  // ffmpeg applies options to the input that follows them, so the shared ones are repeated before
  // each input.
  args.insert(args.end(), input_options.begin(), input_options.end());
  args.insert(args.end(), input_args);
  return next_input++;
}

bool BuilderContext::reads_past_end(std::string_view path, double until) const {
  auto found = source_lengths.find(path);
  // An unknown length answers false, and so does reading exactly up to the end.
  return found != source_lengths.end() && until > found->second;
}

std::string_view BuilderContext::picture_fix(std::string_view path) const {
  auto found = picture_fixes.find(path);
  return found == picture_fixes.end() ? std::string_view() : std::string_view(found->second);
}

// DBL_MAX has 309 digits before the point, so with a sign and the point about 89 decimals still
// fit; a text that does not fit becomes "0".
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

// A comparison with NaN is false, so NaN takes the 0 branch; std::max would depend on argument
// order.
double clamp_non_negative(double value) { return value > 0 ? value : 0.0; }

std::int64_t even_size(double value) {
  std::int64_t half = round_i64(value / 2);
  // Below 1 the answer is 2 anyway; checking first keeps 2 * half from overflowing.
  if (half < 1) return 2;
  // The largest int64 is odd, so one less is the largest even value.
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

std::vector<std::size_t> stable_order(std::size_t count,
                                      const std::function<bool(std::size_t, std::size_t)>& less) {
  // Bottom-up merge sort over indices: stable, O(n log n), and it only ever moves indices,
  // so an inconsistent comparison cannot break it.
  std::vector<std::size_t> order(count), scratch(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  for (std::size_t width = 1; width < count; width *= 2) {
    // Clamping lets the last run be short or lack a partner: with 5 items and width 2, lo = 4
    // gives mid = hi = 5, and that item is just copied. The right item goes first only when
    // strictly less, which keeps ties in order.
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
