/*
 * Turns single lines of ffmpeg's output into values: how far a run has got, from its progress
 * lines, and whether and why an output was left incomplete, from its error lines. No state is kept
 * between calls, so comparing a position with earlier ones is left to the caller.
 */
#include "ffmpeg/progress_line.h"

#include "base/numbers.h"

namespace qv {
namespace {

std::string_view trim_ascii(std::string_view text) {
  const char* spaces = " \t\r\n\v\f";
  std::size_t begin = text.find_first_not_of(spaces);
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(spaces);
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::optional<std::int64_t> parse_out_time_us(std::string_view line) {
  line = trim_ascii(line);
  if (line.starts_with("out_time_us=")) return parse_i64(trim_ascii(line.substr(12)));
  if (line.starts_with("out_time=")) return parse_clock_us(trim_ascii(line.substr(9)));
  return std::nullopt;
}

std::optional<std::int64_t> parse_frame_count(std::string_view line) {
  constexpr std::string_view kKey = "frame=";
  if (!line.starts_with(kKey)) return std::nullopt;
  std::string_view digits = line.substr(kKey.size());
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  // Only spaces right after the key are skipped, so a sign, a trailing space or a '\r' gives none.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t count = 0;
  for (char c : digits) {
    // "42" takes the count from 0 to 4 to 42; overflow gives none instead of wrapping.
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
  // Searched from the end, since a file name may hold ": " too: "Error closing file a: b.mp4:
  // Input/output error" gives "Input/output error". The result views the caller's text, which must
  // outlive it.
  const std::size_t colon = stderr_line.rfind(": ");
  return colon == std::string_view::npos ? stderr_line : stderr_line.substr(colon + 2);
}

std::string no_progress_text(std::chrono::seconds limit) {
  return "ffmpeg made no progress for " + std::to_string(limit.count()) + " s";
}

}  // namespace qv
