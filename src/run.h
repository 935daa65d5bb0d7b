// Start-up: builds the application (runner, shared state, command table) and serves it
// through a front end until that returns.
#pragma once

#include <functional>

#include "application.h"

namespace qv {

// Returns the process exit status. A failure to build or serve the application ends with
// "error while running QV Studio desktop: <reason>" on standard error and status 1.
int run(const std::function<int(Application&)>& front_end, AppConfig config = {});

}  // namespace qv
