#include <pthread.h>

#include "app/run.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  if (auto status = qv::answer_without_application(args)) return *status;
  // Blocked before any thread exists, so that every thread inherits the block and the
  // command line's watcher is the only one that takes them (see stop_signal_watcher.h).
  const sigset_t signals = qv::stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return qv::run([&](qv::Application& app) { return qv::cli_main(app, args); }, {},
                 qv::report_failure);
}
