// The application handle every command body receives: the data directory, the sidecar
// runner, the event bus, the task pool, the running jobs and the command table.
// Front ends (the window, the command line, tests) create one and invoke commands on it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs.h"
#include "app/events.h"
#include "app/task_pool.h"
#include "bridge/command_table.h"
#include "export/export_job.h"
#include "export/fonts.h"
#include "export/media_checks.h"
#include "ffmpeg/jobs.h"
#include "ffmpeg/runner.h"
#include "os/data_dir.h"
#include "os/install_layout.h"
#include "os/leftover_sweep.h"
#include "project/media_pick.h"
#include "update/updater.h"

namespace qv {

// The updater as built: the manifest URL and key of the build settings, the running
// version; the executable's folder as the install directory in a self-contained install,
// none in a package's prefix.
UpdateConfig default_update_config();

struct AppConfig {
  DataDir data_dir = DataDir::from_environment();
  // One folder holding the sidecar programs and the fonts; when unset, the running
  // executable's install layout says where they are.
  std::optional<std::filesystem::path> resource_dir;
  UpdateConfig update = default_update_config();
  // The files the app was started with, as absolute paths, for the page to open.
  std::vector<std::string> opened_files = {};
};

class Application {
 public:
  // Starts removing what dead exports, proxy builds and updates left, in the background.
  explicit Application(AppConfig config);
  // Kills the ffmpeg children still running, then waits for the tasks that waited on them.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Calls a command: sync rows reply before this returns, async rows reply later from a
  // pool thread. Unknown names are rejected with a "not found" text.
  void invoke(std::string_view command, std::string args_json, ReplyCallback reply);

  const DataDir& data_dir() const { return data_dir_; }
  // Where the sidecar, the fonts and the icons are, or why that is unknown.
  const Result<InstallLayout>& layout() const { return layout_; }
  ProcessRunner& runner() { return runner_; }
  EventBus& events() { return events_; }
  // The running exports and proxy builds, for cancel_export and cancel_proxy.
  Jobs& jobs() { return jobs_; }
  const CommandTable& commands() const { return commands_; }
  MediaChecks& media_checks() { return media_checks_; }
  // The updater, or the text telling the page that updates are unavailable.
  Result<Updater*> updater();
  // Why self-update is disabled in this run, or none.
  std::optional<std::string> updater_problem() const;
  // Where fonts for text burn-in are looked for.
  FontDirs font_dirs() const;
  // The front end's dialogs; none where there are none to show (the command line), and
  // then the dialog commands answer as if the user had dismissed the dialog.
  std::shared_ptr<Dialogs> dialogs() const;
  void set_dialogs(std::shared_ptr<Dialogs> dialogs);
  // What carries out exports: ffmpeg's runs unless a front end set another (the command
  // line's dry run). Set before any command is invoked.
  const std::shared_ptr<PlanRunner>& plan_runner() const { return plan_runner_; }
  void set_plan_runner(std::shared_ptr<PlanRunner> runner) { plan_runner_ = std::move(runner); }
  // The files the app was started with that the page may open, chosen once at the start,
  // and the others with why they were left out (for the front end to say).
  const std::vector<std::string>& opened_files() const { return opened_.files; }
  const std::vector<SkippedFile>& skipped_opened_files() const { return opened_.skipped; }

 private:
  DataDir data_dir_;
  Result<InstallLayout> layout_;
  EventBus events_;
  ProcessRunner runner_;
  Jobs jobs_;
  FfmpegMediaChecks media_checks_;
  Result<std::unique_ptr<Updater>> updater_;
  CommandTable commands_;
  OpenedMedia opened_;
  mutable std::mutex dialogs_mutex_;
  std::shared_ptr<Dialogs> dialogs_;
  std::shared_ptr<PlanRunner> plan_runner_;
  TaskPool pool_;  // destroyed before the rest, while everything its tasks use still exists
  // Last: the leftovers' removal is stopped first, so an exit never waits on it.
  std::unique_ptr<LeftoverSweep> sweep_;
};

}  // namespace qv
