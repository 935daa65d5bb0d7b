// Runs a program as a person at a terminal or a script would: from a working directory of
// its own, with a file on its standard input, and its standard error and output each a
// terminal or a pipe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "ffmpeg/runner.h"

namespace qv::testing {

enum class StandardError { pipe, terminal };
enum class StandardOutput { pipe, terminal };

struct Launch {
  std::filesystem::path working_dir = {};  // empty: this process's
  std::filesystem::path input = {};        // standard input; empty: /dev/null
  StandardError standard_error = StandardError::pipe;
  StandardOutput standard_output = StandardOutput::pipe;
};

// Runs `program` with `args` in this process's environment and returns what it printed
// once it ended. A terminal as standard error passes line ends through as they are ("\n",
// not "\r\n"). A run that prints nothing for 90 s is killed, and the error says so.
Result<RunOutput> launch(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const Launch& how);

}  // namespace qv::testing
