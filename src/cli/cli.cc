#include "cli/cli.h"

#include <pthread.h>
#include <signal.h>
#include <simdjson.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "cli/progress.h"
#include "bridge/manifest_json.h"
#include "export/plan.h"
#include "os/fs.h"
#include "app/run.h"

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
    "                                   a JSON array, or for a long timeline an object\n"
    "                                   {\"segments\": [...], \"final\": [...]}\n";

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

// Plans the export of the manifest in `path` and prints the argument list; the temporary
// files the plan wrote go away with it.
int export_dry_run(Application& app, const char* path) {
  auto text = read_manifest_file(path);
  if (!text) return 1;
  auto manifest = decode_manifest(std::move(*text));
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().c_str());
    return 1;
  }
  auto plan = plan_export(*manifest, app.media_checks(), app.font_dirs());
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().c_str());
    return 1;
  }
  if (plan->segments.empty()) {
    std::printf("%s\n", to_json(plan->args).c_str());
    return 0;
  }
  // A long timeline: the segment runs, in order, and the final run that reads their frames.
  std::string runs;
  for (const auto& segment : plan->segments) runs += (runs.empty() ? "" : ",") + to_json(segment);
  std::printf("{\"segments\":[%s],\"final\":%s}\n", runs.c_str(), to_json(plan->args).c_str());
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

// Renders the manifest in `path` through export_render, as the page would.
int export_run(Application& app, const char* path) {
  auto text = read_manifest_file(path);
  if (!text) return 1;
  Reply reply = [&] {
    InterruptGuard guard([&app] { app.invoke("cancel_export", "{}", [](Reply) {}); });
    return call_and_wait(app, "export_render", "{\"manifest\":" + *text + "}");
  }();
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().c_str());
    return 1;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element result;
  bool canceled = false;
  std::string_view output;
  if (parser.parse(*reply).get(result) == simdjson::SUCCESS) {
    // Absent keys leave the defaults; the reply's shape is ours.
    if (result["canceled"].get_bool().get(canceled) != simdjson::SUCCESS) canceled = false;
    if (result["outputPath"].get_string().get(output) != simdjson::SUCCESS) output = {};
  }
  if (canceled) {
    std::fprintf(stderr, "canceled\n");
    return 130;
  }
  std::printf("%.*s\n", static_cast<int>(output.size()), output.data());
  return 0;
}

// {"path": path} and friends: arguments built with the writer, so any file name is safe.
std::string path_args(const char* path) {
  JsonWriter w;
  w.begin_object();
  w.key("path");
  w.string(path);
  w.end_object();
  return w.take();
}

// Prints the failure (or nothing) and returns the parsed reply of a successful call.
std::optional<std::string> reply_text(const Reply& reply) {
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().c_str());
    return std::nullopt;
  }
  return *reply;
}

int probe_verb(Application& app, const char* path) {
  return call(app, "probe_media", path_args(path));
}

int proxy_verb(Application& app, const char* path, std::uint32_t height) {
  auto key = reply_text(call_and_wait(app, "proxy_key", path_args(path)));
  auto probe = key ? reply_text(call_and_wait(app, "probe_media", path_args(path))) : std::nullopt;
  if (!probe) return 1;
  simdjson::dom::parser parser;
  simdjson::dom::element parsed;
  double total = 0;
  std::string_view key_text;
  if (parser.parse(*probe).get(parsed) != simdjson::SUCCESS ||
      parsed["durationSec"].get_double().get(total) != simdjson::SUCCESS) {
    total = 0;  // unknown length: progress without a percentage
  }
  simdjson::dom::parser key_parser;
  if (key_parser.parse(*key).get_string().get(key_text) != simdjson::SUCCESS) return 1;
  const std::string key_string(key_text);

  // A proxy built before is the answer as it stands.
  JsonWriter lookup;
  lookup.begin_object();
  lookup.key("key");
  lookup.string(key_string);
  lookup.key("height");
  lookup.unsigned_integer(height);
  lookup.end_object();
  auto existing = reply_text(call_and_wait(app, "proxy_lookup", lookup.take()));
  if (!existing) return 1;
  if (*existing != "null") {
    simdjson::dom::parser existing_parser;
    std::string_view found;
    if (existing_parser.parse(*existing).get_string().get(found) == simdjson::SUCCESS) {
      std::printf("%.*s\n", static_cast<int>(found.size()), found.data());
      return 0;
    }
  }

  JsonWriter w;
  w.begin_object();
  w.key("key");
  w.string(key_string);
  w.key("path");
  w.string(path);
  w.key("totalSec");
  w.number(total);
  w.key("height");
  w.unsigned_integer(height);
  w.end_object();
  Reply reply = [&] {
    JsonWriter cancel;
    cancel.begin_object();
    cancel.key("key");
    cancel.string(key_string);
    cancel.end_object();
    InterruptGuard guard(
        [&app, args = cancel.take()] { app.invoke("cancel_proxy", args, [](Reply) {}); });
    return call_and_wait(app, "make_proxy", w.take());
  }();
  auto result = reply_text(reply);
  if (!result) return 1;
  simdjson::dom::element done;
  bool canceled = false;
  std::string_view output;
  if (parser.parse(*result).get(done) == simdjson::SUCCESS) {
    if (done["canceled"].get_bool().get(canceled) != simdjson::SUCCESS) canceled = false;
    if (done["path"].get_string().get(output) != simdjson::SUCCESS) output = {};
  }
  if (canceled) {
    std::fprintf(stderr, "canceled\n");
    return 130;
  }
  std::printf("%.*s\n", static_cast<int>(output.size()), output.data());
  return 0;
}

int split_verb(Application& app, const char* path) {
  auto key = reply_text(call_and_wait(app, "proxy_key", path_args(path)));
  auto probe = key ? reply_text(call_and_wait(app, "probe_media", path_args(path))) : std::nullopt;
  if (!probe) return 1;
  simdjson::dom::parser parser;
  simdjson::dom::element parsed;
  std::string streams = "[]";
  if (parser.parse(*probe).get(parsed) == simdjson::SUCCESS) {
    simdjson::dom::element audio;
    if (parsed["audio"].get(audio) == simdjson::SUCCESS) streams = simdjson::minify(audio);
  }
  return call(app, "split_audio",
              "{\"key\":" + *key + ",\"path\":" + to_json(std::string(path)) +
                  ",\"streams\":" + streams + "}");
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
    return call(app, argv[2], argv.size() == 4 ? argv[3] : "{}");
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
