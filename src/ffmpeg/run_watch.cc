#include "ffmpeg/run_watch.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"
#include "ffmpeg/progress_line.h"

namespace qv {
namespace {

// The bytes process `pid` has read and written so far (files and pipes alike), from
// /proc/PID/io; none when that cannot be read.
std::optional<std::uint64_t> io_bytes(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/io");
  std::uint64_t total = 0;
  int found = 0;
  std::string key;
  std::uint64_t value = 0;
  while (file >> key >> value) {
    if (key == "rchar:" || key == "wchar:") {
      total += value;
      ++found;
    }
  }
  if (found != 2) return std::nullopt;
  return total;
}

}  // namespace

void ProgressClock::moved(Clock::time_point at) {
  const Clock::rep now = at.time_since_epoch().count();
  Clock::rep seen = last_.load();
  while (seen < now && !last_.compare_exchange_weak(seen, now)) {
  }
}

Result<RunEnd> read_to_end(SpawnedProcess& process,
                           const std::function<void(std::string&)>& on_stdout,
                           const std::function<void(std::string&)>& on_stderr,
                           const std::optional<StallWatch>& watch) {
  using Clock = ProcessStream::Clock;
  bool watching = watch.has_value();
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = watching ? start + watch->limit : start;
  std::optional<std::int64_t> furthest_us, furthest_frame;
  // The child's file work is looked at in slices of the limit: a slice in which it printed
  // nothing but read or wrote is progress (its own reports are I/O too, hence the silence).
  // Unknown I/O reads as the most there can be, which nothing exceeds.
  constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
  const Clock::duration slice = watching ? watch->limit / 4 : Clock::duration();
  Clock::time_point next_look = start + slice;
  bool printed = false;
  std::uint64_t io = watching ? io_bytes(process.child->pid()).value_or(kUnknown) : kUnknown;
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::optional<std::string> unfinished_output;
  bool killed = false;
  for (;;) {
    while (watching && !process.events.wait_until(std::min(deadline, next_look))) {
      const Clock::time_point now = Clock::now();
      if (now >= next_look) {
        const std::optional<std::uint64_t> now_io = io_bytes(process.child->pid());
        if (!printed && now_io && *now_io > io) {
          deadline = now + watch->limit;
          if (watch->shared) watch->shared->moved(now);
        }
        io = now_io.value_or(kUnknown);
        printed = false;
        next_look = now + slice;
      }
      if (watch->shared) deadline = std::max(deadline, watch->shared->last() + watch->limit);
      if (now < deadline) continue;
      // Hung: what it had written is still drained below, and the child reaped.
      process.child->kill();
      killed = true;
      watching = false;
    }
    auto event = process.events.next();
    if (!event) break;
    switch (event->kind) {
      case ProcessEvent::Kind::stdout_line:
        if (watching) {
          printed = true;
          // Further in its output's time or in frames written: either is progress.
          auto at_us = parse_out_time_us(event->text);
          auto frames = parse_frame_count(event->text);
          const bool moved = (at_us && (!furthest_us || *at_us > *furthest_us)) ||
                             (frames && (!furthest_frame || *frames > *furthest_frame));
          if (at_us && (!furthest_us || *at_us > *furthest_us)) furthest_us = at_us;
          if (frames && (!furthest_frame || *frames > *furthest_frame)) furthest_frame = frames;
          if (moved) {
            deadline = Clock::now() + watch->limit;
            if (watch->shared) watch->shared->moved(Clock::now());
          }
        }
        if (on_stdout) on_stdout(event->text);
        break;
      case ProcessEvent::Kind::stderr_line:
        if (!unfinished_output && reports_unfinished_output(event->text)) {
          unfinished_output = event->text;
        }
        if (on_stderr) on_stderr(event->text);
        break;
      case ProcessEvent::Kind::terminated:
        exit_code = event->exit_code;
        signal = event->signal;
        break;
      case ProcessEvent::Kind::error:
        process.child->kill();
        while (process.events.next()) {
        }
        return fail(std::move(event->text));
    }
  }
  // A child that exited by itself just as the limit ran out reports its own end.
  const bool stalled = killed && !exit_code;
  return RunEnd{exit_code, stalled ? std::nullopt : signal, stalled, std::move(unfinished_output)};
}

void ErrorTail::add(std::string& line) {
  lines_.push_back(std::move(line));
  if (lines_.size() > kErrorTailLines) lines_.pop_front();
}

std::string ErrorTail::text() const {
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines_[i];
  }
  return tail_chars(text, kErrorTailChars);
}

std::string killed_by_signal_text(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  std::string text = "ffmpeg was killed by signal " +
                     (abbreviation ? "SIG" + std::string(abbreviation) + " (" : std::string("(")) +
                     std::to_string(signal) + ")";
  if (signal == SIGKILL) {
    text += ", most likely by the system's out-of-memory killer";
  }
  return text;
}

std::string run_failure(const RunEnd& end, std::chrono::seconds limit, const FailureWords& words,
                        const ErrorTail& tail) {
  const std::string failed(words.failed);
  if (end.stalled) return failed + ": " + no_progress_text(limit);
  if (end.unfinished_output) {
    if (words.unwritten.empty()) return failed + ": " + *end.unfinished_output;
    return failed + ": " + std::string(words.unwritten) + ": " +
           std::string(unfinished_output_cause(*end.unfinished_output));
  }
  if (!words.says_why) return failed;
  if (end.signal) {
    // Killed, what ffmpeg printed before is no cause; the signal is.
    return failed + ": " + killed_by_signal_text(*end.signal);
  }
  const std::string text = tail.text();
  if (!trim_whitespace(text).empty()) return failed + ": " + text;
  return failed + ": ffmpeg exited with code " +
         (end.exit_code ? std::to_string(*end.exit_code) : std::string("unknown"));
}

}  // namespace qv
