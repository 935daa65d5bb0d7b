/*
 * Holds the command line's verbs and options as constant tables and lays them out as help text.
 * The full help is a fixed head, a list of verbs built from kVerbs and a fixed tail; a verb's own
 * help is built from its row and the options that row points to. find_verb() gives the row that
 * verb_help() takes. The tables are views and spans of static data, so a row can be handed out by
 * pointer, while the help functions build a new string at each call.
 */
#include "cli/verbs.h"

namespace qv {
namespace {

// An option's help has no newline at its end: option_help() adds that one, and indents whatever
// follows a newline inside the text.
constexpr OptionSpec kQuiet{"-q", "--quiet", "", "show no progress"};
constexpr OptionSpec kHeight{"", "--height", "N", "the proxy's height: 720 (the default) or 1080"};
constexpr OptionSpec kDryRun{"", "--dry-run", "",
                             "print the ffmpeg arguments the export would run and write\n"
                             "nothing: a JSON array, or an object {\"windows\": [...],\n"
                             "\"join\": [...], \"files\": [...]} when it renders time\n"
                             "windows ({\"final\": [...], \"files\": [...]} when it runs\n"
                             "once but writes files)"};
// Kept out of the verbs' option lists, since verb_help() adds it after the options of whichever
// verb it is given.
constexpr OptionSpec kHelpOption{"-h", "--help", "", "print this help and exit"};

// The order here is the order in the verb's help. VerbSpec keeps only a span, so the options need
// arrays that live as long as the table. The "Options:" part of kHelpTail is written by hand and
// not made from these, so an option added here needs its line there too.
constexpr OptionSpec kExportOptions[] = {kDryRun, kQuiet};
constexpr OptionSpec kProxyOptions[] = {kHeight, kQuiet};
constexpr OptionSpec kSplitOptions[] = {kQuiet};

// Where the Debian package installs the manifest's JSON Schema and the page API's types
// (cmake/page_api.cmake), which describe the manifest's format. A macro, to be part of the
// help's literals.
#define QV_API_DIR "/usr/share/qv-studio/api"

// The order is that of the list in the full help. A summary has no newline at its end, and its
// further lines get their indent from usage_and_verbs(). A help text does end in a newline, which
// verb_help() counts on for the blank line before "Options:". A row that names no options gets an
// empty span.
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

// Ends in a newline, so that the one in front of "Verbs:" leaves a blank line between the two.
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

// "  -q, --quiet       show no progress", its further lines under the first.
std::string option_help(const OptionSpec& option) {
  // The column where descriptions start. "  -q, --quiet" is 13 characters long, so 7 spaces follow
  // it; "--height N" after its six spaces is 16 long, so 4 follow.
  constexpr std::size_t kColumn = 20;
  // Six spaces take the place of "  -q, ", so that the long names line up whether or not there is
  // a short one.
  std::string line = option.short_name.empty() ? std::string(6, ' ')
                                               : "  " + std::string(option.short_name) + ", ";
  line += option.long_name;
  if (!option.value_name.empty()) line += " " + std::string(option.value_name);
  // At least two spaces part the name from its description. A name that ends past column 18 pushes
  // the first line of the description to the right, while its further lines still start at
  // kColumn.
  line += line.size() + 2 <= kColumn ? std::string(kColumn - line.size(), ' ') : "  ";
  for (const char c : option.help) {
    line += c;
    if (c == '\n') line += std::string(kColumn, ' ');
  }
  return line + "\n";
}

}  // namespace

// The usage lines and the list of verbs, which comes from the table so that none is left
// out.
std::string usage_and_verbs() {
  // Wider than the column of option_help(), as a synopsis holds the verb's arguments too.
  constexpr std::size_t kColumn = 28;
  std::string text(kHelpHead);
  text += "\nVerbs:\n";
  for (const VerbSpec& verb : kVerbs) {
    std::string line = "  " + std::string(verb.synopsis);
    // A synopsis that leaves less than two spaces before the column gets a line of its own, with
    // the summary below it. "  call COMMAND [JSON]" is 21 characters long and is padded with 7
    // spaces; "  export [--dry-run] MANIFEST" is 29 long, so its summary starts on the next line.
    line += line.size() + 2 <= kColumn ? std::string(kColumn - line.size(), ' ')
                                       : "\n" + std::string(kColumn, ' ');
    std::string_view summary = verb.summary;
    // Each pass moves one line of the summary, with its newline, into the text and indents the
    // next. What is left after the last newline is added below the loop, so a summary of a single
    // line skips the loop.
    for (std::size_t end; (end = summary.find('\n')) != std::string_view::npos;) {
      line += std::string(summary.substr(0, end)) + "\n" + std::string(kColumn, ' ');
      summary.remove_prefix(end + 1);
    }
    text += line + std::string(summary) + "\n";
  }
  return text;
}

std::string full_help() { return usage_and_verbs() + std::string(kHelpTail); }

std::string verb_help(const VerbSpec& verb) {
  std::string text =
      "Usage: qv " + std::string(verb.synopsis) + "\n" + std::string(verb.help) + "\nOptions:\n";
  // For a verb without options this adds nothing, and -h/--help is the only one listed.
  for (const OptionSpec& option : verb.options) text += option_help(option);
  return text + option_help(kHelpOption);
}

// The whole name has to match: "exp" does not find "export". The pointer is to a row of kVerbs, so
// it stays valid while the program runs and the caller does not free it.
const VerbSpec* find_verb(std::string_view name) {
  for (const VerbSpec& verb : kVerbs) {
    if (verb.name == name) return &verb;
  }
  return nullptr;
}

}  // namespace qv
