/*
 * Binds command names to calls into the project, export and enhance code. A row gives the name,
 * whether it runs sync or async, a function of the Application and typed arguments, and the JSON
 * names of those arguments in parameter order. Rows keep no state: the data directory, the
 * export's services and the events are reached through the Application passed to the call.
 */
#include "commands.h"

#include <chrono>

#include "application.h"
#include "project/recordings.h"
#include "project/store.h"

namespace qv {

// EventPrinter reads "percent" and "outTimeSec" by these names to draw its bar, and takes a
// negative percent for an unknown total, so a key renamed here has to be renamed there.
void write_json(JsonWriter& w, const ExportProgress& progress) {
  w.begin_object();
  w.key("percent");
  w.number(progress.percent);
  w.key("outTimeSec");
  w.number(progress.out_time_sec);
  w.key("totalSec");
  w.number(progress.total_sec);
  w.end_object();
}

// Both members are written even for a canceled export, so an outputPath alone does not tell that
// the export finished.
void write_json(JsonWriter& w, const ExportResult& result) {
  w.begin_object();
  w.key("outputPath");
  w.string(result.output_path);
  w.key("canceled");
  w.boolean(result.canceled);
  w.end_object();
}

CommandTable command_table() {
  CommandTable table;
  // Captures nothing, so the rows below copy it with [=] and stay usable after this function
  // returns. The return type is spelled out to give a reference, where a deduced one would copy
  // the DataDir.
  auto data_dir = [](Application& app) -> const DataDir& { return app.data_dir(); };

  table.add(command("cancel_export", Runs::sync,
                    [](Application& app) { return cancel_export(app.export_proc()); }));
  table.add(command(
      "export_render", Runs::async,
      [](Application& app, RenderManifest manifest) {
        // Built anew for each call. The progress callback holds the Application by reference, so
        // the Application has to outlive the export.
        ExportServices services{app.runner(), app.media_checks(), app.font_dirs(),
                                app.export_proc(), [&app](const ExportProgress& progress) {
                                  app.events().emit_value("export://progress", progress);
                                }};
        return export_render(manifest, services);
      },
      "manifest"));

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
        // The time is read when the command runs, not when the table is built.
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
