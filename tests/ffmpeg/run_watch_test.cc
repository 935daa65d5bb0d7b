/*
 * Checks the text a user gets when an ffmpeg run fails, and the buffer that holds the end of its
 * standard error. run_failure() puts three things together: how the run ended (RunEnd), the words
 * of the job (FailureWords) and the last lines kept (ErrorTail). The job's own words come first,
 * and a cause follows where one is known and the job gives it. The time limit is passed in only to
 * be named in the text about a stall.
 */
#include "ffmpeg/run_watch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

// Every way a run fails, in each job's words: the texts the page shows.
TEST(RunFailure, EachEndInEachJobsWords) {
  // The two jobs differ in what they add after `failed`. With says_why set, the last error lines,
  // the exit code or the signal follow. The other job names a cause only for an unfinished output,
  // and there `unwritten` replaces ffmpeg's own start of the line.
  const FailureWords exporting{.failed = "export failed", .says_why = true};
  const FailureWords proxy{.failed = "couldn't build a preview for this file",
                           .unwritten = "couldn't write the preview file"};
  const std::string disk_full =
      "[out#0/mp4 @ 0x1] Error writing trailer of /x/a.mp4: No space left on device";
  ErrorTail tail;
  for (std::string line : {"first", "Invalid argument", "last words"}) tail.add(line);
  // Holds only blanks, which count as nothing said: the text falls back to the exit code.
  ErrorTail blank;
  std::string empty = "  ";
  blank.add(empty);
  // How a run ended: its exit code (none: a signal), stalled, ffmpeg's unfinished line.
  struct Case {
    const char* name;
    std::optional<int> exit_code;
    bool stalled;
    std::optional<int> signal;
    std::string unfinished;
    const FailureWords* words;
    const ErrorTail* tail;
    std::string text;
  };
  const std::string oom =
      "ffmpeg was killed by signal SIGKILL (9), most likely by the system's out-of-memory killer";
  // The order of causes shows in the rows: a stall wins over the tail, and so does an unfinished
  // output, even at exit code 0. A signal is named although the tail has lines.
  const std::vector<Case> cases = {
      {"stalled",
       {},
       true,
       {},
       "",
       &exporting,
       &tail,
       "export failed: ffmpeg made no progress for 120 s"},
      {"disk full, ffmpeg's line",
       0,
       false,
       {},
       disk_full,
       &exporting,
       &tail,
       "export failed: " + disk_full},
      {"disk full, the job's words",
       0,
       false,
       {},
       disk_full,
       &proxy,
       &tail,
       "couldn't build a preview for this file: couldn't write the preview file: No space left on "
       "device"},
      {"failed, its last lines",
       1,
       false,
       {},
       "",
       &exporting,
       &tail,
       "export failed: first\nInvalid argument\nlast words"},
      {"failed, nothing said",
       187,
       false,
       {},
       "",
       &exporting,
       &blank,
       "export failed: ffmpeg exited with code 187"},
      {"killed, by the out-of-memory killer most likely",
       {},
       false,
       SIGKILL,
       "",
       &exporting,
       &tail,
       "export failed: " + oom},
      {"killed, in a job that gives no cause",
       {},
       false,
       SIGKILL,
       "",
       &proxy,
       &blank,
       "couldn't build a preview for this file"},
      {"crashed",
       {},
       false,
       SIGSEGV,
       "",
       &exporting,
       &tail,
       "export failed: ffmpeg was killed by signal SIGSEGV (11)"},
      {"ended by an unknown way",
       {},
       false,
       {},
       "",
       &exporting,
       &blank,
       "export failed: ffmpeg exited with code unknown"},
      {"failed, plainly",
       1,
       false,
       {},
       "",
       &proxy,
       &tail,
       "couldn't build a preview for this file"},
  };
  for (const Case& c : cases) {
    RunEnd end;
    end.exit_code = c.exit_code;
    end.stalled = c.stalled;
    end.signal = c.signal;
    // Left unset for an empty string, since the field is optional and a set one marks the output
    // as unfinished.
    if (!c.unfinished.empty()) end.unfinished_output = c.unfinished;
    EXPECT_EQ(run_failure(end, std::chrono::seconds(120), *c.words, *c.tail), c.text) << c.name;
  }
}

// The end of a long standard error, not its start: ffmpeg says what went wrong last.
TEST(RunFailure, KeepsTheLastLinesAndCharacters) {
  ErrorTail tail;
  for (int i = 0; i < 40; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(30, '.');
    tail.add(line);
  }
  const std::string text = tail.text();
  EXPECT_LE(text.size(), kErrorTailChars);
  EXPECT_TRUE(text.ends_with("line 39" + std::string(30, '.'))) << text;
  // At most 16 whole lines, 24 to 39, may remain of the 40. The dot after the number is part of
  // the line's padding.
  EXPECT_EQ(text.find("line 23."), std::string::npos) << text;
}

}  // namespace
}  // namespace qv
