// Watching an ffmpeg run to its end, and what its end means: the stall watch, the reading
// of its output to the end, and the one place a failed run becomes the text its job fails
// with. The runner below it only starts, streams and stops processes.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ffmpeg/runner.h"

namespace qv {

// Stops an ffmpeg run that has hung. The run makes progress when a "-progress" line on its
// standard output shows an output time beyond any before; a line repeating the last time
// does not count (a deadlocked ffmpeg keeps printing it). A run that prints nothing at all
// but keeps reading or writing files is moving too: ffmpeg opening its inputs, or writing
// the trailer and moving the index to the front of a long output, reports nothing.
// When any of several runs working for one job last made progress: runs that share it count
// each other's progress as their own, so that one waiting its turn for input while the
// others move is not taken for hung. Only all of them standing still is.
class ProgressClock {
 public:
  using Clock = std::chrono::steady_clock;
  void moved(Clock::time_point at);
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load())); }

 private:
  std::atomic<Clock::rep> last_{0};
};

struct StallWatch {
  // How long the run may go without progress, counted from its start, then from the last.
  std::chrono::steady_clock::duration limit;
  ProgressClock* shared = nullptr;  // progress shared with other runs, if any
};

struct RunEnd {
  std::optional<int> exit_code{};  // none when ended by a signal (or stalled)
  std::optional<int> signal{};     // the signal that ended it, when not the stall watch's
  bool stalled = false;            // killed by the stall watch
  // ffmpeg's line saying an output file was not completely written ("Error writing trailer
  // of ...: No space left on device"). ffmpeg still exits 0 then, so this is a failure too.
  std::optional<std::string> unfinished_output{};

  // Exited 0 with every output file complete.
  bool succeeded() const { return exit_code == 0 && !stalled && !unfinished_output; }
};

// Reads the process's output to its end, handing each line to its callback (a null
// callback skips those lines). Returns how the process ended, or the read error's text.
// After a read error or a stall the child has been killed, drained and reaped, since
// nobody would otherwise notice it end.
Result<RunEnd> read_to_end(SpawnedProcess& process,
                           const std::function<void(std::string&)>& on_stdout,
                           const std::function<void(std::string&)>& on_stderr,
                           const std::optional<StallWatch>& watch = std::nullopt);

// A run's failure text ends with the last lines of its standard error, where ffmpeg says
// what went wrong, and at most this many characters of them.
inline constexpr std::size_t kErrorTailLines = 16;
inline constexpr std::size_t kErrorTailChars = 400;

// The last lines of a run's standard error, kept for its failure text.
class ErrorTail {
 public:
  void add(std::string& line);
  // The lines joined, at most the last kErrorTailChars characters of them.
  std::string text() const;

 private:
  std::deque<std::string> lines_;
};

// How a job words its runs' failures.
struct FailureWords {
  std::string_view failed;  // what failed: "export failed"
  // Before the cause of an output not completely written: "couldn't write the preview
  // file"; empty to give ffmpeg's own line instead.
  std::string_view unwritten = {};
  // Whether a run that exited non-zero says the end of its standard error (or its exit
  // code), or only `failed`.
  bool says_why = false;
};

// The text a job fails with when its run ended as `end` without succeeding: stalled past
// `limit`, an output not completely written, or a failed exit: killed by a signal (named,
// with its likely cause) or with `tail` (its standard error's end), where the job says why.
// What a signal that ended ffmpeg means: "ffmpeg was killed by signal SIGSEGV (11)", and
// for SIGKILL, which no one here sends but to stop a run, the likely sender.
std::string killed_by_signal_text(int signal);

std::string run_failure(const RunEnd& end, std::chrono::seconds limit, const FailureWords& words,
                        const ErrorTail& tail = {});

}  // namespace qv
