/*
 * Assembles a shell script that plays the part of ffmpeg, and reads back the log the script keeps.
 * The two functions agree on the log's name, runs.log in the script's folder, and on its line
 * format, so a change to one needs the same change in the other.
 */
#include "support/fake_ffmpeg.h"

#include <sstream>

#include "support/test_support.h"

namespace qv::testing {

std::filesystem::path write_fake_ffmpeg(const std::filesystem::path& path, const FakeFfmpeg& fake) {
  std::string script =
      "#!/bin/sh\n"
      "dir=$(dirname \"$0\")\n"
      "for last; do :; done\n"
      "echo \"$$ $*\" >> \"$dir/runs.log\"\n"
      "printf '%s\\n' \"$@\" >> \"$dir/args\"\n";
  // These answers come before the behaviours and exit, so a pre-flight run never reaches them.
  if (fake.answers_preflight) {
    script +=
        "case \"$*\" in\n"
        "  \"-hide_banner -filters\") echo \" ... subtitles         V->V       Render text "
        "subtitles.\"; exit 0 ;;\n"
        "  \"-hide_banner -loglevel trace -i \"*) {\n"
        "    echo \"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '$last':\"\n"
        "    echo \"  Stream #0:0: Video: h264, yuv420p, 320x180, 30 fps\"\n"
        "    echo \"  Stream #0:1: Audio: aac, 48000 Hz, stereo\"\n"
        "  } >&2; exit 1 ;;\n"
        "esac\n";
  }
  if (!fake.behaviours.empty()) {
    script += "case \"" + fake.subject + "\" in\n";
    for (const FakeBehaviour& b : fake.behaviours) {
      // The pattern is left unquoted so that the shell treats its wildcards as such.
      script += "  " + b.pattern + ")\n" + b.script + "\n  ;;\n";
    }
    script += "esac\n";
  }
  // Also reached when a matching behaviour's script ends without exiting.
  script += fake.otherwise + "\n";
  write_file(path, script);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::vector<LoggedRun> logged_runs(const std::filesystem::path& path) {
  const std::filesystem::path log = path.parent_path() / "runs.log";
  std::vector<LoggedRun> runs;
  if (!std::filesystem::exists(log)) return runs;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    // A line "4242 -i a.mp4" gives pid 4242 and arguments "-i a.mp4".
    runs.push_back({static_cast<pid_t>(std::stol(line.substr(0, space))),
                    space == std::string::npos ? "" : line.substr(space + 1)});
  }
  return runs;
}

}  // namespace qv::testing
