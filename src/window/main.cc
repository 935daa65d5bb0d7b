// qv-studio: the desktop app.
#include <gio/gio.h>
#include <glib-unix.h>
#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "app/run.h"
#include "window/studio_args.h"
#include "window/studio_window.h"

namespace {

// A stop signal (SIGINT, SIGTERM, SIGHUP) quits the app as closing its window would, so
// that the Application ends its ffmpeg runs and removes their files on the way out.
// Installed before any thread exists: whichever thread the signal then lands on only
// wakes the main loop, and none dies of it with a job half done.
void quit_on_stop_signals() {
  const sigset_t signals = qv::stop_signals();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&signals, sig) != 1) continue;
    g_unix_signal_add(
        sig,
        +[](gpointer) -> gboolean {
          if (GApplication* app = g_application_get_default()) g_application_quit(app);
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
  // A process that started us may have left them blocked (`qv` keeps them blocked in its
  // threads, and the updater starts the new version from one).
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // Before GTK or the application starts: these need no display and no data directory.
  const qv::StudioArgs args =
      qv::parse_studio_args(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (auto status = qv::answer_studio_args(args)) return *status;
  quit_on_stop_signals();
  qv::AppConfig config;
  std::error_code error;
  config.opened_files = qv::absolute_files(args.files, std::filesystem::current_path(error));
  return qv::run(
      [](qv::Application& app) {
        for (const qv::SkippedFile& file : app.skipped_opened_files()) {
          std::fputs(qv::skipped_file_line(file).c_str(), stderr);
        }
        return qv::serve_window(app, qv::default_window_config());
      },
      std::move(config));
}
