/*
 * Feeds single lines of ffmpeg's output to the functions that read them and compares the answers
 * with tables. Two of them turn progress lines into microseconds or a frame count, and give
 * nullopt for a line of another kind or one they can't read whole. The others tell whether a line
 * reports an output file left unfinished, and word the cause for the user. The functions keep no
 * state between the calls made here, so the rows can stand in any order.
 */
#include "ffmpeg/progress_line.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

TEST(ParseOutTimeUs, ReadsBothProgressForms) {
  struct Case {
    const char* line;
    std::optional<std::int64_t> micros;
  };
  // A clock is summed into microseconds: 00:01:02.5 is 62.5 s, so 62500000. Digits after the sixth
  // decimal are cut, not rounded, and a fourth clock field adds nothing: 1:2:3:4.000001 is 3723 s
  // and one microsecond.
  const Case cases[] = {
      {"out_time_us=1500000", 1500000},
      {"  out_time_us= -42 \r", -42},
      {"out_time_us=+7", 7},
      {"out_time_us=N/A", std::nullopt},
      {"out_time_us=", std::nullopt},
      {"out_time_us=-", std::nullopt},
      {"out_time_us=12x", std::nullopt},
      {"out_time_us=9223372036854775807", 9223372036854775807},
      {"out_time_us=9223372036854775808", std::nullopt},
      {"out_time_us=-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"out_time=00:01:02.5", 62500000},
      {"out_time=00:00:01.1234567", 1123456},
      {"out_time=01:00:00", 3600000000},
      {"out_time=1:2:3:4.000001", 3723000001},
      {"out_time=00:01", std::nullopt},
      {"out_time=aa:00:00.0", std::nullopt},
      {"out_time=00:00:00.x", std::nullopt},
      {"out_time=2562048000:00:00.000000", std::nullopt},  // beyond 64-bit microseconds
      {"out_time=-00:00:01.000000", -1000000},             // the sign is the whole clock's
      {"out_time=-00:00:00.023220", -23220},
      {"out_time=--00:00:01", std::nullopt},
      {"out_time=-+00:00:01", std::nullopt},
      {"out_time=-01:00:00.000000", -3600000000},
      {"out_time_ms=1500000", std::nullopt},
      {"progress=continue", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_out_time_us(c.line), c.micros) << c.line;
}

TEST(ParseFrameCount, ReadsFrameLinesOnly) {
  struct Case {
    const char* line;
    std::optional<std::int64_t> frames;
  };
  // Stricter than the time lines: spaces are allowed only between "=" and the digits, and a sign,
  // a fraction or a trailing space makes the line unreadable.
  const Case cases[] = {
      {"frame=0", 0},
      {"frame=  120", 120},  // ffmpeg pads the count
      {"frame=9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"frame=9223372036854775808", std::nullopt},
      {"frame=", std::nullopt},
      {"frame=-1", std::nullopt},
      {"frame=12 ", std::nullopt},
      {"frame=1.5", std::nullopt},
      {" frame=12", std::nullopt},
      {"fps=12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_frame_count(c.line), c.frames) << c.line;
}

TEST(UnfinishedOutput, IsToldByTheTrailerOrCloseErrorWithItsCause) {
  struct Case {
    const char* line;
    bool unfinished;
    const char* cause;
  };
  // The two answers are independent. A line that reports nothing unfinished still has its text
  // after ": " cut out, and a line without ": " is its own cause.
  const Case cases[] = {
      {"Error writing trailer of /tmp/out.mp4: No space left on device", true,
       "No space left on device"},
      {"Error closing file /tmp/out.mp4: Input/output error", true, "Input/output error"},
      {"Error writing trailer of pipe", true, "Error writing trailer of pipe"},
      {"[out#0/mp4] Error writing trailer: x", false, "x"},
      {"frame=12", false, "frame=12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reports_unfinished_output(c.line), c.unfinished) << c.line;
    EXPECT_EQ(unfinished_output_cause(c.line), c.cause) << c.line;
  }
  EXPECT_EQ(no_progress_text(std::chrono::seconds(120)), "ffmpeg made no progress for 120 s");
}

}  // namespace
}  // namespace qv
