#include "app/run.h"

#include <cstdio>
#include <exception>
#include <string>

namespace qv {

int run(const std::function<int(Application&)>& front_end, AppConfig config,
        const FailureReport& report) {
  try {
    Application app(std::move(config));
    // The application runs on without self-update rather than not at all.
    if (auto problem = app.updater_problem()) {
      std::fprintf(stderr, "updater unavailable (self-update disabled): %s\n", problem->c_str());
    }
    return front_end(app);
  } catch (const std::exception& e) {
    // A thread or process the system would not make (a process limit) ends here too.
    const std::string text = std::string("error while running QV Studio desktop: ") + e.what();
    if (report) {
      report(text);
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    return 1;
  }
}

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&signals, sig);
  }
  return signals;
}

}  // namespace qv
