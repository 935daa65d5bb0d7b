// qv-studio's command line, read before GTK or the application starts: help and the
// version then need no display and touch no data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "project/media_pick.h"

namespace qv {

struct StudioArgs {
  enum class Action { run, help, version, usage_error };
  Action action = Action::run;
  // The files named on the command line, in order, for the page to open.
  std::vector<std::string> files;
  // What was wrong, for a usage error.
  std::string error;
};

// argv[0] is the program name. Options come anywhere before a lone "--"; everything after
// it is a file.
StudioArgs parse_studio_args(std::span<const char* const> argv);

// The files as absolute paths from `working_dir`, for the page, whose later reads do not
// happen from our working directory. ".." is kept: folding it would change the file when
// the part before it is a link.
std::vector<std::string> absolute_files(const std::vector<std::string>& files,
                                        const std::filesystem::path& working_dir);

// The line on standard error for a file the page is not handed, as in "qv-studio: skipped
// /home/u/notes.mp4: it is a folder\n". Bytes that are not UTF-8, and control characters,
// are shown as \xNN escapes: the line stays one line and names the very file.
std::string skipped_file_line(const SkippedFile& file);

// The help, for standard output.
std::string studio_help();
// "qv-studio (Quorvane Studio) <version>\n".
std::string studio_version();

// Prints the help, the version or the usage error the arguments ask for and returns the
// exit status (0, or 2 for a usage error); none when the app is to run.
std::optional<int> answer_studio_args(const StudioArgs& args);

}  // namespace qv
