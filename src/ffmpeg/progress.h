// The progress of an ffmpeg run as a job reports it: how far its output has got against
// the length expected, the time still to go, and which readings are worth an event. Each
// job reads the output position its own way and turns a reading into its own event.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

struct ProgressReading {
  double percent = -1;  // 0 to 100, or -1 when the length is unknown
  double out_time_sec = 0;
  double total_sec = 0;
  double eta_sec = -1;  // the time still to go, or -1 while it cannot be told
};

// Turns progress lines (their positions read by parse_out_time_us) into the readings worth
// sending: the first always, then only when the percentage moved by half a point or more;
// every one when the length is unknown.
class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // `start` is when the run began; without it (and without `now` below) there is no ETA.
  explicit ProgressMeter(double total_sec, Clock::time_point start = {})
      : total_sec_(total_sec), start_(start) {}

  std::optional<ProgressReading> on_line(std::string_view line, Clock::time_point now = {});
  // The same for an output position told directly, in microseconds.
  std::optional<ProgressReading> on_position(std::int64_t micros, Clock::time_point now = {});

 private:
  double total_sec_;
  Clock::time_point start_;
  double last_percent_ = -2;
};

}  // namespace qv
