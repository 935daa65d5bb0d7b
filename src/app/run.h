// Start-up: builds the application (runner, shared state, command table) and serves it
// through a front end until that returns.
#pragma once

#include <signal.h>

#include <functional>

#include "app/application.h"

namespace qv {

// Shows a failure that ended the application, given its whole text.
using FailureReport = std::function<void(const std::string& text)>;

// Returns the process exit status. A failure to build or serve the application ends with
// "error while running QV Studio desktop: <reason>" in `report` (by default a line on
// standard error) and status 1.
int run(const std::function<int(Application&)>& front_end, AppConfig config = {},
        const FailureReport& report = {});

// The signals that ask us to stop: SIGINT, SIGTERM and SIGHUP, less those this process
// was started with ignored (under nohup), which stay ignored. A front end takes them
// before any thread starts, so that no thread dies of one while a job is left half done:
// the command line blocks them for a watcher thread, the window quits its main loop.
sigset_t stop_signals();

}  // namespace qv
