#include <gtest/gtest.h>

#include <cstdlib>

#include "sidecar/runner.h"
#include "test_support.h"

namespace qv {
namespace {

class QvCommandLine : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_DATA_HOME", temp_.path().c_str(), 1); }

  RunOutput qv(std::vector<std::string> args) {
    auto out = runner_.run(testing::bin_dir() / "qv", args);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : RunOutput{};
  }

  std::filesystem::path data() const { return temp_.path() / "com.quorvane.studio"; }

  testing::TempDir temp_;
  ProcessRunner runner_{testing::bin_dir()};
};

TEST_F(QvCommandLine, CallPrintsTheReplyAsJson) {
  auto out = qv({"call", "paths_exist", R"({"paths":["/etc/hostname","/nope","/tmp"]})"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_bytes, "[true,false,false]\n");
  EXPECT_EQ(out.stderr_bytes, "");
}

TEST_F(QvCommandLine, SavesAndReloadsInTheApplicationDataDirectory) {
  EXPECT_EQ(qv({"call", "project_save", R"({"json":"{\"clips\":[]}"})"}).stdout_bytes, "null\n");
  EXPECT_EQ(testing::read_file(data() / "editor-project.json"), R"({"clips":[]})");
  EXPECT_EQ(qv({"call", "project_load"}).stdout_bytes, "\"{\\\"clips\\\":[]}\"\n");

  EXPECT_EQ(qv({"call", "library_write", R"({"key":"My Project #1","json":"x"})"}).exit_code, 0);
  EXPECT_EQ(testing::read_file(data() / "projects" / "myproject1.json"), "x");
}

TEST_F(QvCommandLine, RejectionsGoToStandardErrorWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  };
  const Case cases[] = {
      {{"call", "nope"}, "command \"nope\" not found\n"},
      {{"call", "library_read", "{}"}, "missing argument \"key\" for command \"library_read\"\n"},
      {{"call", "enhance_local", R"({"inputPath":"","opts":{}})"},
       "On-device audio cleanup is disabled in this build"},
  };
  for (const auto& c : cases) {
    auto out = qv(c.args);
    EXPECT_EQ(out.exit_code, 1) << c.args[1];
    EXPECT_EQ(out.stdout_bytes, "");
    EXPECT_EQ(out.stderr_bytes.rfind(c.stderr_text, 0), 0u) << out.stderr_bytes;
  }
}

TEST_F(QvCommandLine, CommandsListsTheTableAndBadUsageIsStatusTwo) {
  auto listed = qv({"commands"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.stdout_bytes.find("paths_exist        sync\n"), std::string::npos);
  EXPECT_NE(listed.stdout_bytes.find("enhance_local      async\n"), std::string::npos);
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"frobnicate"},
                    std::vector<std::string>{"call"}}) {
    EXPECT_EQ(qv(args).exit_code, 2);
  }
}

}  // namespace
}  // namespace qv
