// What `qv` shows of the author's texts and file names on standard error: never a control
// character a terminal would obey, and on a pipe nothing but JSON lines, whatever a library
// underneath prints.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/json_writer.h"
#include "cli/launch.h"
#include "support/manifest_builder.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace qv {
namespace {

using testing::ManifestBuilder;
using testing::StandardError;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

bool is_json_object_line(const std::string& line) {
  // Enough to tell JSON lines from fontconfig's: the writer's objects, one a line.
  return line.starts_with("{\"") && line.ends_with("}");
}

class QvTexts : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_DATA_HOME", temp_.path().c_str(), 1); }

  RunOutput qv(const std::vector<std::string>& args, StandardError where) {
    auto out = testing::launch(testing::bin_dir() / "qv", args, {.standard_error = where});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : RunOutput{};
  }

  testing::TempDir temp_;
};

// An OSC title, a cleared screen, a colour, a bell and a C1 CSI in a manifest's texts and
// file names reach a terminal as escapes, in warnings and in errors alike.
TEST_F(QvTexts, ControlCharactersFromAManifestReachATerminalEscaped) {
  const std::string title = "\x1B]0;owned\x07";
  const std::string clear = "\x1B[2J\x1B[31m";
  const std::string csi =
      "\xC2\x9B"
      "31m";
  const std::filesystem::path folder = temp_ / title;
  const std::string manifest =
      ManifestBuilder()
          .output((folder / "out.mp4").string())
          .size(320, 180, 30)
          .clip(testing::media().clip, 0, 1, 0, R"(,"label":)" + to_json(title))
          .text("Hi", 0, 1,
                R"(,"yFrac":0.5,"sizePct":10,"color":)" + to_json(clear) + R"(,"fontId":)" +
                    to_json(csi))
          .json();
  testing::write_file(temp_ / "edit.json", manifest);
  const std::string escaped_folder = (temp_.path() / "\\x1b]0;owned\\x07").string();

  // qv export warns, then names the folder it cannot write to; qv call is refused for the
  // source that is not there, named by its label.
  const std::string gone = (temp_ / (title + "gone.mp4")).string();
  const std::string call_args = R"({"manifest":)" +
                                ManifestBuilder()
                                    .output((folder / "out.mp4").string())
                                    .clip(gone, 0, 1, 0, R"(,"label":)" + to_json(clear))
                                    .json() +
                                "}";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{"export", "--dry-run", (temp_ / "edit.json").string()},
       {"warning: overlays[0].fontId: unknown font \"\\u009b31m\"",
        "warning: overlays[0].color: \"\\x1b[2J\\x1b[31m\" is not a colour",
        "output.path: the output folder \"" + escaped_folder + "\" does not exist"}},
      {{"call", "export_render", call_args},
       {"source file for \"\\x1b[2J\\x1b[31m\" is missing: " + temp_.path().string() +
        "/\\x1b]0;owned\\x07gone.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto out = qv(c.args, StandardError::terminal);
    EXPECT_EQ(out.exit_code, 1);
    const std::string& err = out.stderr_bytes;
    EXPECT_EQ(err.find('\x1B'), std::string::npos) << err;
    EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
    EXPECT_EQ(err.find("\xC2\x9B"), std::string::npos) << err;
    for (const std::string& shown : c.shown) {
      EXPECT_NE(err.find(shown), std::string::npos) << shown << "\nin:\n" << err;
    }
  }
}

// The file an export made is named on standard output; on a terminal, escaped too.
TEST_F(QvTexts, TheFileMadeIsNamedEscapedOnATerminal) {
  const std::filesystem::path folder = temp_ / "\x1B]0;owned\x07";
  std::filesystem::create_directories(folder);
  testing::write_file(temp_ / "edit.json", ManifestBuilder()
                                               .output((folder / "out.mp4").string())
                                               .size(320, 180, 30)
                                               .clip(testing::media().clip, 0, 1, 0)
                                               .json());
  auto out =
      testing::launch(testing::bin_dir() / "qv", {"export", "-q", (temp_ / "edit.json").string()},
                      {.standard_output = testing::StandardOutput::terminal});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
  EXPECT_EQ(out->stdout_bytes, (temp_.path() / "\\x1b]0;owned\\x07" / "out.mp4").string() + "\n");
}

// fontconfig prints what is wrong with its configuration on standard error itself; qv keeps
// it there as one of the author's warnings, so a pipe still gets JSON lines only.
TEST_F(QvTexts, ABrokenFontconfigFileIsAWarningNotAStrayLine) {
  const auto conf = temp_ / "fonts.conf";
  testing::write_file(conf,
                      "<?xml version=\"1.0\"?>\n<fontconfig>\n<dir>/usr/share/fonts</dir>\n"
                      "<bogus attr=>\n</fontconfig>\n");
  // Japanese, which the brand font lacks: the installed fonts are looked through.
  testing::write_file(
      temp_ / "edit.json",
      ManifestBuilder()
          .output((temp_ / "out.mp4").string())
          .size(320, 180, 30)
          .clip(testing::media().clip, 0, 1, 0)
          .text("日本語", 0, 1, R"(,"yFrac":0.5,"sizePct":10,"color":"#ffffff","fontId":"anton")")
          .json());
  setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  const std::string said =
      "looking for an installed font that has the text, fontconfig said: "
      "Fontconfig error: ";
  for (const auto where : {StandardError::pipe, StandardError::terminal}) {
    SCOPED_TRACE(where == StandardError::terminal ? "on a terminal" : "on a pipe");
    auto out = qv({"export", "--dry-run", (temp_ / "edit.json").string()}, where);
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    const std::vector<std::string> lines = lines_of(out.stderr_bytes);
    ASSERT_EQ(lines.size(), 1u) << out.stderr_bytes;
    if (where == StandardError::pipe) {
      EXPECT_TRUE(is_json_object_line(lines[0])) << lines[0];
      EXPECT_TRUE(
          lines[0].starts_with(R"({"warning":{"path":"overlays[0].text","message":")" + said))
          << lines[0];
    } else {
      EXPECT_TRUE(lines[0].starts_with("warning: overlays[0].text: " + said)) << lines[0];
    }
    EXPECT_NE(lines[0].find("line 4: not well-formed"), std::string::npos) << lines[0];
  }
  unsetenv("FONTCONFIG_FILE");
}

}  // namespace
}  // namespace qv
