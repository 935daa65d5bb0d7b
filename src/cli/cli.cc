#include "cli/cli.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "app/run.h"
#include "base/json_writer.h"
#include "bridge/commands.h"
#include "bridge/manifest_json.h"
#include "cli/parsed_json.h"
#include "cli/progress.h"
#include "export/prepare.h"
#include "os/fs.h"

namespace qv {
namespace {

constexpr const char* kUsage =
    "usage: qv <verb> [arguments]\n"
    "\n"
    "  qv commands                      list the commands the page can call\n"
    "  qv call <command> ['<json>']     call a command with a JSON object of arguments;\n"
    "                                   the reply is printed as JSON, events go to stderr\n"
    "  qv probe FILE                    what a media file holds (length, picture, audio)\n"
    "  qv proxy FILE [--height 720|1080]  build (or find) the file's proxy; Ctrl-C cancels\n"
    "  qv split FILE                    every audio stream of the file as its own FLAC\n"
    "  qv export MANIFEST               render the manifest (a JSON file) to its MP4;\n"
    "                                   Ctrl-C cancels\n"
    "  qv export --dry-run MANIFEST     print the ffmpeg arguments the export would run:\n"
    "                                   a JSON array, or an object {\"segments\": [...],\n"
    "                                   \"final\": [...], \"files\": [...]} when it runs in\n"
    "                                   segments or writes files; nothing is written\n";

int usage_error(const char* message) {
  if (message != nullptr) std::fprintf(stderr, "qv: %s\n\n", message);
  std::fputs(kUsage, stderr);
  return 2;
}

int list_commands(Application& app) {
  for (const auto& row : app.commands().rows()) {
    std::printf("%-18s %s\n", std::string(row.name).c_str(),
                row.runs == Runs::sync ? "sync" : "async");
  }
  return 0;
}

// Calls the command and waits for its reply, printing events as they come.
Reply call_and_wait(Application& app, std::string_view command, std::string args_json) {
  EventPrinter printer(stderr, isatty(STDERR_FILENO) != 0);
  int listener = app.events().add_listener(
      [&](std::string_view event, const std::string& payload) { printer.print(event, payload); });
  std::promise<Reply> promise;
  auto future = promise.get_future();
  app.invoke(command, std::move(args_json),
             [&promise](Reply reply) { promise.set_value(std::move(reply)); });
  Reply reply = future.get();
  app.events().remove_listener(listener);
  return reply;
}

int call(Application& app, std::string_view command, std::string args_json) {
  Reply reply = call_and_wait(app, command, std::move(args_json));
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().c_str());
    return 1;
  }
  std::printf("%s\n", reply->c_str());
  return 0;
}

// The text of a manifest file, or none after saying why on standard error.
std::optional<std::string> read_manifest_file(const char* path) {
  auto text = read_text_file(path);
  if (!text || !text->has_value()) {
    std::fprintf(stderr, "qv: cannot read %s: %s\n", path,
                 text ? os_error_text(ENOENT).c_str() : text.error().c_str());
    return std::nullopt;
  }
  return std::move(**text);
}

// Plans the export of the manifest in `path` and prints the argument lists, and the files
// the export would put in its temporary folder. Nothing is written: the folder named in the
// arguments is never made.
int export_dry_run(Application& app, const char* path) {
  auto text = read_manifest_file(path);
  if (!text) return 1;
  auto manifest = decode_manifest(std::move(*text));
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().c_str());
    return 1;
  }
  const ExportTempDir temp_dir;  // only a name
  auto plan = [&]() -> Result<PlannedExport> {
    auto facts =
        QV_TRY(prepare_export(*manifest, app.media_checks(), app.font_dirs(), temp_dir.path()));
    return plan_render(*manifest, facts);
  }();
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().c_str());
    return 1;
  }
  if (plan->segments.empty() && plan->files.empty()) {
    std::printf("%s\n", to_json(plan->args).c_str());
    return 0;
  }
  // A long timeline's segment runs, in order, the final run that reads their frames, and
  // the files the runs read from the temporary folder, by name.
  std::string out = "{";
  if (!plan->segments.empty()) {
    std::string runs;
    for (const auto& segment : plan->segments) runs += (runs.empty() ? "" : ",") + to_json(segment);
    out += "\"segments\":[" + runs + "],";
  }
  std::vector<std::string> names;
  for (const PlannedFile& file : plan->files) names.push_back(file.name);
  out += "\"final\":" + to_json(plan->args) + ",\"files\":" + to_json(names) + "}";
  std::printf("%s\n", out.c_str());
  return 0;
}

// The one taker of the stop signals, which main() blocked before any thread existed. While
// an InterruptGuard is alive, a signal runs the guard's action, and again every tick until
// the guard goes: the job may not have registered its ffmpeg yet when the signal came, and
// stopping it is then a no-op until it has. With no guard, the signal ends the process as
// it would have had it not been blocked.
class StopSignalWatcher {
 public:
  // Started on first use; never stopped or destroyed, since it may still be waiting while
  // the process exits.
  static StopSignalWatcher& instance() {
    static StopSignalWatcher* watcher = new StopSignalWatcher();
    return *watcher;
  }

  // Sets the action, or clears it with null; clearing waits for a call of it under way.
  void set_action(std::function<void()> action) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
    action_ = std::move(action);
    fired_ = false;
  }
  // Whether a signal came since the action was set.
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  StopSignalWatcher() : signals_(stop_signals()) {
    std::thread([this] { watch(); }).detach();
  }

  void watch() {
    constexpr timespec kTick{0, 100'000'000};
    bool repeating = false;
    for (;;) {
      int sig =
          repeating ? sigtimedwait(&signals_, nullptr, &kTick) : sigwaitinfo(&signals_, nullptr);
      std::function<void()> action;
      {
        std::lock_guard lock(mutex_);
        if (sig > 0 && !action_) end_process(sig);
        if (sig > 0) fired_ = true;
        repeating = action_ && fired_;
        if (repeating) {
          action = action_;
          running_ = true;
        }
      }
      if (!action) continue;
      action();
      std::lock_guard lock(mutex_);
      running_ = false;
      idle_.notify_all();
    }
  }

  // The signal's default action, which ends the process; the signal is not ignored, or it
  // would not be among those waited for.
  static void end_process(int sig) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
  }

  const sigset_t signals_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::function<void()> action_;
  bool fired_ = false;
  bool running_ = false;
};

// While alive, Ctrl-C (or a termination request) runs `on_interrupt` instead of killing
// us, so that a running job is stopped through its own cancel path and cleans up.
class InterruptGuard {
 public:
  explicit InterruptGuard(std::function<void()> on_interrupt) {
    StopSignalWatcher::instance().set_action(std::move(on_interrupt));
  }
  ~InterruptGuard() { StopSignalWatcher::instance().set_action(nullptr); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  bool interrupted() const { return StopSignalWatcher::instance().fired(); }
};

// Writes key, value pairs as the members of an object.
void write_members(JsonWriter&) {}
template <class Value, class... Rest>
void write_members(JsonWriter& w, std::string_view key, const Value& value, const Rest&... rest) {
  w.key(key);
  write_json(w, value);
  write_members(w, rest...);
}

// A command's arguments from key, value pairs: args("key", key, "height", 720). Written
// with the writer, so any file name is safe.
template <class... KeyValues>
std::string args(const KeyValues&... key_values) {
  JsonWriter w;
  w.begin_object();
  write_members(w, key_values...);
  w.end_object();
  return w.take();
}

// {"manifest": the file's text}. The text goes in as the file has it, so that export_render
// itself judges it and says what is wrong in the words the page gets; the writer takes no
// value that is JSON text already.
std::string manifest_args(std::string_view manifest_json) {
  JsonWriter w;
  w.begin_object();
  w.key("manifest");
  return w.take() + std::string(manifest_json) + "}";
}

// Prints the failure and returns none, or returns the text of a successful reply.
std::optional<std::string> reply_text(const Reply& reply) {
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().c_str());
    return std::nullopt;
  }
  return *reply;
}

// Ends a verb that ran a job: "canceled" and status 130 when a stop signal canceled it,
// else the file it made, the reply's `output_key`, on standard output.
int finish_job(const Reply& reply, const char* output_key) {
  auto text = reply_text(reply);
  if (!text) return 1;
  const ParsedJson done(*text);
  if (done.field<bool>("canceled").value_or(false)) {
    std::fprintf(stderr, "canceled\n");
    return 130;
  }
  std::printf("%s\n", done.field<std::string>(output_key).value_or("").c_str());
  return 0;
}

// Renders the manifest in `path` through export_render, as the page would.
int export_run(Application& app, const char* path) {
  auto text = read_manifest_file(path);
  if (!text) return 1;
  Reply reply = [&] {
    InterruptGuard guard([&app] { app.invoke("cancel_export", args(), [](Reply) {}); });
    return call_and_wait(app, "export_render", manifest_args(*text));
  }();
  return finish_job(reply, "outputPath");
}

int probe_verb(Application& app, const char* path) {
  return call(app, "probe_media", args("path", path));
}

// The file's proxy key and what it holds, or none after saying why.
struct KeyAndProbe {
  std::string key;
  std::string probe;
};
std::optional<KeyAndProbe> key_and_probe(Application& app, const char* path) {
  auto key = reply_text(call_and_wait(app, "proxy_key", args("path", path)));
  if (!key) return std::nullopt;
  auto probe = reply_text(call_and_wait(app, "probe_media", args("path", path)));
  if (!probe) return std::nullopt;
  // proxy_key answers a string.
  auto key_text = ParsedJson(*key).value<std::string>();
  if (!key_text) return std::nullopt;
  return KeyAndProbe{std::move(*key_text), std::move(*probe)};
}

int proxy_verb(Application& app, const char* path, std::uint32_t height) {
  auto source = key_and_probe(app, path);
  if (!source) return 1;
  const std::string& key = source->key;
  // Unknown length: progress without a percentage.
  const double total = ParsedJson(source->probe).field<double>("durationSec").value_or(0);

  // A proxy built before is the answer as it stands.
  auto existing =
      reply_text(call_and_wait(app, "proxy_lookup", args("key", key, "height", height)));
  if (!existing) return 1;
  if (auto found = ParsedJson(*existing).value<std::string>()) {
    std::printf("%s\n", found->c_str());
    return 0;
  }

  Reply reply = [&] {
    InterruptGuard guard(
        [&app, cancel = args("key", key)] { app.invoke("cancel_proxy", cancel, [](Reply) {}); });
    return call_and_wait(app, "make_proxy",
                         args("key", key, "path", path, "totalSec", total, "height", height));
  }();
  return finish_job(reply, "path");
}

int split_verb(Application& app, const char* path) {
  auto source = key_and_probe(app, path);
  if (!source) return 1;
  const auto streams = ParsedJson(source->probe)
                           .field<std::vector<AudioStreamInfo>>("audio")
                           .value_or(std::vector<AudioStreamInfo>{});
  return call(app, "split_audio", args("key", source->key, "path", path, "streams", streams));
}

}  // namespace

int cli_main(Application& app, std::span<char* const> argv) {
  // From here on a stop signal cancels the running job, or ends us when there is none.
  StopSignalWatcher::instance();
  if (argv.size() < 2) return usage_error(nullptr);
  std::string_view verb = argv[1];
  if (verb == "commands" && argv.size() == 2) return list_commands(app);
  if (verb == "call") {
    if (argv.size() < 3 || argv.size() > 4) return usage_error("call takes a command and JSON");
    return call(app, argv[2], argv.size() == 4 ? std::string(argv[3]) : args());
  }
  if (verb == "probe" && argv.size() == 3) return probe_verb(app, argv[2]);
  if (verb == "split" && argv.size() == 3) return split_verb(app, argv[2]);
  if (verb == "proxy" && (argv.size() == 3 || argv.size() == 5)) {
    std::uint32_t height = 720;
    if (argv.size() == 5) {
      std::string_view option = argv[3], value = argv[4];
      if (option != "--height" || (value != "720" && value != "1080")) {
        return usage_error("proxy takes --height 720 or --height 1080");
      }
      height = value == "720" ? 720 : 1080;
    }
    return proxy_verb(app, argv[2], height);
  }
  if (verb == "export") {
    if (argv.size() == 4 && std::string_view(argv[2]) == "--dry-run") {
      return export_dry_run(app, argv[3]);
    }
    if (argv.size() == 3) return export_run(app, argv[2]);
    return usage_error("export takes a manifest file, optionally after --dry-run");
  }
  if (verb == "help" || verb == "--help" || verb == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return usage_error(("unknown verb: " + std::string(verb)).c_str());
}

}  // namespace qv
