// Whole exports through export_render with the real ffmpeg sidecar.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "export/graph_text.h"
#include "support/app_fixture.h"
#include "support/media_fixture.h"

namespace qv {
namespace {

using testing::media;

// Sends JSON requests to the "export_render" command of a real Application, then judges the reply,
// the written file as probed, and what is left in the temp folders. Each test gets its own app,
// whose data directory and TMPDIR both lie inside that test's temporary directory. The string
// helpers build the request, and start() returns a future the test blocks on, while a listener
// counts progress events on the side. The cases range from a full mix to an ffmpeg failure and a
// cancel.
class RealExport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp_.path() / "tmp");
    // Set before the app exists, so whatever it puts in the system temp directory lands where
    // temp_dirs_left() counts it.
    setenv("TMPDIR", (temp_.path() / "tmp").c_str(), 1);
    app_ = std::make_unique<Application>(AppConfig{DataDir(temp_ / "data"), std::nullopt});
    app_->events().add_listener([this](std::string_view event, const std::string&) {
      if (event == "export://progress") ++progress_events_;
    });
  }
  // The variable belongs to the whole process: left set, it would point later tests at a deleted
  // directory.
  void TearDown() override { unsetenv("TMPDIR"); }

  std::string out(const char* name) const { return (temp_.path() / name).string(); }

  // `video` is one or more clip() objects joined by commas. `rest` is pasted after the closing
  // bracket of the array, so it must start with its own comma. Nothing is escaped.
  std::string manifest(const std::string& output, const std::string& video, double duration,
                       const std::string& rest = "") {
    return R"({"manifest":{"version":1,"output":{"path":")" + output +
           R"(","width":320,"height":180,"fps":30},"durationSec":)" + shortest(duration) +
           R"(,"video":[)" + video + "]" + rest + "}}";
  }
  static std::string clip(const std::string& path, double dur, double at,
                          const std::string& extra = "") {
    return R"({"sourcePath":")" + path + R"(","srcInSec":0,"durSec":)" + shortest(dur) +
           ",\"atSec\":" + shortest(at) + extra + "}";
  }

  std::future<Reply> start(std::string args) {
    return testing::invoke_async(*app_, "export_render", std::move(args));
  }

  // Export folders left behind: the app puts them in the data directory's "tmp".
  std::size_t temp_dirs_left() const {
    // This folder may not exist, which counts as zero entries.
    const auto data_tmp = temp_.path() / "data" / "tmp";
    return testing::entry_count(temp_.path() / "tmp") +
           (std::filesystem::exists(data_tmp) ? testing::entry_count(data_tmp) : 0);
  }

  // Declared before app_, so it is destroyed after it and the app never outlives its directory.
  testing::TempDir temp_;
  std::unique_ptr<Application> app_;
  std::atomic<int> progress_events_{0};
};

TEST_F(RealExport, GeneralPathWithMusicCaptionsAndText) {
  const std::string output = out("general.mp4");
  const std::string rest =
      R"(,"audio":[{"sourcePath":")" + media().tone +
      R"(","srcInSec":0,"durSec":3,"atSec":0,"gain":0.7,"duck":0.4},)"
      R"({"sourcePath":")" +
      media().clip +
      R"(","srcInSec":0,"durSec":1,"atSec":1,"gain":1}],)"
      R"("overlays":[{"text":"Title","atSec":0,"durSec":2,"yFrac":0.3,"color":"#ffffff","sizePct":10,"entrance":"pop"}],)"
      R"("captionAss":"[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, Text\nDialogue: 0,0:00:00.00,0:00:02.00,Default,Hi\n")";
  // The clips' 2 s and 1.5 s less the 0.5 s dissolve make the 3 s given as the duration.
  Reply reply = start(manifest(output,
                               clip(media().clip, 2, 0,
                                    R"(,"xfadeToNext":{"type":"dissolve","durationSec":0.5})") +
                                   "," + clip(media().mute, 1.5, 2),
                               3, rest))
                    .get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"outputPath":")" + output + R"(","canceled":false})");
  auto info = testing::probe(output);
  ASSERT_TRUE(info && info->video() && info->audio());
  EXPECT_NEAR(info->audio()->duration, 3, 0.15);
  EXPECT_GT(progress_events_, 0);
  EXPECT_EQ(temp_dirs_left(), 0u);
}

TEST_F(RealExport, FastPathAndDroppedSilentSource) {
  struct Case {
    std::string video, rest;
    bool audio;
  };
  const Case cases[] = {
      {clip(media().clip, 2, 0), "", true},  // the clip's own sound is kept
      {clip(media().clip, 1, 0) + "," + clip(media().clip, 1, 1),
       R"(,"audio":[{"sourcePath":")" + media().mute +
           R"(","srcInSec":0,"durSec":2,"atSec":0,"gain":1}])",
       false},  // the only source has no audio stream: no audio track at all
  };
  for (const auto& c : cases) {
    // Both cases write the same path, so the second export has to replace the first one's file, or
    // its audio track would still be found.
    const std::string output = out("case.mp4");
    Reply reply = start(manifest(output, c.video, 2, c.rest)).get();
    ASSERT_TRUE(reply) << reply.error();
    auto info = testing::probe(output);
    ASSERT_TRUE(info && info->video());
    EXPECT_EQ(info->audio() != nullptr, c.audio) << c.rest;
  }
}

TEST_F(RealExport, FfmpegsOwnErrorReachesTheCaller) {
  Reply reply = start(manifest(out("no/such/dir/out.mp4"), clip(media().clip, 2, 0), 2)).get();
  ASSERT_FALSE(reply);
  // rfind from position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(reply.error().rfind("export failed: ", 0), 0u);
  EXPECT_NE(reply.error().find("No such file or directory"), std::string::npos) << reply.error();
}

TEST_F(RealExport, CancelInTheMiddle) {
  const std::string output = out("long.mp4");
  // 1080p from a 20 s source takes a good while here; the first progress event says it runs.
  app_->events().add_listener([this](std::string_view event, const std::string&) {
    if (event == "export://progress") {
      // Runs again on each later progress event, so repeated cancels must do no harm.
      app_->invoke("cancel_export", "{}", [](Reply) {});
    }
  });
  std::string args = manifest(output, clip(media().long_clip, 20, 0, R"(,"colorLook":"film")"), 20,
                              R"(,"captionAss":"[Script Info]\n")");
  const std::string small = R"("width":320,"height":180)";
  // Relies on the exact text manifest() writes: if it is not found, replace() throws.
  args.replace(args.find(small), small.size(), R"("width":1920,"height":1080)");
  Reply reply = start(args).get();
  ASSERT_TRUE(reply) << reply.error();
  // A cancel is a successful reply with an empty path, not an error.
  EXPECT_EQ(*reply, R"({"outputPath":"","canceled":true})");
  EXPECT_FALSE(std::filesystem::exists(output));
  EXPECT_EQ(temp_dirs_left(), 0u);
  EXPECT_FALSE(testing::process_running_with(output));
}

}  // namespace
}  // namespace qv
