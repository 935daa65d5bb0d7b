/*
 * Builds the table through which the page calls into the program, and declares the events that go
 * back to it. Each row joins a command's name, whether it runs sync or async, a handler, and the
 * keys of the handler's arguments. A handler picks what its task needs out of the Application
 * (data directory, process runner, jobs, dialogs), passes it on with the arguments, and returns
 * the outcome as the reply. Long tasks also report while they run: their progress callbacks go
 * through one emit helper. Cancel commands reach a running task through the job registry they
 * share with it.
 */
#include "bridge/commands.h"

#include <chrono>

#include "app/application.h"
#include "base/utf8.h"
#include "bridge/manifest_warnings.h"
#include "export/temp_dir.h"
#include "project/media_pick.h"
#include "project/recordings.h"
#include "project/store.h"

namespace qv {
namespace {

// Payload is deduced from both the event and the record, so the two must agree: sending an
// ExportProgress under kProxyProgressEvent does not compile.
template <class Payload>
void emit(Application& app, api::PageEvent<Payload> event, const Payload& payload) {
  app.events().emit_value(event.name, payload);
}

}  // namespace

// Sending does not consult this list, so an event left out of it would still be emitted but would
// be missing from what is described to the page.
std::vector<api::EventDesc> event_table() {
  return {api::event_desc(kExportProgressEvent), api::event_desc(kProxyProgressEvent)};
}

Result<ExportResult> export_for(Application& app, const RenderManifest& manifest) {
  // The callback holds app by reference, so app must outlive the export; services itself is a
  // local that lives until export_render returns.
  ExportServices services{
      app.runner(), app.media_checks(), app.font_dirs(), app.jobs(),
      [&app](const ExportProgress& progress) { emit(app, kExportProgressEvent, progress); }};
  // In the data directory a later start removes the folder of an export that died with its
  // process.
  services.temp_parent = export_temp_folder(app.data_dir());
  // Only a borrowed pointer goes into services. The plan runner has to stay owned elsewhere until
  // export_render is done.
  services.plan_runner = app.plan_runner().get();
  return export_render(manifest, services);
}

// Argument keys stand in the order of the handler's parameters after app. Two parameters of one
// type can be swapped without a compile error: "json" before "key" in library_write would store
// under the wrong name.
CommandTable command_table() {
  CommandTable table;

  table.add(command("update_install", Runs::async, [](Application& app) -> Result<void> {
    auto updater = app.updater();
    // Without an updater its error becomes the reply, and nothing is installed.
    if (!updater) return std::move(updater).take_error();
    return (*updater)->install();
  }));
  // The optional sits inside the Result, so a check that finds nothing to offer is a success with
  // an empty value, apart from a check that failed.
  table.add(command("update_check", Runs::async,
                    [](Application& app) -> Result<std::optional<UpdateInfo>> {
                      auto updater = app.updater();
                      if (!updater) return std::move(updater).take_error();
                      return (*updater)->check();
                    }));
  // The return type is written out because plain deduction would copy the DataDir on each call.
  // Handlers capture these two helpers by value, since they run after command_table has returned.
  auto data_dir = [](Application& app) -> const DataDir& { return app.data_dir(); };
  // Asked for when a command runs, not when the table is built.
  auto ffmpeg = [](Application& app) { return app.runner().sidecar("ffmpeg"); };

  table.add(command(
      "proxy_remove", Runs::sync,
      [=](Application& app, std::string key) { return proxy_remove(data_dir(app), key); }, "key"));
  table.add(command("proxy_clear_all", Runs::sync,
                    [=](Application& app) { return proxy_clear_all(data_dir(app)); }));
  table.add(command("proxy_storage", Runs::sync,
                    [=](Application& app) { return proxy_storage(data_dir(app)); }));
  table.add(command(
      "split_audio", Runs::async,
      [=](Application& app, std::string key, std::string path,
          std::vector<AudioStreamInfo> streams) {
        return split_audio(data_dir(app), app.runner(), ffmpeg(app), key, path, streams);
      },
      "key", "path", "streams"));
  // Takes the same key and the same app.jobs() as make_proxy, which is how the two calls meet.
  table.add(command(
      "cancel_proxy", Runs::sync,
      [](Application& app, std::string key) { return cancel_proxy(app.jobs(), key); }, "key"));
  table.add(command(
      "make_proxy", Runs::async,
      [=](Application& app, std::string key, std::string path, double total_sec,
          std::uint32_t height) {
        ProxyServices services{
            data_dir(app), app.runner(), ffmpeg(app), app.jobs(),
            [&app](const ProxyProgress& progress) { emit(app, kProxyProgressEvent, progress); }};
        return make_proxy(services, key, path, total_sec, height);
      },
      "key", "path", "totalSec", "height"));
  // A proxy is looked up by key and height together, the pair make_proxy was given.
  table.add(command(
      "proxy_lookup", Runs::sync,
      [=](Application& app, std::string key, std::uint32_t height) {
        return proxy_lookup(data_dir(app), key, height);
      },
      "key", "height"));
  table.add(command(
      "proxy_key", Runs::sync,
      [](Application&, std::string path) -> Result<std::string> { return proxy_key(path); },
      "path"));
  table.add(command(
      "probe_media", Runs::async,
      [=](Application& app, std::string path) {
        return probe_media(app.runner(), ffmpeg(app), path);
      },
      "path"));

  // Takes no key, unlike cancel_proxy: the jobs registry is all it has to find the export by.
  table.add(command("cancel_export", Runs::sync,
                    [](Application& app) { return cancel_export(app.jobs()); }));
  table.add(command(
      "export_render", Runs::async,
      [](Application& app, RenderManifest manifest) { return export_for(app, manifest); },
      "manifest"));
  // What the manifest's author should know: keys ignored, names unknown, values clamped.
  // The export renders the same whatever this says.
  table.add(command(
      "check_manifest", Runs::async,
      [](Application& app, CheckedManifest manifest) -> Result<std::vector<ManifestWarning>> {
        // An edit the export refuses for its size is told so alone, before any of its
        // items is looked at.
        if (auto counted = check_item_counts(manifest.manifest); !counted) {
          // The refusal is sent as a single warning in a successful reply, so the page reads it
          // from the same list as the others.
          return std::vector<ManifestWarning>{
              {"", "the export refuses this manifest: " + counted.error()}};
        }
        // Bounding comes last so that it covers the font warnings too.
        return bounded_warnings(
            with_font_warnings(check_manifest(manifest), manifest.manifest, app.font_dirs()));
      },
      "manifest"));
  table.add(command(
      "pick_export_path", Runs::async,
      [](Application& app, std::string default_name) -> Result<std::optional<std::string>> {
        auto dialogs = app.dialogs();
        // A missing dialog service and a dialog closed without a choice give the same empty reply.
        if (!dialogs) return std::optional<std::string>();
        auto path = dialogs->save_file(default_name);
        if (!path) return std::optional<std::string>();
        // The reply is JSON text, which must be UTF-8, so a path with other bytes does not come
        // back unchanged.
        return std::optional<std::string>(utf8_lossy(*path));
      },
      "defaultName"));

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
  // No project is named here or in project_load: the two share only the data directory.
  table.add(command(
      "project_save", Runs::sync,
      [=](Application& app, std::string json) { return project_save(data_dir(app), json); },
      "json"));
  table.add(command("project_load", Runs::sync,
                    [=](Application& app) { return project_load(data_dir(app)); }));
  // The time is read as the command runs and handed in, so save_recording gets it as an argument.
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
  table.add(command("pick_media", Runs::async,
                    [](Application& app) -> Result<std::vector<PickedMediaFile>> {
                      auto dialogs = app.dialogs();
                      // As in pick_export_path, no dialogs counts as nothing chosen; here the
                      // reply is an empty list instead of an empty optional.
                      auto items = dialogs ? dialogs->open_files(kMediaFilter) : std::nullopt;
                      if (!items) return std::vector<PickedMediaFile>();
                      return describe_picked(*items);
                    }));
  // The media files the app was started with ("Open with" in the file manager), for the
  // page to open as if they were picked.
  table.add(command("opened_media", Runs::sync,
                    [](Application& app) -> Result<std::vector<PickedMediaFile>> {
                      return describe_opened(app.opened_files());
                    }));
  table.add(command(
      "enhance_local", Runs::async,
      [](Application&, std::string input_path, EnhanceOpts opts) {
        return enhance_local(input_path, opts);
      },
      "inputPath", "opts"));
  // The three secure_ commands leave the Application unnamed because they pass on only their
  // arguments.
  table.add(command(
      "secure_get", Runs::sync, [](Application&, std::string key) { return secure_get(key); },
      "key"));
  table.add(command(
      "secure_set", Runs::sync,
      [](Application&, std::string key, std::string value) { return secure_set(key, value); },
      "key", "value"));
  table.add(command(
      "secure_delete", Runs::sync, [](Application&, std::string key) { return secure_delete(key); },
      "key"));
  return table;
}

}  // namespace qv
