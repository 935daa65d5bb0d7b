/*
 * Checks what a qv-studio command line turns into: an action with its files, or an error text. The
 * first tests call the parsing, path and message functions directly over tables of inputs and
 * expected results. The later ones run the built executable and compare its exit code and output
 * streams. Those runs go through a guard object that changes this process's environment while it
 * lives, so it has to exist before a run and outlast it.
 */
#include "window/studio_args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "ffmpeg/runner.h"
#include "support/test_support.h"

namespace qv {
namespace {

TEST(StudioArgs, ReadsOptionsAndCollectsFiles) {
  using Action = StudioArgs::Action;
  struct Case {
    std::vector<const char*> args;  // after the program name
    Action action;
    std::vector<std::string> files;
    std::string error;
  };
  // An action other than run comes with no files, even when a file was named first, as in "a.mp4
  // --help". The first "--" ends the options and is dropped; whatever follows is a file, so "a --
  // -- b" yields "a", "--" and "b".
  const Case cases[] = {
      {{}, Action::run, {}, ""},
      {{"a.json", "b c.mp4"}, Action::run, {"a.json", "b c.mp4"}, ""},
      {{"-"}, Action::run, {"-"}, ""},
      {{"--help"}, Action::help, {}, ""},
      {{"-h"}, Action::help, {}, ""},
      {{"a.mp4", "--help"}, Action::help, {}, ""},
      {{"--version"}, Action::version, {}, ""},
      {{"--", "--help", "-x"}, Action::run, {"--help", "-x"}, ""},
      {{"a", "--", "--", "b"}, Action::run, {"a", "--", "b"}, ""},
      {{"--frobnicate"}, Action::usage_error, {}, "unknown option: --frobnicate"},
      {{"a.mp4", "-x"}, Action::usage_error, {}, "unknown option: -x"},
      // GTK's own options are not taken: GTK starts with none of ours.
      {{"--display=:1"}, Action::usage_error, {}, "unknown option: --display=:1"},
      {{"--help=x"}, Action::usage_error, {}, "unknown option: --help=x"},
  };
  for (const auto& c : cases) {
    // The parser takes the whole argv, so the program name has to fill the first place or the
    // first real argument would be taken for it.
    std::vector<const char*> argv{"qv-studio"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* arg : c.args) shown += std::string(" ") + arg;
    SCOPED_TRACE("qv-studio" + shown);
    const StudioArgs parsed = parse_studio_args(argv);
    EXPECT_EQ(parsed.action, c.action);
    EXPECT_EQ(parsed.files, c.files);
    EXPECT_EQ(parsed.error, c.error);
  }
}

TEST(StudioArgs, FilesAreTakenFromTheWorkingDirectoryAsTheyAreWritten) {
  // The join is purely textual: "link/.." stays, because when link is a symbolic link, its parent
  // may not be the working directory. An absolute path passes unchanged.
  const std::filesystem::path cwd = "/home/u/videos";
  EXPECT_EQ(absolute_files({"clip.mp4", "link/../b c.mov", "/abs/a.mp4", "-"}, cwd),
            (std::vector<std::string>{"/home/u/videos/clip.mp4", "/home/u/videos/link/../b c.mov",
                                      "/abs/a.mp4", "/home/u/videos/-"}));
}

TEST(StudioArgs, ASkippedFileIsOneLineThatNamesIt) {
  struct Case {
    SkippedFile file;
    std::string line;
  };
  // Valid UTF-8 is printed as it is, while invalid bytes and control characters become a
  // backslash, x and two upper-case hex digits: byte E9 gives the four characters \xE9. Escaping
  // the newline keeps the message on one line, and the reason is escaped like the path.
  const Case cases[] = {
      {{"/home/u/notes.txt", "it is not a media file"},
       "qv-studio: skipped /home/u/notes.txt: it is not a media file\n"},
      {{"/home/u/Caf\xC3\xA9 \xE2\x80\x94 1.mp4", "it is a folder"},
       "qv-studio: skipped /home/u/Caf\xC3\xA9 \xE2\x80\x94 1.mp4: it is a folder\n"},
      {{"/m/caf\xE9.mp4", "its name is not valid UTF-8"},
       "qv-studio: skipped /m/caf\\xE9.mp4: its name is not valid UTF-8\n"},
      {{"/m/two\nlines\t.mp4", "it is a named pipe"},
       "qv-studio: skipped /m/two\\x0Alines\\x09.mp4: it is a named pipe\n"},
      {{"/m/a.mp4", "it links to /m/\xFF\xFE.txt, which is not a media file"},
       "qv-studio: skipped /m/a.mp4: it links to /m/\\xFF\\xFE.txt, which is not a media file\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(skipped_file_line(c.file), c.line) << c.file.path;
}

// The real executable with no display at all (GTK, which would look for a Wayland socket
// even without WAYLAND_DISPLAY, is kept to X11), and a data directory of the test's own.
class WithoutADisplay {
 public:
  WithoutADisplay() {
    for (const char* name : kVariables) {
      // The value is copied into a string before unsetenv, which may invalidate the pointer. A
      // variable that was not set is not recorded.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
    setenv("GDK_BACKEND", "x11", 1);
    setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
  }
  ~WithoutADisplay() {
    // Clearing comes first so that a variable absent at the start ends up absent again, not left
    // with the constructor's value.
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  // A copy would restore the environment a second time, possibly while the other object still
  // needs it changed.
  WithoutADisplay(const WithoutADisplay&) = delete;
  WithoutADisplay& operator=(const WithoutADisplay&) = delete;

  const std::filesystem::path& data() const { return data_.path(); }
  Result<RunOutput> run(const std::vector<std::string>& args) {
    return runner_.run(testing::bin_dir() / "qv-studio", args);
  }

 private:
  // A variable changed by the constructor must be listed here, or it is neither saved nor
  // restored.
  static constexpr const char* kVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND",
                                               "XDG_DATA_HOME"};
  testing::TempDir data_;
  std::vector<std::pair<std::string, std::string>> saved_;
  ProcessRunner runner_{testing::bin_dir()};
};

// The real executable answers these before GTK or the application starts: with no display
// at all, and without the application's start clearing the data directory of the leftovers
// of dead processes.
TEST(StudioArgs, TheAppAnswersHelpVersionAndUsageErrorsWithoutADisplay) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string stdout_bytes;
    // Only a prefix is compared, and an empty one matches any output, so silence on success needs
    // its own check below.
    std::string stderr_start;
  };
  const Case cases[] = {
      {{"--help"}, 0, studio_help(), ""},
      {{"-h", "x.mp4"}, 0, studio_help(), ""},
      {{"--version"}, 0, "qv-studio (Quorvane Studio) " QV_VERSION "\n", ""},
      {{"--frobnicate"}, 2, "", "qv-studio: unknown option: --frobnicate\nUsage: qv-studio "},
  };
  WithoutADisplay app;
  // An export folder of a process that is gone (no process has that id).
  const auto leftover = app.data() / "com.quorvane.studio" / "tmp" / "qv-export-999999999-1-1";
  std::filesystem::create_directories(leftover);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto out = app.run(c.args);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, c.exit_code) << out->stderr_bytes;
    EXPECT_EQ(out->stdout_bytes, c.stdout_bytes);
    EXPECT_TRUE(out->stderr_bytes.starts_with(c.stderr_start)) << out->stderr_bytes;
    EXPECT_EQ(c.exit_code == 0 ? out->stderr_bytes : out->stdout_bytes, "");
  }
  EXPECT_TRUE(std::filesystem::exists(leftover));
}

// The files the page is not handed are named at the start, before any window: here the
// window then cannot open for want of a display.
TEST(StudioArgs, TheAppNamesTheFilesItLeavesOutOnStandardError) {
  testing::TempDir dir;
  testing::write_file(dir / "clip.mp4", "x");
  testing::write_file(dir / "caf\xE9.mp4", "x");
  // The media extension on a folder shows that the name alone does not get an entry accepted.
  std::filesystem::create_directory(dir / "folder.mp4");
  WithoutADisplay app;
  auto out = app.run(
      {(dir / "caf\xE9.mp4").string(), (dir / "clip.mp4").string(), (dir / "folder.mp4").string()});
  ASSERT_TRUE(out) << out.error();
  const std::string d = dir.path().string();
  // One search for both lines requires them to be adjacent and in this order, with nothing between
  // them for the clip.
  EXPECT_NE(out->stderr_bytes.find("qv-studio: skipped " + d +
                                   "/caf\\xE9.mp4: its name is not valid UTF-8\n"
                                   "qv-studio: skipped " +
                                   d + "/folder.mp4: it is a folder\n"),
            std::string::npos)
      << out->stderr_bytes;
  EXPECT_EQ(out->stderr_bytes.find("clip.mp4"), std::string::npos) << out->stderr_bytes;
}

}  // namespace
}  // namespace qv
