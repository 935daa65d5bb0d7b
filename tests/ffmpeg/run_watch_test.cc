#include "ffmpeg/run_watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

// Every way a run fails, in each job's words: the texts the page shows.
TEST(RunFailure, EachEndInEachJobsWords) {
  const FailureWords exporting{.failed = "export failed", .says_why = true};
  const FailureWords proxy{.failed = "couldn't build a preview for this file",
                           .unwritten = "couldn't write the preview file"};
  const std::string disk_full =
      "[out#0/mp4 @ 0x1] Error writing trailer of /x/a.mp4: No space left on device";
  ErrorTail tail;
  for (std::string line : {"first", "Invalid argument", "last words"}) tail.add(line);
  ErrorTail blank;
  std::string empty = "  ";
  blank.add(empty);
  // How a run ended: its exit code (none: a signal), stalled, ffmpeg's unfinished line.
  struct Case {
    const char* name;
    std::optional<int> exit_code;
    bool stalled;
    std::string unfinished;
    const FailureWords* words;
    const ErrorTail* tail;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"stalled",
       {},
       true,
       "",
       &exporting,
       &tail,
       "export failed: ffmpeg made no progress for 120 s"},
      {"disk full, ffmpeg's line", 0, false, disk_full, &exporting, &tail,
       "export failed: " + disk_full},
      {"disk full, the job's words", 0, false, disk_full, &proxy, &tail,
       "couldn't build a preview for this file: couldn't write the preview file: No space left on "
       "device"},
      {"failed, its last lines", 1, false, "", &exporting, &tail,
       "export failed: first\nInvalid argument\nlast words"},
      {"failed, nothing said", 187, false, "", &exporting, &blank,
       "export failed: ffmpeg exited with code 187"},
      {"killed by a signal",
       {},
       false,
       "",
       &exporting,
       &blank,
       "export failed: ffmpeg exited with code unknown"},
      {"failed, plainly", 1, false, "", &proxy, &tail, "couldn't build a preview for this file"},
  };
  for (const Case& c : cases) {
    RunEnd end;
    end.exit_code = c.exit_code;
    end.stalled = c.stalled;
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
  EXPECT_EQ(text.find("line 23."), std::string::npos) << text;
}

}  // namespace
}  // namespace qv
