#include "ffmpeg/progress_line.h"

#include "export/graph_text.h"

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

std::string_view trim_ascii(std::string_view text) {
  const char* spaces = " \t\r\n\v\f";
  std::size_t begin = text.find_first_not_of(spaces);
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(spaces);
  return text.substr(begin, end - begin + 1);
}

// "HH:MM:SS.micro" in microseconds.
std::optional<std::int64_t> parse_clock(std::string_view text) {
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

}  // namespace

std::optional<std::int64_t> parse_out_time_us(std::string_view line) {
  line = trim_ascii(line);
  if (line.starts_with("out_time_us=")) return parse_i64(trim_ascii(line.substr(12)));
  if (line.starts_with("out_time=")) return parse_clock(trim_ascii(line.substr(9)));
  return std::nullopt;
}

std::optional<std::int64_t> parse_frame_count(std::string_view line) {
  constexpr std::string_view kKey = "frame=";
  if (!line.starts_with(kKey)) return std::nullopt;
  std::string_view digits = line.substr(kKey.size());
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t count = 0;
  for (char c : digits) {
    if (__builtin_mul_overflow(count, 10, &count) ||
        __builtin_add_overflow(count, c - '0', &count)) {
      return std::nullopt;
    }
  }
  return count;
}

bool reports_unfinished_output(std::string_view stderr_line) {
  return stderr_line.starts_with("Error writing trailer of ") ||
         stderr_line.starts_with("Error closing file ");
}

std::string_view unfinished_output_cause(std::string_view stderr_line) {
  const std::size_t colon = stderr_line.rfind(": ");
  return colon == std::string_view::npos ? stderr_line : stderr_line.substr(colon + 2);
}

std::string no_progress_text(std::chrono::seconds limit) {
  return "ffmpeg made no progress for " + std::to_string(limit.count()) + " s";
}

}  // namespace qv
