// How the command line shows events on standard error: a progress bar on a terminal,
// one JSON object per line otherwise (for scripts).
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class EventPrinter {
 public:
  EventPrinter(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}
  ~EventPrinter() { finish(); }

  void print(std::string_view event, const std::string& payload_json);
  // Ends the bar's line, so that what follows starts on a line of its own.
  void finish();

 private:
  void draw_bar(std::string_view event, double percent, std::optional<double> out_time_sec);

  std::FILE* out_;
  bool terminal_;
  std::mutex mutex_;
  bool bar_open_ = false;
  std::optional<std::chrono::steady_clock::time_point> started_;
};

// "1:02:03" or "2:03".
std::string format_clock(double seconds);

}  // namespace qv
