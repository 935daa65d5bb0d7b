#include <pthread.h>

#include "app/run.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  // Blocked before any thread exists, so that every thread inherits the block and the
  // command line's watcher is the only one that takes them (see cli.cc).
  const sigset_t signals = qv::stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return qv::run([&](qv::Application& app) {
    return qv::cli_main(app, std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  });
}
