// How the command line shows a job's events, warnings and errors on standard error: for a
// person on a terminal, a progress bar and plain lines; otherwise, for scripts, one JSON
// object a line and nothing else: {"event":...,"payload":...}, {"warning":{"path":...,
// "message":...}}, {"error":"..."}. Texts come from manifests and file names: a terminal
// gets their control characters escaped (printable_text), never to obey them.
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
  // "warning: <path>: <message>" on a terminal.
  void warning(std::string_view path, std::string_view message);
  // The text alone on a terminal.
  void error(std::string_view text);
  // Ends the bar's line, so that what follows starts on a line of its own.
  void finish();

 private:
  void draw_bar(std::string_view event, double percent, std::optional<double> out_time_sec);
  // Writes one line, after ending the bar's; the caller holds the mutex.
  void write_line(const std::string& line);

  std::FILE* out_;
  bool terminal_;
  std::mutex mutex_;
  bool bar_open_ = false;
  std::optional<std::chrono::steady_clock::time_point> started_;
};

// "1:02:03" or "2:03".
std::string format_clock(double seconds);

}  // namespace qv
