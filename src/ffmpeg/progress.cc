/*
 * Turns an output position into a percentage and a time to go, dropping readings too close to the
 * last one returned.
 */
#include "ffmpeg/progress.h"

#include <algorithm>
#include <cmath>

#include "ffmpeg/progress_line.h"

namespace qv {

std::optional<ProgressReading> ProgressMeter::on_line(std::string_view line,
                                                      Clock::time_point now) {
  const std::optional<std::int64_t> micros = parse_out_time_us(line);
  if (!micros) return std::nullopt;
  return on_position(*micros, now);
}

std::optional<ProgressReading> ProgressMeter::on_position(std::int64_t micros,
                                                          Clock::time_point now) {
  ProgressReading reading;
  reading.out_time_sec = std::max(static_cast<double>(micros) / 1000000.0, 0.0);
  reading.total_sec = total_sec_;
  if (total_sec_ > 0) reading.percent = std::min(reading.out_time_sec / total_sec_ * 100.0, 100.0);
  // Before half a second of running and of output the estimate would swing wildly.
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (elapsed > 0.5 && reading.out_time_sec > 0.5 && total_sec_ > 0) {
    // Assumes the average speed so far holds: 20 s of a 60 s output after 10 s gives 10 / 20 * 40
    // = 20 s.
    reading.eta_sec =
        std::max(elapsed / reading.out_time_sec * (total_sec_ - reading.out_time_sec), 0.0);
  }
  // last_percent_ moves only when a reading is returned, so small steps add up: after 10.0, 10.3
  // is dropped and 10.6 passes.
  if (reading.percent >= 0 && std::fabs(reading.percent - last_percent_) < 0.5) return std::nullopt;
  last_percent_ = reading.percent;
  return reading;
}

}  // namespace qv
