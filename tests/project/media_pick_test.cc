#include "project/media_pick.h"

#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace qv {
namespace {

using testing::AppFixture;
using testing::write_file;

// Answers like a user who picks the given items (or dismisses the dialog), and remembers
// what the command asked for.
class ScriptedDialogs : public Dialogs {
 public:
  std::optional<std::string> save_answer;
  std::optional<std::vector<DialogItem>> open_answer;
  std::string suggested;
  std::string filter_name;
  std::vector<std::string_view> filter_extensions;

  std::optional<std::string> save_file(std::string_view suggested_name) override {
    suggested = suggested_name;
    return save_answer;
  }
  std::optional<std::vector<DialogItem>> open_files(const FileFilter& filter) override {
    filter_name = filter.name;
    filter_extensions.assign(filter.extensions.begin(), filter.extensions.end());
    return open_answer;
  }
};

TEST(LocalPathOfUri, OnlyFileUrisOfThisMachine) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///home/a/clip.mp4", "/home/a/clip.mp4"},
      {"FILE://localhost/home/a%20b/c%23d.mov", "/home/a b/c#d.mov"},
      {"file:///m/%FF.wav", "/m/\xFF.wav"},
      {"file://server/share/x.mp4", std::nullopt},
      {"sftp://host/x.mp4", std::nullopt},
      {"file:///bad%2", std::nullopt},
      {"file:///nul%00byte", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_path_of_uri(c.uri), c.path) << c.uri;
}

TEST(PickMedia, DescribesEachLocalItemInTheDialogsOrder) {
  AppFixture f;
  auto dialogs = std::make_shared<ScriptedDialogs>();
  f.app().set_dialogs(dialogs);
  const auto clip = f.temp() / "clip one.mp4";
  const auto odd = f.temp() / "caf\xE9.wav";  // Latin-1 name, not UTF-8
  write_file(clip, "12345");
  write_file(odd, "ab");
  dialogs->open_answer = std::vector<DialogItem>{
      {clip.string(), false},
      {"smb://nas/share/remote.mp4", true},
      {"file://" + (f.temp() / "caf%E9.wav").string(), true},
      {(f.temp() / "gone.mp4").string(), false},
  };
  auto reply = f.call("pick_media");
  ASSERT_TRUE(reply) << reply.error();
  const std::string dir = f.temp().path().string();
  EXPECT_EQ(*reply, "[{\"path\":\"" + dir +
                        "/clip one.mp4\",\"name\":\"clip one.mp4\",\"size\":5}," + "{\"path\":\"" +
                        dir + "/caf\xEF\xBF\xBD.wav\",\"name\":\"media\",\"size\":2}," +
                        "{\"path\":\"" + dir + "/gone.mp4\",\"name\":\"gone.mp4\",\"size\":null}]");
  EXPECT_EQ(dialogs->filter_name, "Media");
  EXPECT_EQ(dialogs->filter_extensions,
            (std::vector<std::string_view>{"mp4",  "m4v",  "mov",  "webm", "mkv",  "avi",  "mts",
                                           "m2ts", "wav",  "flac", "mp3",  "m4a",  "aac",  "ogg",
                                           "opus", "aiff", "png",  "jpg",  "jpeg", "webp", "gif"}));
}

// "Open with" in a file manager may pass any file; the page gets the media ones only, as
// the open dialog would have offered them, and the same list on every call (a reloaded
// page asks again).
TEST(OpenedMedia, DescribesTheMediaFilesTheAppWasStartedWith) {
  testing::TempDir temp;
  const auto clip = temp / "Clip.MOV";
  write_file(clip, "123");
  write_file(temp / "notes.txt", "x");
  Application app(AppConfig{.data_dir = DataDir(temp / "data"),
                            .resource_dir = std::nullopt,
                            .opened_files = {clip.string(), (temp / "notes.txt").string(),
                                             (temp / "gone.webm").string(), temp.path().string()}});
  const std::string dir = temp.path().string();
  const std::string expected = "[{\"path\":\"" + dir +
                               "/Clip.MOV\",\"name\":\"Clip.MOV\",\"size\":3},{\"path\":\"" + dir +
                               "/gone.webm\",\"name\":\"gone.webm\",\"size\":null}]";
  for (int call = 0; call < 2; ++call) {
    auto reply = testing::invoke_and_wait(app, "opened_media");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, expected);
  }
  EXPECT_EQ(*testing::invoke_and_wait(AppFixture().app(), "opened_media"), "[]");
}

TEST(DialogCommands, DismissedOrWithoutDialogsAnswerEmpty) {
  AppFixture f;
  EXPECT_EQ(*f.call("pick_media"), "[]");
  EXPECT_EQ(*f.call("pick_export_path", R"({"defaultName":"a.mp4"})"), "null");
  auto dialogs = std::make_shared<ScriptedDialogs>();
  f.app().set_dialogs(dialogs);
  EXPECT_EQ(*f.call("pick_media"), "[]");
  EXPECT_EQ(*f.call("pick_export_path", R"({"defaultName":"a.mp4"})"), "null");
}

TEST(PickExportPath, SuggestsTheNameAndRepliesThePathAsText) {
  AppFixture f;
  auto dialogs = std::make_shared<ScriptedDialogs>();
  f.app().set_dialogs(dialogs);
  dialogs->save_answer = "/home/u/Vid\xE9os/cut.mp4";
  auto reply = f.call("pick_export_path", R"({"defaultName":"My edit.mp4"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "\"/home/u/Vid\xEF\xBF\xBDos/cut.mp4\"");
  EXPECT_EQ(dialogs->suggested, "My edit.mp4");
}

}  // namespace
}  // namespace qv
