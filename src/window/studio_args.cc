/*
 * Turns the command line into one decision and carries out those that need no window.
 * parse_studio_args sorts the arguments into an action and a file list, and answer_studio_args
 * either prints text and gives an exit status or returns nothing so that start-up goes on. The two
 * path helpers serve the file list: one makes the names absolute, the other words the notice for a
 * file that is left out. The functions share no state; what passes between them is the StudioArgs
 * value.
 */
#include "window/studio_args.h"

#include <cstdio>
#include <string_view>

#include "base/utf8.h"

namespace qv {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

// The first option that settles the outcome ends the scan, so "--help --bogus" gives help while
// "--bogus --help" is a usage error. Files gathered before it are dropped.
StudioArgs parse_studio_args(std::span<const char* const> argv) {
  StudioArgs args;
  bool options_ended = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    // "-" alone names a file, as it does for most programs.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      // An empty argument lands here too, through the size test, which also keeps arg[0] from
      // being read on an empty view.
      args.files.emplace_back(arg);
    } else if (arg == "--") {
      // Only the first "--" is consumed; a second one is taken as a file name.
      options_ended = true;
    } else if (arg == "--help" || arg == "-h") {
      return StudioArgs{.action = StudioArgs::Action::help, .files = {}, .error = {}};
    } else if (arg == "--version") {
      return StudioArgs{.action = StudioArgs::Action::version, .files = {}, .error = {}};
    } else {
      return StudioArgs{.action = StudioArgs::Action::usage_error,
                        .files = {},
                        .error = "unknown option: " + std::string(arg)};
    }
  }
  return args;
}

std::vector<std::string> absolute_files(const std::vector<std::string>& files,
                                        const std::filesystem::path& working_dir) {
  std::vector<std::string> paths;
  // The path "/" operator drops working_dir when the file is already absolute, so such names pass
  // through unchanged.
  for (const std::string& file : files) paths.push_back((working_dir / file).string());
  return paths;
}

std::string skipped_file_line(const SkippedFile& file) {
  const std::string text = "qv-studio: skipped " + file.path + ": " + file.reason;
  std::string line;
  for (std::size_t i = 0; i < text.size();) {
    // Each pass moves on by c.length, so the loop ends only if the decoder reports at least 1, for
    // invalid bytes as well.
    const Utf8Char c = utf8_decode_at(text, i);
    if (c.valid && c.code >= 0x20 && c.code != 0x7F) {
      line.append(text, i, c.length);
    } else {
      for (std::size_t j = i; j < i + c.length; ++j) {
        // Where char is signed, a byte such as 0xFF would be negative and index outside kHexDigits
        // without this cast. A newline, 0x0A, gives digits 0 and 10, hence \x0A.
        const auto byte = static_cast<unsigned char>(text[j]);
        line += "\\x";
        line += kHexDigits[byte >> 4];
        line += kHexDigits[byte & 0xF];
      }
    }
    i += c.length;
  }
  return line + "\n";
}

std::string studio_help() {
  return "Usage: qv-studio [OPTION...] [FILE...]\n"
         "Open Quorvane Studio, the video editor, in its desktop window. Every start opens\n"
         "a window of its own.\n"
         "\n"
         "The media FILEs given (video, audio and pictures of the types the open dialog\n"
         "offers) are handed to the studio page to open, as if they had been picked. Any\n"
         "other FILE (a folder, a pipe, a link to a file of another type, a name that is\n"
         "not valid UTF-8) is left out, with a line on standard error saying why.\n"
         "\n"
         "Exit status:\n"
         "  0     the window was closed\n"
         "  1     the app could not start; the reason is on standard error\n"
         "  2     usage error: an unknown option\n"
         "\n"
         "Options:\n"
         "  -h, --help        print this help and exit\n"
         "      --version     print the version and exit\n"
         "      --            end the options: the arguments after it are files, even\n"
         "                    if they start with \"-\"\n"
         "\n"
         "Environment:\n"
         "  XDG_DATA_HOME   where the data directory goes (by default ~/.local/share)\n"
         "\n"
         "Files:\n"
         "  $XDG_DATA_HOME/com.quorvane.studio\n"
         "                      the data directory, shared with qv: projects,\n"
         "                      recordings, proxies and the exports' temporary folders\n";
}

// QV_VERSION must be a string literal, as the compiler joins it to its neighbours.
std::string studio_version() { return "qv-studio (Quorvane Studio) " QV_VERSION "\n"; }

std::optional<int> answer_studio_args(const StudioArgs& args) {
  switch (args.action) {
    case StudioArgs::Action::run:
      return std::nullopt;
    case StudioArgs::Action::help:
      std::fputs(studio_help().c_str(), stdout);
      return 0;
    case StudioArgs::Action::version:
      std::fputs(studio_version().c_str(), stdout);
      return 0;
    case StudioArgs::Action::usage_error:
      break;
  }
  // The error holds the user's own text, so it goes in as an argument: a "%" in it is printed, not
  // read as a format.
  std::fprintf(stderr,
               "qv-studio: %s\nUsage: qv-studio [OPTION...] [FILE...]\n"
               "Try 'qv-studio --help' for more information.\n",
               args.error.c_str());
  return 2;
}

}  // namespace qv
