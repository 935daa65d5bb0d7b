// Starting a child process: fork and exec with our descriptors closed and its standard
// streams on fresh pipes, the runner's lowest layer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "ffmpeg/runner.h"
#include "os/unique_fd.h"

namespace qv {

// A started child and the read ends of its standard output and error.
struct Started {
  ChildHandle child;
  UniqueFd out;
  UniqueFd err;
};

// Starts `program` with `args` (argv[0] is the program's path); an error text when it
// cannot be started, exec's own failure included.
Result<Started> start_child(const std::filesystem::path& program,
                            const std::vector<std::string>& args);

}  // namespace qv
