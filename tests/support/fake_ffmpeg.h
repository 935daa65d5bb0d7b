// A stand-in for ffmpeg, for the ends the real one does not reach on demand: a run that
// fails in its own words, stalls, is slow to finish, or whose exact arguments matter.
//
// It is a shell script. Every run logs itself beside it before doing anything else, so a
// test can find each run's process even when the run never ends:
//   runs.log  one line a run: "<pid> <its arguments joined by spaces>"
//   args      every argument of every run, one a line (for paths with spaces in them)
// Then it answers ffmpeg's pre-flight (the filter list has "subtitles"; any input probed
// has a picture and an audio stream), unless told not to, and acts as the first behaviour whose
// pattern matches its subject; when none does, as `otherwise` says.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qv::testing {

// In a behaviour's script "$dir" names the script's folder and "$last" the run's last
// argument (where ffmpeg writes its output).
struct FakeBehaviour {
  std::string pattern;  // a shell `case` pattern: "*fail-loud*"
  std::string script;
};

struct FakeFfmpeg {
  std::string subject = "$last";  // what the patterns are matched against: "$1", "$last"
  std::vector<FakeBehaviour> behaviours;
  std::string otherwise = "exit 9";  // an unexpected run fails loudly enough to notice
  bool answers_preflight = true;
};

// Writes the script to `path`, executable by its owner; returns `path`.
std::filesystem::path write_fake_ffmpeg(const std::filesystem::path& path, const FakeFfmpeg& fake);

struct LoggedRun {
  pid_t pid = 0;
  std::string args;  // joined by spaces
  // The first argument: the behaviour asked for, for fakes that go by it.
  std::string first() const { return args.substr(0, args.find(' ')); }
};

// The runs the fake at `path` has logged, in order; none when it never ran.
std::vector<LoggedRun> logged_runs(const std::filesystem::path& path);

}  // namespace qv::testing
