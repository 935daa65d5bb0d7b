#include "window/studio_args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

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
  const std::filesystem::path cwd = "/home/u/videos";
  EXPECT_EQ(absolute_files({"clip.mp4", "link/../b c.mov", "/abs/a.mp4", "-"}, cwd),
            (std::vector<std::string>{"/home/u/videos/clip.mp4", "/home/u/videos/link/../b c.mov",
                                      "/abs/a.mp4", "/home/u/videos/-"}));
}

// The real executable answers these before GTK or the application starts: with no display
// at all, and without the application's start clearing the data directory of the leftovers
// of dead processes.
TEST(StudioArgs, TheAppAnswersHelpVersionAndUsageErrorsWithoutADisplay) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string stdout_bytes;
    std::string stderr_start;
  };
  const Case cases[] = {
      {{"--help"}, 0, studio_help(), ""},
      {{"-h", "x.mp4"}, 0, studio_help(), ""},
      {{"--version"}, 0, "qv-studio (Quorvane Studio) " QV_VERSION "\n", ""},
      {{"--frobnicate"}, 2, "", "qv-studio: unknown option: --frobnicate\nUsage: qv-studio "},
  };
  testing::TempDir data;
  const std::optional<std::string> display =
      std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt;
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  // An export folder of a process that is gone (no process has that id).
  const auto leftover = data.path() / "com.quorvane.studio" / "tmp" / "qv-export-999999999-1-1";
  std::filesystem::create_directories(leftover);
  ProcessRunner runner(testing::bin_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto out = runner.run(testing::bin_dir() / "qv-studio", c.args);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, c.exit_code) << out->stderr_bytes;
    EXPECT_EQ(out->stdout_bytes, c.stdout_bytes);
    EXPECT_TRUE(out->stderr_bytes.starts_with(c.stderr_start)) << out->stderr_bytes;
    EXPECT_EQ(c.exit_code == 0 ? out->stderr_bytes : out->stdout_bytes, "");
  }
  EXPECT_TRUE(std::filesystem::exists(leftover));
  unsetenv("XDG_DATA_HOME");
  if (display) setenv("DISPLAY", display->c_str(), 1);
}

}  // namespace
}  // namespace qv
