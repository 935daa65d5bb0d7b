#include "app/application.h"

#include "bridge/commands.h"
#include "export/render_file.h"
#include "export/temp_dir.h"
#include "media/proxy_dir.h"

namespace qv {
namespace {

// A folder given in the configuration holds both the sidecar and the fonts; otherwise the
// running executable's install layout says where each is.
Result<InstallLayout> resolve_layout(const std::optional<std::filesystem::path>& dir) {
  if (dir) return install_layout_for(*dir);
  return install_layout();
}

// Removes the leftovers of exports, proxy builds and updates that died with their process
// (kill -9, a crash, a power cut), in the background; those of runs still going in another
// window or command stay.
std::unique_ptr<LeftoverSweep> start_sweep(const DataDir& data_dir,
                                           const std::filesystem::path& install_dir) {
  std::optional<std::filesystem::path> guard;
  if (data_dir.root()) guard = *data_dir.root();
  std::vector<LeftoverSweep::Task> tasks = {
      [data_dir](const std::atomic<bool>& stop) { remove_dead_export_dirs(data_dir, stop); },
      [data_dir](const std::atomic<bool>& stop) { remove_dead_render_files(data_dir, stop); },
      [data_dir](const std::atomic<bool>& stop) { remove_dead_partials(data_dir, stop); },
      [install_dir](const std::atomic<bool>& stop) { remove_dead_staging_dirs(install_dir, stop); },
  };
  return std::make_unique<LeftoverSweep>(std::move(guard), std::move(tasks));
}

}  // namespace

Application::Application(AppConfig config)
    : data_dir_(std::move(config.data_dir)),
      layout_(resolve_layout(config.resource_dir)),
      runner_(layout_ ? ProcessRunner(layout_->sidecar_dir) : ProcessRunner()),
      media_checks_(runner_, runner_.sidecar("ffmpeg")),
      updater_(Updater::create(config.update)),
      commands_(command_table()),
      opened_(select_opened_media(config.opened_files)),
      sweep_(start_sweep(data_dir_, config.update.install_dir)) {}

UpdateConfig default_update_config() {
  UpdateConfig config;
  config.endpoint = QV_UPDATE_ENDPOINT;
  config.public_key = QV_UPDATE_PUBLIC_KEY;
  config.current_version = QV_VERSION;
  if (auto layout = install_layout()) {
    if (layout->self_contained_dir) config.install_dir = *layout->self_contained_dir;
    config.package_prefix = layout->prefix;
  }
  return config;
}

std::optional<std::string> Application::updater_problem() const {
  if (updater_) return std::nullopt;
  return updater_.error();
}

Result<Updater*> Application::updater() {
  if (!updater_) return fail("updates are unavailable: " + updater_.error());
  return updater_->get();
}

FontDirs Application::font_dirs() const {
  FontDirs fonts;
  if (layout_) fonts.resource_dir = layout_->resource_dir;
  return fonts;
}

std::shared_ptr<Dialogs> Application::dialogs() const {
  std::lock_guard lock(dialogs_mutex_);
  return dialogs_;
}

void Application::set_dialogs(std::shared_ptr<Dialogs> dialogs) {
  std::lock_guard lock(dialogs_mutex_);
  dialogs_ = std::move(dialogs);
}

Application::~Application() { runner_.kill_all(); }

void Application::invoke(std::string_view command, std::string args_json, ReplyCallback reply) {
  const CommandRow* row = commands_.find(command);
  if (row == nullptr) {
    reply(fail(not_found_text(command)));
    return;
  }
  if (row->runs == Runs::sync) {
    reply(run_command(*row, *this, std::move(args_json)));
    return;
  }
  // Decoding happens in the task too, so that a large argument never blocks the caller.
  // The reply is shared so that it is still at hand when the task could not be queued.
  auto shared_reply = std::make_shared<ReplyCallback>(std::move(reply));
  auto posted = pool_.post([this, row, args = std::move(args_json), shared_reply]() mutable {
    Reply answer = [&]() -> Reply {
      try {
        return run_command(*row, *this, std::move(args));
      } catch (const std::exception& error) {
        // A body that throws (a thread or process the system would not make) fails the
        // call instead of ending the process.
        return fail(std::string(row->name) + " failed: " + error.what());
      }
    }();
    (*shared_reply)(std::move(answer));
  });
  if (!posted) {
    (*shared_reply)(fail("couldn't start " + std::string(row->name) + ": no thread to run it (" +
                         posted.error() + ")"));
  }
}

}  // namespace qv
