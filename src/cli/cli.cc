#include "cli/cli.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/run.h"
#include "base/json_writer.h"
#include "bridge/commands.h"
#include "bridge/manifest_json.h"
#include "bridge/manifest_warnings.h"
#include "cli/input_file.h"
#include "cli/manifest_paths.h"
#include "cli/parsed_json.h"
#include "cli/progress.h"
#include "export/export_job.h"
#include "export/prepare.h"

namespace qv {
namespace {

// An option of a verb besides -h/--help.
struct OptionSpec {
  std::string_view short_name;  // "-q", or empty
  std::string_view long_name;   // "--quiet"
  std::string_view value_name;  // "N" for an option that takes a value, else empty
  std::string_view help;        // its description in the verb's help, one line per "\n"
};

constexpr OptionSpec kQuiet{"-q", "--quiet", "", "show no progress"};
constexpr OptionSpec kHeight{"", "--height", "N", "the proxy's height: 720 (the default) or 1080"};
constexpr OptionSpec kDryRun{"", "--dry-run", "",
                             "print the ffmpeg arguments the export would run and write\n"
                             "nothing: a JSON array, or an object {\"windows\": [...],\n"
                             "\"join\": [...], \"files\": [...]} when it renders time\n"
                             "windows ({\"final\": [...], \"files\": [...]} when it runs\n"
                             "once but writes files)"};
constexpr OptionSpec kHelpOption{"-h", "--help", "", "print this help and exit"};

constexpr OptionSpec kExportOptions[] = {kDryRun, kQuiet};
constexpr OptionSpec kProxyOptions[] = {kHeight, kQuiet};
constexpr OptionSpec kSplitOptions[] = {kQuiet};

// A verb of the command line: how it is called, the options it takes besides -h/--help,
// and its help.
struct VerbSpec {
  std::string_view name;
  std::string_view synopsis;  // after "qv "
  std::string_view summary;   // lines for the list of verbs in the full help
  std::string_view help;      // the verb's own help, after its usage line
  std::span<const OptionSpec> options = {};
};

// Where the Debian package installs the manifest's JSON Schema and the page API's types
// (cmake/page_api.cmake), which describe the manifest's format. A macro, to be part of the
// help's literals.
#define QV_API_DIR "/usr/share/qv-studio/api"

constexpr VerbSpec kVerbs[] = {
    {"commands", "commands", "list the commands `qv call` runs, sync or async",
     "List the command table, one command a line: its name and whether it runs sync\n"
     "or async.\n"},
    {"call", "call COMMAND [JSON]",
     "call COMMAND with a JSON object of arguments\n"
     "(none: {}) and print the reply as JSON",
     "Call COMMAND, one of those `qv commands` lists, with JSON, an object of its\n"
     "arguments ({} when left out). The reply is printed as JSON on standard output;\n"
     "events go to standard error, one JSON object a line. A rejected call prints its\n"
     "error on standard error and exits with status 1.\n"},
    {"probe", "probe FILE", "print what a media file holds, as JSON",
     "Print what the media FILE holds, as JSON: its length, its picture and its audio\n"
     "streams. A FILE that cannot be read is an error.\n"},
    {"proxy", "proxy [--height N] FILE",
     "build, or find, FILE's editing proxy and print\n"
     "its path; Ctrl-C cancels",
     "Build the editing proxy of the media FILE, or find the one built before, and\n"
     "print its path. Progress goes to standard error; Ctrl-C cancels.\n",
     kProxyOptions},
    {"split", "split FILE", "write each audio stream of FILE as a FLAC file",
     "Write every audio stream of the media FILE as its own FLAC file and print them\n"
     "as JSON.\n",
     kSplitOptions},
    {"export", "export [--dry-run] MANIFEST",
     "render the edit in MANIFEST (a JSON file, or -\n"
     "for standard input) to its MP4 and print the\n"
     "MP4's path; Ctrl-C cancels",
     "Render the edit described by MANIFEST, a JSON file (- reads it from standard\n"
     "input), to the MP4 it names and print the MP4's path. Relative paths in the\n"
     "manifest are taken from the manifest's own folder (from the working directory\n"
     "for standard input). The manifest's warnings come first on standard error,\n"
     "then the progress; Ctrl-C cancels.\n"
     "\n"
     "The manifest's format is described by its JSON Schema,\n"
     "  " QV_API_DIR "/render-manifest.schema.json\n"
     "and by the TypeScript type RenderManifest in\n"
     "  " QV_API_DIR "/qv.d.ts\n"
     "(under PREFIX/share/qv-studio/api when installed in another prefix).\n",
     kExportOptions},
    {"help", "help [VERB]", "print this help, or the help of VERB",
     "Print the help of qv, or of VERB.\n"},
};

constexpr std::string_view kHelpHead =
    "Usage: qv VERB [OPTION...] [ARGUMENT...]\n"
    "  or:  qv --help | --version\n"
    "Run the commands of the Quorvane Studio desktop shell from the command line,\n"
    "with no window: the command table the app's page calls, on the app's own data.\n";

// After the list of verbs. "Options:", "Examples:", "Environment:" and "Files:" start
// the man page's sections of those names; "Exit status:" stays in its description.
constexpr std::string_view kHelpTail =
    "\n"
    "Replies and the files a job made go to standard output. A manifest's relative\n"
    "paths are taken from the manifest's own folder, or from the working directory\n"
    "when it comes on standard input.\n"
    "\n"
    "On a terminal, a job (export, proxy, split) shows its progress as a bar on\n"
    "standard error, and its warnings and errors as plain lines\n"
    "(\"warning: video[0].xfadeToNext.type: ...\"). Otherwise its standard error is\n"
    "one JSON object a line and nothing else: events {\"event\": ..., \"payload\": ...},\n"
    "{\"warning\": {\"path\": ..., \"message\": ...}} and {\"error\": \"...\"}. An ffmpeg\n"
    "run that makes no progress for 120 s is stopped and its call fails.\n"
    "\n"
    "Exit status:\n"
    "  0     success\n"
    "  1     the command failed or was rejected; the reason is on standard error\n"
    "  2     usage error: an unknown verb or option, or arguments missing or extra\n"
    "  130   the job was canceled by Ctrl-C or a termination request\n"
    "\n"
    "Options:\n"
    "  -h, --help        print this help and exit; after a verb, the verb's help\n"
    "      --version     print the version and exit\n"
    "      --dry-run     (export) print the ffmpeg runs as JSON and write nothing\n"
    "      --height N    (proxy) the proxy's height: 720 (the default) or 1080\n"
    "  -q, --quiet       (export, proxy, split) show no progress\n"
    "      --            end the options: the arguments after it may start with \"-\"\n"
    "\n"
    "Examples:\n"
    "  $ qv call paths_exist '{\"paths\":[\"/etc/hostname\",\"/tmp\"]}'\n"
    "  $ qv probe intro.mp4\n"
    "  $ qv proxy --height 1080 intro.mp4\n"
    "  $ qv export --dry-run edit.json\n"
    "  $ make-edit | qv export -q -\n"
    "\n"
    "Environment:\n"
    "  XDG_DATA_HOME   where the data directory goes (by default ~/.local/share)\n"
    "\n"
    "Files:\n"
    "  $XDG_DATA_HOME/com.quorvane.studio\n"
    "                      the data directory, shared with qv-studio: projects,\n"
    "                      recordings, proxies and the exports' temporary folders\n"
    "  " QV_API_DIR
    "/render-manifest.schema.json\n"
    "                      the JSON Schema (draft 2020-12) of the manifest that\n"
    "                      `qv export` reads\n"
    "  " QV_API_DIR
    "/qv.d.ts\n"
    "                      the page API's TypeScript types, the manifest's among\n"
    "                      them (RenderManifest); both are under\n"
    "                      PREFIX/share/qv-studio/api in another prefix\n";

// The usage lines and the list of verbs, which comes from the table so that none is left
// out.
std::string usage_and_verbs() {
  constexpr std::size_t kColumn = 28;
  std::string text(kHelpHead);
  text += "\nVerbs:\n";
  for (const VerbSpec& verb : kVerbs) {
    std::string line = "  " + std::string(verb.synopsis);
    line += line.size() + 2 <= kColumn ? std::string(kColumn - line.size(), ' ')
                                       : "\n" + std::string(kColumn, ' ');
    std::string_view summary = verb.summary;
    for (std::size_t end; (end = summary.find('\n')) != std::string_view::npos;) {
      line += std::string(summary.substr(0, end)) + "\n" + std::string(kColumn, ' ');
      summary.remove_prefix(end + 1);
    }
    text += line + std::string(summary) + "\n";
  }
  return text;
}

std::string full_help() { return usage_and_verbs() + std::string(kHelpTail); }

// "  -q, --quiet       show no progress", its further lines under the first.
std::string option_help(const OptionSpec& option) {
  constexpr std::size_t kColumn = 20;
  std::string line = option.short_name.empty() ? std::string(6, ' ')
                                               : "  " + std::string(option.short_name) + ", ";
  line += option.long_name;
  if (!option.value_name.empty()) line += " " + std::string(option.value_name);
  line += line.size() + 2 <= kColumn ? std::string(kColumn - line.size(), ' ') : "  ";
  for (const char c : option.help) {
    line += c;
    if (c == '\n') line += std::string(kColumn, ' ');
  }
  return line + "\n";
}

std::string verb_help(const VerbSpec& verb) {
  std::string text =
      "Usage: qv " + std::string(verb.synopsis) + "\n" + std::string(verb.help) + "\nOptions:\n";
  for (const OptionSpec& option : verb.options) text += option_help(option);
  return text + option_help(kHelpOption);
}

const VerbSpec* find_verb(std::string_view name) {
  for (const VerbSpec& verb : kVerbs) {
    if (verb.name == name) return &verb;
  }
  return nullptr;
}

// What the command line asks for. Read whole before the application is built, so that
// help, the version and usage errors start nothing and leave the data directory alone.
struct CommandLine {
  enum class Action { usage_error, help, version, run } action = Action::usage_error;
  std::string error;               // for a usage error; empty for the usage alone
  const VerbSpec* verb = nullptr;  // for `run`, and for help on one verb
  std::vector<const char*> operands;
  // The verb's options given, by long name: the value, empty for an option that takes none.
  std::map<std::string_view, std::string_view> options;

  bool has(std::string_view long_name) const { return options.contains(long_name); }
  std::optional<std::string_view> value(std::string_view long_name) const {
    auto found = options.find(long_name);
    if (found == options.end()) return std::nullopt;
    return found->second;
  }
};

CommandLine answer_line(CommandLine::Action action, const VerbSpec* verb = nullptr) {
  CommandLine line;
  line.action = action;
  line.verb = verb;
  return line;
}

CommandLine usage_error_line(std::string error, const VerbSpec* verb = nullptr) {
  CommandLine line = answer_line(CommandLine::Action::usage_error, verb);
  line.error = std::move(error);
  return line;
}

// An argument that starts with "-" and is not "-" alone, which names standard input.
bool is_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

const OptionSpec* find_option(const VerbSpec& verb, std::string_view name) {
  for (const OptionSpec& option : verb.options) {
    if (name == option.long_name || (!option.short_name.empty() && name == option.short_name)) {
      return &option;
    }
  }
  return nullptr;
}

// Checks the operand count of a verb; the message says what the verb takes.
std::optional<std::string> operand_problem(const CommandLine& line) {
  const std::string_view name = line.verb->name;
  const std::size_t count = line.operands.size();
  if (name == "commands" && count != 0) return "commands takes no arguments";
  if (name == "call" && (count < 1 || count > 2)) return "call takes a command and JSON";
  if ((name == "probe" || name == "split" || name == "proxy") && count != 1) {
    return std::string(name) + " takes one media file";
  }
  const auto height = line.value("--height");
  if (name == "proxy" && height && *height != "720" && *height != "1080") {
    return "proxy takes --height 720 or --height 1080";
  }
  if (name == "export" && count != 1) {
    return "export takes a manifest file, optionally after --dry-run";
  }
  if (name == "help" && count > 1) return "help takes at most one verb";
  return std::nullopt;
}

CommandLine parse_command_line(std::span<char* const> argv) {
  std::size_t i = 1;
  // Options before the verb.
  for (; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return answer_line(CommandLine::Action::help);
    if (arg == "--version") return answer_line(CommandLine::Action::version);
    if (arg == "--") {
      ++i;
      break;
    }
    if (is_option(arg)) return usage_error_line("unknown option: " + std::string(arg));
    break;
  }
  if (i >= argv.size()) return usage_error_line("");
  CommandLine line = answer_line(CommandLine::Action::run, find_verb(argv[i]));
  if (line.verb == nullptr) return usage_error_line("unknown verb: " + std::string(argv[i]));
  const VerbSpec& verb = *line.verb;
  bool options_ended = false;
  for (++i; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (options_ended || !is_option(arg)) {
      line.operands.push_back(argv[i]);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      return answer_line(CommandLine::Action::help, &verb);
    }
    const std::string_view name = arg.substr(0, arg.find('='));
    const OptionSpec* option = find_option(verb, name);
    if (option == nullptr) {
      return usage_error_line(
          "unknown option for " + std::string(verb.name) + ": " + std::string(arg), &verb);
    }
    if (option->value_name.empty()) {
      if (name != arg) return usage_error_line(std::string(name) + " takes no value", &verb);
      line.options[option->long_name] = {};
    } else if (name != arg) {
      line.options[option->long_name] = arg.substr(name.size() + 1);
    } else {
      // A missing value reads as an empty one, which the verb's check rejects.
      line.options[option->long_name] =
          i + 1 < argv.size() ? std::string_view(argv[++i]) : std::string_view();
    }
  }
  if (auto problem = operand_problem(line)) return usage_error_line(std::move(*problem), &verb);
  if (verb.name == "help") {
    if (line.operands.empty()) return answer_line(CommandLine::Action::help);
    const VerbSpec* about = find_verb(line.operands[0]);
    if (about == nullptr) return usage_error_line("unknown verb: " + std::string(line.operands[0]));
    return answer_line(CommandLine::Action::help, about);
  }
  return line;
}

// Prints what a command line that runs no verb asks for; its exit status.
int answer(const CommandLine& line) {
  switch (line.action) {
    case CommandLine::Action::help:
      std::fputs((line.verb ? verb_help(*line.verb) : full_help()).c_str(), stdout);
      return 0;
    case CommandLine::Action::version:
      std::fputs("qv (Quorvane Studio) " QV_VERSION "\n", stdout);
      return 0;
    case CommandLine::Action::usage_error:
    case CommandLine::Action::run:
      break;
  }
  // The usage in short: the verb's when it is known, else the list of verbs.
  if (!line.error.empty()) std::fprintf(stderr, "qv: %s\n", line.error.c_str());
  if (line.verb != nullptr) {
    std::fprintf(stderr, "Usage: qv %s\nTry 'qv %s --help' for more information.\n",
                 std::string(line.verb->synopsis).c_str(), std::string(line.verb->name).c_str());
  } else {
    std::fputs(usage_and_verbs().c_str(), stderr);
    std::fputs("\nTry 'qv --help' for more information.\n", stderr);
  }
  return 2;
}

int list_commands(Application& app) {
  for (const auto& row : app.commands().rows()) {
    std::printf("%-18s %s\n", std::string(row.name).c_str(),
                row.runs == Runs::sync ? "sync" : "async");
  }
  return 0;
}

// Calls the command and waits for its reply, showing its events on `events` when given.
Reply call_and_wait(Application& app, EventPrinter* events, std::string_view command,
                    std::string args_json) {
  std::optional<int> listener;
  if (events != nullptr) {
    listener =
        app.events().add_listener([events](std::string_view event, const std::string& payload) {
          events->print(event, payload);
        });
  }
  std::promise<Reply> promise;
  auto future = promise.get_future();
  app.invoke(command, std::move(args_json),
             [&promise](Reply reply) { promise.set_value(std::move(reply)); });
  Reply reply = future.get();
  if (listener) {
    app.events().remove_listener(*listener);
    events->finish();
  }
  return reply;
}

int call(Application& app, std::string_view command, std::string args_json) {
  Reply reply = [&] {
    EventPrinter events(stderr, isatty(STDERR_FILENO) != 0);
    return call_and_wait(app, &events, command, std::move(args_json));
  }();
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().c_str());
    return 1;
  }
  std::printf("%s\n", reply->c_str());
  return 0;
}

// How a job verb (export, proxy, split) reports: its progress, unless --quiet, then its
// warnings and errors, all through one printer, so that on a pipe every line is JSON.
struct JobOutput {
  EventPrinter printer{stderr, isatty(STDERR_FILENO) != 0};
  bool quiet = false;

  EventPrinter* progress() { return quiet ? nullptr : &printer; }
};

// "\"<path>\": <why>" for a media file that cannot be read, or none. The media commands
// take a missing file for one that holds nothing, which is no answer on the command line.
std::optional<std::string> unreadable_media(const char* path) {
  auto reason = unreadable_reason(path);
  if (!reason) return std::nullopt;
  return "\"" + std::string(path) + "\": " + *reason;
}

// The manifest `qv export` is given, decoded, with its warnings shown and its relative paths
// taken from its folder; none after saying why, as when a file it names is not there.
std::optional<RenderManifest> read_manifest(Application& app, JobOutput& job,
                                            const std::string& operand) {
  auto text = read_input_text(operand);
  if (!text) {
    job.printer.error(text.error());
    return std::nullopt;
  }
  auto manifest = decode_manifest(*text);
  if (!manifest) {
    job.printer.error(manifest.error());
    return std::nullopt;
  }
  // From the text as written: keys the decoder ignores are warned about too.
  for (const ManifestWarning& warning :
       with_font_warnings(manifest_warnings(*manifest, *text), *manifest, app.font_dirs())) {
    job.printer.warning(warning.path, warning.message);
  }
  if (operand != "-") {
    // The folder as the system finds it, links and ".." resolved as open() would: the
    // paths the export shows are then whole and plain.
    std::error_code error;
    const std::filesystem::path given = std::filesystem::path(operand).parent_path();
    std::filesystem::path folder = std::filesystem::canonical(given.empty() ? "." : given, error);
    resolve_relative_paths(*manifest, error ? given : folder);
  }
  const std::vector<std::string> problems = manifest_file_problems(*manifest);
  for (const std::string& problem : problems) job.printer.error(problem);
  if (!problems.empty()) return std::nullopt;
  return std::move(*manifest);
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

// Prints the failure and returns none, or returns the text of a successful reply.
std::optional<std::string> reply_text(JobOutput& job, const Reply& reply) {
  if (!reply) {
    job.printer.error(reply.error());
    return std::nullopt;
  }
  return *reply;
}

// Ends a verb that ran a job: "canceled" and status 130 when a stop signal canceled it,
// else the file it made, the reply's `output_key`, on standard output.
int finish_job(JobOutput& job, const Reply& reply, const char* output_key) {
  auto text = reply_text(job, reply);
  if (!text) return 1;
  const ParsedJson done(*text);
  if (done.field<bool>("canceled").value_or(false)) {
    job.printer.error("canceled");
    return 130;
  }
  std::printf("%s\n", done.field<std::string>(output_key).value_or("").c_str());
  return 0;
}

// Exports the manifest as the page would, through export_render, with a runner that prints
// the argument lists and the files the export would put in its temporary folder instead.
// Nothing is written: the folder and the render file named in the arguments are never made.
int export_dry_run(Application& app, JobOutput& job, const std::string& operand) {
  auto manifest = read_manifest(app, job, operand);
  if (!manifest) return 1;
  auto dry_run = std::make_shared<DryRunPlanRunner>();
  app.set_plan_runner(dry_run);
  if (!reply_text(job, call_and_wait(app, nullptr, "export_render", args("manifest", *manifest)))) {
    return 1;
  }
  if (!dry_run->plan()) return 1;  // not reached: the plan is kept whenever the reply is one
  const ExportPlan& plan = *dry_run->plan();
  if (plan.windows.empty() && plan.files.empty()) {
    std::printf("%s\n", to_json(plan.args).c_str());
    return 0;
  }
  // The time windows' runs, in order, the run that joins their pieces into the output (or
  // the one run), and the files the runs read from the temporary folder, by name.
  std::string out = "{";
  if (!plan.windows.empty()) {
    std::string runs;
    for (const auto& window : plan.windows) runs += (runs.empty() ? "" : ",") + to_json(window);
    out += "\"windows\":[" + runs + "],\"join\":";
  } else {
    out += "\"final\":";
  }
  std::vector<std::string> names;
  for (const PlannedFile& file : plan.files) names.push_back(file.name);
  out += to_json(plan.args) + ",\"files\":" + to_json(names) + "}";
  std::printf("%s\n", out.c_str());
  return 0;
}

// Renders the manifest through export_render, as the page would. The manifest goes in as
// decoded, with its paths resolved, and written again: what the decoder ignored is left
// out, which the export would not have read either.
int export_run(Application& app, JobOutput& job, const std::string& operand) {
  auto manifest = read_manifest(app, job, operand);
  if (!manifest) return 1;
  Reply reply = [&] {
    InterruptGuard guard([&app] { app.invoke("cancel_export", args(), [](Reply) {}); });
    return call_and_wait(app, job.progress(), "export_render", args("manifest", *manifest));
  }();
  return finish_job(job, reply, "outputPath");
}

int probe_verb(Application& app, const char* path) {
  if (auto problem = unreadable_media(path)) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return 1;
  }
  return call(app, "probe_media", args("path", path));
}

// The file's proxy key and what it holds, or none after saying why.
struct KeyAndProbe {
  std::string key;
  std::string probe;
};
std::optional<KeyAndProbe> key_and_probe(Application& app, JobOutput& job, const char* path) {
  if (auto problem = unreadable_media(path)) {
    job.printer.error(*problem);
    return std::nullopt;
  }
  auto key = reply_text(job, call_and_wait(app, job.progress(), "proxy_key", args("path", path)));
  if (!key) return std::nullopt;
  auto probe =
      reply_text(job, call_and_wait(app, job.progress(), "probe_media", args("path", path)));
  if (!probe) return std::nullopt;
  // proxy_key answers a string.
  auto key_text = ParsedJson(*key).value<std::string>();
  if (!key_text) return std::nullopt;
  return KeyAndProbe{std::move(*key_text), std::move(*probe)};
}

int proxy_verb(Application& app, JobOutput& job, const char* path, std::uint32_t height) {
  auto source = key_and_probe(app, job, path);
  if (!source) return 1;
  const std::string& key = source->key;
  // Unknown length: progress without a percentage.
  const double total = ParsedJson(source->probe).field<double>("durationSec").value_or(0);

  // A proxy built before is the answer as it stands.
  auto existing = reply_text(
      job, call_and_wait(app, job.progress(), "proxy_lookup", args("key", key, "height", height)));
  if (!existing) return 1;
  if (auto found = ParsedJson(*existing).value<std::string>()) {
    std::printf("%s\n", found->c_str());
    return 0;
  }

  Reply reply = [&] {
    InterruptGuard guard(
        [&app, cancel = args("key", key)] { app.invoke("cancel_proxy", cancel, [](Reply) {}); });
    return call_and_wait(app, job.progress(), "make_proxy",
                         args("key", key, "path", path, "totalSec", total, "height", height));
  }();
  return finish_job(job, reply, "path");
}

int split_verb(Application& app, JobOutput& job, const char* path) {
  auto source = key_and_probe(app, job, path);
  if (!source) return 1;
  const auto streams = ParsedJson(source->probe)
                           .field<std::vector<AudioStreamInfo>>("audio")
                           .value_or(std::vector<AudioStreamInfo>{});
  auto split =
      reply_text(job, call_and_wait(app, job.progress(), "split_audio",
                                    args("key", source->key, "path", path, "streams", streams)));
  if (!split) return 1;
  std::printf("%s\n", split->c_str());
  return 0;
}

}  // namespace

std::optional<int> answer_without_application(std::span<char* const> argv) {
  const CommandLine line = parse_command_line(argv);
  if (line.action == CommandLine::Action::run) return std::nullopt;
  return answer(line);
}

int cli_main(Application& app, std::span<char* const> argv) {
  const CommandLine line = parse_command_line(argv);
  if (line.action != CommandLine::Action::run) return answer(line);
  // From here on a stop signal cancels the running job, or ends us when there is none.
  StopSignalWatcher::instance();
  const std::string_view verb = line.verb->name;
  const auto& operands = line.operands;
  if (verb == "commands") return list_commands(app);
  if (verb == "call") return call(app, operands[0], operands.size() == 2 ? operands[1] : args());
  if (verb == "probe") return probe_verb(app, operands[0]);
  JobOutput job{.quiet = line.has("--quiet")};
  if (verb == "split") return split_verb(app, job, operands[0]);
  if (verb == "proxy") {
    return proxy_verb(app, job, operands[0], line.value("--height") == "1080" ? 1080 : 720);
  }
  if (line.has("--dry-run")) return export_dry_run(app, job, operands[0]);
  return export_run(app, job, operands[0]);
}

}  // namespace qv
