#include "cli/cli.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/utf8.h"
#include "bridge/commands.h"
#include "bridge/manifest_json.h"
#include "bridge/manifest_warnings.h"
#include "cli/input_file.h"
#include "cli/manifest_paths.h"
#include "cli/parsed_json.h"
#include "cli/progress.h"
#include "cli/stop_signal_watcher.h"
#include "cli/verbs.h"
#include "export/export_job.h"
#include "export/prepare.h"

namespace qv {
namespace {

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
  const std::string usage =
      line.verb != nullptr ? "Usage: qv " + std::string(line.verb->synopsis) + "\nTry 'qv " +
                                 std::string(line.verb->name) + " --help' for more information.\n"
                           : usage_and_verbs() + "\nTry 'qv --help' for more information.\n";
  if (isatty(STDERR_FILENO) == 0) {
    // On a pipe every line is JSON, this one too: the error, and the usage that goes with it.
    JsonWriter w;
    w.begin_object();
    w.key("error");
    w.string(line.error.empty() ? "no verb given" : printable_text(line.error));
    w.key("usage");
    w.string(usage);
    w.end_object();
    std::fprintf(stderr, "%s\n", w.take().c_str());
    return 2;
  }
  if (!line.error.empty()) std::fprintf(stderr, "qv: %s\n", printable_text(line.error).c_str());
  std::fputs(usage.c_str(), stderr);
  return 2;
}

int list_commands(Application& app) {
  for (const auto& row : app.commands().rows()) {
    std::printf("%-18s %s\n", std::string(row.name).c_str(),
                row.runs == Runs::sync ? "sync" : "async");
  }
  return 0;
}

// Runs `work`, showing the events sent meanwhile on `events` when given.
template <class Work>
auto showing_events(Application& app, EventPrinter* events, Work work) {
  std::optional<int> listener;
  if (events != nullptr) {
    listener =
        app.events().add_listener([events](std::string_view event, const std::string& payload) {
          events->print(event, payload);
        });
  }
  auto result = work();
  if (listener) {
    app.events().remove_listener(*listener);
    events->finish();
  }
  return result;
}

// Calls the command and waits for its reply, showing its events on `events` when given.
Reply call_and_wait(Application& app, EventPrinter* events, std::string_view command,
                    std::string args_json) {
  return showing_events(app, events, [&] {
    std::promise<Reply> promise;
    auto future = promise.get_future();
    app.invoke(command, std::move(args_json),
               [&promise](Reply reply) { promise.set_value(std::move(reply)); });
    return future.get();
  });
}

Reply call_and_wait(Application& app, std::string_view command, std::string args_json) {
  EventPrinter events(stderr, isatty(STDERR_FILENO) != 0);
  return call_and_wait(app, &events, command, std::move(args_json));
}

// The reply on standard output (status 0), or its error on standard error (status 1).
int print_reply(const Reply& reply) {
  if (!reply) {
    // An error may quote the manifest: a terminal gets its control characters escaped.
    const bool terminal = isatty(STDERR_FILENO) != 0;
    std::fprintf(stderr, "%s\n",
                 (terminal ? printable_text(reply.error()) : reply.error()).c_str());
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

// The manifest `qv export` is given, decoded, with its warnings shown and its relative paths
// taken from its folder; none after saying why, as when a file it names is not there.
std::optional<RenderManifest> read_manifest(Application& app, JobOutput& job,
                                            const std::string& operand) {
  auto text = read_input_text(operand);
  if (!text) {
    job.printer.error(text.error());
    return std::nullopt;
  }
  // An edit too large for one export is refused here, before any warning is worked out.
  auto manifest = decode_manifest(*text);
  if (!manifest) {
    job.printer.error(manifest.error());
    return std::nullopt;
  }
  // From the text as written: keys the decoder ignores are warned about too.
  for (const ManifestWarning& warning : bounded_warnings(
           with_font_warnings(manifest_warnings(*manifest, *text), *manifest, app.font_dirs()))) {
    job.printer.warning(warning.path, warning.message);
  }
  {
    // The folder as the system finds it, links and ".." resolved as open() would: the
    // paths the export shows are then whole and plain. Standard input's is the working
    // directory.
    std::error_code error;
    std::filesystem::path given = std::filesystem::path(operand).parent_path();
    if (operand == "-" || given.empty()) given = ".";
    std::filesystem::path folder = std::filesystem::canonical(given, error);
    resolve_relative_paths(*manifest, error ? given : folder);
  }
  const std::vector<std::string> problems = manifest_file_problems(*manifest);
  for (const std::string& problem : problems) job.printer.error(problem);
  if (!problems.empty()) return std::nullopt;
  return std::move(*manifest);
}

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

// Prints the path of the file a verb made on standard output: as it is for a script to
// use, but with control characters and bytes that are not UTF-8 escaped on a terminal.
void print_path(const std::string& path) {
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  std::printf("%s\n", (terminal ? printable_text(path) : path).c_str());
}

// Ends a verb that ran a job: "canceled" and status 130 when a stop signal canceled it,
// else the file it made on standard output.
int finish_job(JobOutput& job, bool canceled, const std::string& path) {
  if (canceled) {
    job.printer.error("canceled");
    return 130;
  }
  print_path(path);
  return 0;
}

// The same for a job's reply, whose `output_key` names the file it made.
int finish_job(JobOutput& job, const Reply& reply, const char* output_key) {
  auto text = reply_text(job, reply);
  if (!text) return 1;
  const ParsedJson done(*text);
  return finish_job(job, done.field<bool>("canceled").value_or(false),
                    done.field<std::string>(output_key).value_or(""));
}

// Exports the manifest as the page would, through export_render, with a runner that prints
// the argument lists and the files the export would put in its temporary folder instead.
// Nothing is written: the folder and the render file named in the arguments are never made.
int export_dry_run(Application& app, JobOutput& job, const std::string& operand) {
  auto manifest = read_manifest(app, job, operand);
  if (!manifest) return 1;
  auto dry_run = std::make_shared<DryRunPlanRunner>();
  app.set_plan_runner(dry_run);
  if (auto done = export_for(app, *manifest); !done) {
    job.printer.error(done.error());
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

// Renders the manifest with export_render's own body, as the page would, but with the
// manifest as decoded and its paths resolved, as bytes.
int export_run(Application& app, JobOutput& job, const std::string& operand) {
  auto manifest = read_manifest(app, job, operand);
  if (!manifest) return 1;
  Result<ExportResult> done = [&] {
    InterruptGuard guard([&app] { app.invoke("cancel_export", args(), [](Reply) {}); });
    return showing_events(app, job.progress(), [&] { return export_for(app, *manifest); });
  }();
  if (!done) {
    job.printer.error(done.error());
    return 1;
  }
  return finish_job(job, done->canceled, done->output_path);
}

int probe_verb(Application& app, const char* path) {
  if (auto problem = unreadable_media(path)) return print_reply(fail(*problem));
  return print_reply(listed_media(path, call_and_wait(app, "probe_media", args("path", path))));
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
  auto probe = reply_text(job, listed_media(path, call_and_wait(app, job.progress(), "probe_media",
                                                                args("path", path))));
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

void report_failure(const std::string& text) {
  EventPrinter(stderr, isatty(STDERR_FILENO) != 0).error(text);
}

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
  if (verb == "call") {
    return print_reply(
        call_and_wait(app, operands[0], operands.size() == 2 ? operands[1] : args()));
  }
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
