#include "cli/progress.h"

#include <cmath>

#include "app/events.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "cli/parsed_json.h"

namespace qv {
namespace {

constexpr int kBarWidth = 30;

// A text for a JSON line: JSON escapes its control characters, but would turn a byte that is
// not UTF-8 (a file name in another encoding) into U+FFFD; such a text shows its bytes
// escaped instead, as a terminal does.
std::string json_text(std::string_view text) {
  return is_valid_utf8(text) ? std::string(text) : printable_text(text);
}

}  // namespace

std::string format_clock(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  auto total = static_cast<long long>(seconds);
  char buf[32];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  }
  return buf;
}

void EventPrinter::print(std::string_view event, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  if (terminal_) {
    const ParsedJson payload(payload_json);
    if (auto percent = payload.field<double>("percent")) {
      draw_bar(event, *percent, payload.field<double>("outTimeSec"));
      return;
    }
  }
  // The writer leaves DEL and the C1 controls as they are, which a terminal may obey.
  write_line(terminal_ ? printable_text(event_envelope(event, payload_json))
                       : event_envelope(event, payload_json));
}

void EventPrinter::warning(std::string_view path, std::string_view message) {
  std::lock_guard lock(mutex_);
  if (terminal_) {
    write_line("warning: " + printable_text(path) + ": " + printable_text(message));
    return;
  }
  JsonWriter w;
  w.begin_object();
  w.key("warning");
  w.begin_object();
  w.key("path");
  w.string(json_text(path));
  w.key("message");
  w.string(json_text(message));
  w.end_object();
  w.end_object();
  write_line(w.take());
}

void EventPrinter::error(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (terminal_) {
    write_line(printable_text(text));
    return;
  }
  JsonWriter w;
  w.begin_object();
  w.key("error");
  w.string(json_text(text));
  w.end_object();
  write_line(w.take());
}

void EventPrinter::write_line(const std::string& line) {
  if (bar_open_) {
    std::fputc('\n', out_);
    bar_open_ = false;
  }
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void EventPrinter::draw_bar(std::string_view event, double percent,
                            std::optional<double> out_time_sec) {
  auto now = std::chrono::steady_clock::now();
  if (!started_) started_ = now;
  std::string line = "\r";
  if (percent < 0) {
    // Unknown total: show how far the output got instead of a bar.
    line += std::string(event) + "  " + format_clock(out_time_sec.value_or(0));
  } else {
    double clamped = std::fmin(percent, 100.0);
    int filled = static_cast<int>(clamped / 100.0 * kBarWidth);
    line += "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
    char pct[16];
    std::snprintf(pct, sizeof pct, " %5.1f%%", clamped);
    line += pct;
    if (out_time_sec) line += "  " + format_clock(*out_time_sec);
    double elapsed = std::chrono::duration<double>(now - *started_).count();
    if (clamped > 0.5 && clamped < 100.0 && elapsed > 1.0) {
      line += "  ETA " + format_clock(elapsed * (100.0 - clamped) / clamped);
    }
  }
  line += "\x1b[K";  // clear what a longer previous line left
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
  bar_open_ = true;
}

void EventPrinter::finish() {
  std::lock_guard lock(mutex_);
  if (bar_open_) {
    std::fputc('\n', out_);
    std::fflush(out_);
    bar_open_ = false;
  }
}

}  // namespace qv
