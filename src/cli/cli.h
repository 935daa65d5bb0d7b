// `qv`, the command-line front end: runs any command of the table headlessly.
#pragma once

#include <span>

#include "app/application.h"

namespace qv {

// argv[0] is the program name. Returns the exit status: 0 on success, 1 when the command
// failed, 2 for a usage error.
int cli_main(Application& app, std::span<char* const> argv);

}  // namespace qv
