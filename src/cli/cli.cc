#include "cli/cli.h"

#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

#include "cli/progress.h"
#include "export/manifest_json.h"
#include "export/media_checks.h"
#include "export/plan.h"
#include "fs.h"

namespace qv {
namespace {

constexpr const char* kUsage =
    "usage: qv <verb> [arguments]\n"
    "\n"
    "  qv commands                      list the commands the page can call\n"
    "  qv call <command> ['<json>']     call a command with a JSON object of arguments;\n"
    "                                   the reply is printed as JSON, events go to stderr\n"
    "  qv export --dry-run MANIFEST     print the ffmpeg arguments the export would run,\n"
    "                                   as a JSON array, and write nothing\n";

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
int call(Application& app, std::string_view command, std::string args_json) {
  EventPrinter printer(stderr, isatty(STDERR_FILENO) != 0);
  int listener = app.events().add_listener(
      [&](std::string_view event, const std::string& payload) { printer.print(event, payload); });
  std::promise<Reply> promise;
  auto future = promise.get_future();
  app.invoke(command, std::move(args_json),
             [&promise](Reply reply) { promise.set_value(std::move(reply)); });
  Reply reply = future.get();
  app.events().remove_listener(listener);
  printer.finish();
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().c_str());
    return 1;
  }
  std::printf("%s\n", reply->c_str());
  return 0;
}

// Plans the export of the manifest in `path` and prints the argument list; the temporary
// files the plan wrote go away with it.
int export_dry_run(Application& app, const char* path) {
  auto text = read_text_file(path);
  if (!text || !text->has_value()) {
    std::fprintf(stderr, "qv: cannot read %s: %s\n", path,
                 text ? os_error_text(ENOENT).c_str() : text.error().c_str());
    return 1;
  }
  auto manifest = decode_manifest(std::move(**text));
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().c_str());
    return 1;
  }
  FfmpegMediaChecks checks(app.runner(), app.runner().sidecar("ffmpeg"));
  FontDirs fonts;
  if (app.resource_dir()) fonts.resource_dir = *app.resource_dir();
  auto plan = plan_export(*manifest, checks, fonts);
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().c_str());
    return 1;
  }
  std::printf("%s\n", to_json(plan->args).c_str());
  return 0;
}

}  // namespace

int cli_main(Application& app, std::span<char* const> argv) {
  if (argv.size() < 2) return usage_error(nullptr);
  std::string_view verb = argv[1];
  if (verb == "commands" && argv.size() == 2) return list_commands(app);
  if (verb == "call") {
    if (argv.size() < 3 || argv.size() > 4) return usage_error("call takes a command and JSON");
    return call(app, argv[2], argv.size() == 4 ? argv[3] : "{}");
  }
  if (verb == "export") {
    if (argv.size() == 4 && std::string_view(argv[2]) == "--dry-run") {
      return export_dry_run(app, argv[3]);
    }
    return usage_error("export takes --dry-run and a manifest file");
  }
  if (verb == "help" || verb == "--help" || verb == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return usage_error(("unknown verb: " + std::string(verb)).c_str());
}

}  // namespace qv
