#include "app/application.h"

#include "bridge/commands.h"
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

}  // namespace

Application::Application(AppConfig config)
    : data_dir_(std::move(config.data_dir)),
      layout_(resolve_layout(config.resource_dir)),
      runner_(layout_ ? ProcessRunner(layout_->sidecar_dir) : ProcessRunner()),
      media_checks_(runner_, runner_.sidecar("ffmpeg")),
      updater_(Updater::create(std::move(config.update))),
      commands_(command_table()),
      opened_(select_opened_media(config.opened_files)) {
  // Leftovers of exports and proxy builds that died with their process (kill -9, a crash,
  // a power cut); those of runs still going in another window or command stay.
  remove_dead_export_dirs(data_dir_);
  remove_dead_partials(data_dir_);
}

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
  pool_.post([this, row, args = std::move(args_json), reply = std::move(reply)]() mutable {
    reply(run_command(*row, *this, std::move(args)));
  });
}

}  // namespace qv
