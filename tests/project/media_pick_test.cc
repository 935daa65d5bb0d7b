#include "project/media_pick.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/app_fixture.h"

namespace qv {

// For gtest's messages.
void PrintTo(const SkippedFile& file, std::ostream* out) {
  *out << "{" << ::testing::PrintToString(file.path) << ", \"" << file.reason << "\"}";
}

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

// A path that is not valid UTF-8 is left out, whether the dialog gives it as a path or a
// URI: its lossy form ("caf\uFFFD.wav") would name another file, here one that exists.
TEST(PickMedia, DescribesEachLocalItemByTextInTheDialogsOrder) {
  AppFixture f;
  auto dialogs = std::make_shared<ScriptedDialogs>();
  f.app().set_dialogs(dialogs);
  const auto clip = f.temp() / "clip one.mp4";
  const auto odd = f.temp() / "caf\xE9.wav";  // Latin-1 name, not UTF-8
  write_file(clip, "12345");
  write_file(odd, "ab");
  write_file(f.temp() / "caf\xEF\xBF\xBD.wav", "another file");
  std::filesystem::create_directory(f.temp() / "bad\xE9 folder");
  write_file(f.temp() / "bad\xE9 folder" / "inside.mp4", "abc");
  dialogs->open_answer = std::vector<DialogItem>{
      {clip.string(), false},
      {odd.string(), false},
      {"smb://nas/share/remote.mp4", true},
      {"file://" + (f.temp() / "caf%E9.wav").string(), true},
      {(f.temp() / "bad\xE9 folder" / "inside.mp4").string(), false},
      {(f.temp() / "gone.mp4").string(), false},
  };
  auto reply = f.call("pick_media");
  ASSERT_TRUE(reply) << reply.error();
  const std::string dir = f.temp().path().string();
  EXPECT_EQ(*reply, "[{\"path\":\"" + dir +
                        "/clip one.mp4\",\"name\":\"clip one.mp4\",\"size\":5}," + "{\"path\":\"" +
                        dir + "/gone.mp4\",\"name\":\"gone.mp4\",\"size\":null}]");
  EXPECT_EQ(dialogs->filter_name, "Media");
  EXPECT_EQ(dialogs->filter_extensions,
            (std::vector<std::string_view>{"mp4",  "m4v",  "mov",  "webm", "mkv",  "avi",  "mts",
                                           "m2ts", "wav",  "flac", "mp3",  "m4a",  "aac",  "ogg",
                                           "opus", "aiff", "png",  "jpg",  "jpeg", "webp", "gif"}));
}

// "Open with" in a file manager, or a command line, may pass anything: the page is handed
// only what the media server will serve, by the very name given, and is told nothing it
// cannot use.
TEST(OpenedMedia, KeepsRegularMediaFilesByNamesThatAreText) {
  testing::TempDir temp;
  const std::filesystem::path dir = temp.path();
  write_file(dir / "notes.txt", "x");
  write_file(dir / "real.mov", "123");
  std::filesystem::create_directory(dir / "bad\xE9 folder");
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string reason;  // empty: kept
  };
  const auto file = [](const std::filesystem::path& p) { write_file(p, "data"); };
  const auto link_to = [](std::filesystem::path target) {
    return [target](const std::filesystem::path& p) { std::filesystem::create_symlink(target, p); };
  };
  // Where the links end, as the file system names the folder.
  const std::string d = std::filesystem::canonical(dir).string();
  const Case cases[] = {
      {"clip.mp4", file, ""},
      {"Upper.MOV", file, ""},
      {"link to a clip.mp4", link_to(dir / "real.mov"), ""},
      // The lossy form of this name is café's, "caf\uFFFD.mp4": another file, or none.
      {"caf\xE9.mp4", file, "its name is not valid UTF-8"},
      {"bad\xE9 folder/inside.mp4", file,
       "a folder on its path has a name that is not valid UTF-8"},
      {"folder.mp4", [](const auto& p) { std::filesystem::create_directory(p); }, "it is a folder"},
      {"pipe.mp4", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is a named pipe"},
      {"link to a pipe.webm", link_to(dir / "pipe.mp4"), "it is a named pipe"},
      {"link to text.mp4", link_to(dir / "notes.txt"),
       "it links to " + d + "/notes.txt, which is not a media file"},
      {"link to zero.mp4", link_to("/dev/zero"),
       "it links to /dev/zero, which is not a media file"},
      {"dangling.mp4", link_to(dir / "nothing"), "it does not exist"},
      {"gone.webm", [](const auto&) {}, "it does not exist"},
      {"notes.txt", [](const auto&) {}, "it is not a media file"},
  };
  std::vector<std::string> given, kept;
  std::vector<SkippedFile> skipped;
  for (const Case& c : cases) {
    const std::filesystem::path path = dir / c.name;
    c.make(path);
    given.push_back(path.string());
    if (c.reason.empty()) {
      kept.push_back(path.string());
    } else {
      skipped.push_back({path.string(), c.reason});
    }
  }
  const OpenedMedia opened = select_opened_media(given);
  EXPECT_EQ(opened.files, kept);
  EXPECT_EQ(opened.skipped, skipped);
}

// The command the page calls: the selection made at the start, described as the open
// dialog would, the same list on every call (a reloaded page asks again).
TEST(OpenedMedia, TheCommandRepliesWithTheFilesKeptAtTheStart) {
  testing::TempDir temp;
  const auto clip = temp / "Clip.MOV";
  write_file(clip, "123");
  write_file(temp / "caf\xEF\xBF\xBD.mp4", "other");
  write_file(temp / "caf\xE9.mp4", "latin-1");
  std::filesystem::create_directory(temp / "folder.mp4");
  Application app(AppConfig{.data_dir = DataDir(temp / "data"),
                            .resource_dir = std::nullopt,
                            .opened_files = {(temp / "caf\xE9.mp4").string(), clip.string(),
                                             (temp / "folder.mp4").string()}});
  const std::string dir = temp.path().string();
  const std::string expected =
      "[{\"path\":\"" + dir + "/Clip.MOV\",\"name\":\"Clip.MOV\",\"size\":3}]";
  for (int call = 0; call < 2; ++call) {
    auto reply = testing::invoke_and_wait(app, "opened_media");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, expected);
  }
  EXPECT_EQ(app.skipped_opened_files(),
            (std::vector<SkippedFile>{{dir + "/caf\xE9.mp4", "its name is not valid UTF-8"},
                                      {dir + "/folder.mp4", "it is a folder"}}));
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
