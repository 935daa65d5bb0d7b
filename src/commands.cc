#include "commands.h"

#include <chrono>

#include "application.h"
#include "project/recordings.h"
#include "project/store.h"

namespace qv {

CommandTable command_table() {
  CommandTable table;
  auto data_dir = [](Application& app) -> const DataDir& { return app.data_dir(); };

  table.add(command(
      "library_delete", Runs::sync,
      [=](Application& app, std::string key) { return library_delete(data_dir(app), key); },
      "key"));
  table.add(command(
      "library_write", Runs::sync,
      [=](Application& app, std::string key, std::string json) {
        return library_write(data_dir(app), key, json);
      },
      "key", "json"));
  table.add(command(
      "library_read", Runs::sync,
      [=](Application& app, std::string key) { return library_read(data_dir(app), key); }, "key"));
  table.add(command(
      "project_save", Runs::sync,
      [=](Application& app, std::string json) { return project_save(data_dir(app), json); },
      "json"));
  table.add(command("project_load", Runs::sync,
                    [=](Application& app) { return project_load(data_dir(app)); }));
  table.add(command(
      "save_recording", Runs::sync,
      [=](Application& app, std::vector<std::uint8_t> bytes, std::string ext) {
        return save_recording(data_dir(app), bytes, ext, std::chrono::system_clock::now());
      },
      "bytes", "ext"));
  table.add(command(
      "paths_exist", Runs::sync,
      [](Application&, std::vector<std::string> paths) -> Result<std::vector<bool>> {
        return paths_exist(paths);
      },
      "paths"));
  table.add(command(
      "enhance_local", Runs::async,
      [](Application&, std::string input_path, EnhanceOpts opts) {
        return enhance_local(input_path, opts);
      },
      "inputPath", "opts"));
  return table;
}

}  // namespace qv
