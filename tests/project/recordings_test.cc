/*
 * Exercises the naming, saving and lookup of recordings, partly by calling the functions directly
 * and partly by sending JSON commands to an application. Direct saves pass a chosen clock time,
 * which makes the file names predictable, while the commands also check how arguments are decoded
 * and replies are written. Tests that create files do so in a temporary directory of their own, so
 * they share no state.
 */
#include "project/recordings.h"

#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace qv {
namespace {

using testing::AppFixture;
using testing::read_file;
using testing::write_file;

TEST(RecordingExtension, NormalisedToFiveLowerCaseLettersOrDigits) {
  struct Case {
    std::string ext;
    std::string expected;
  };
  // Dropped characters don't count towards the five: "../../x" leaves "x", while "mpeg4video" is
  // cut to "mpeg4". When nothing is left, the result falls back to "webm".
  const Case cases[] = {
      {".WEBM", "webm"},        {"Opus!", "opus"}, {"mpeg4video", "mpeg4"}, {"", "webm"},
      {"\xE2\x80\xA6", "webm"}, {"../../x", "x"},  {"m\xC3\xA4p3", "mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(recording_extension(c.ext), c.expected) << c.ext;
}

TEST(SaveRecording, WritesTheBytesUnderRecordingsAndRepliesThePath) {
  AppFixture f;
  auto reply = f.call("save_recording", R"({"bytes":[26,69,223,163,0,255],"ext":".WEBM"})");
  ASSERT_TRUE(reply) << reply.error();
  // The reply is a JSON string, so cutting its first and last characters removes the quotes.
  std::string path = reply->substr(1, reply->size() - 2);
  EXPECT_EQ(std::filesystem::path(path).parent_path(), f.data() / "recordings");
  EXPECT_TRUE(path.ends_with(".webm"));
  // The explicit length of 6 matters: without it the expected string would end at the zero byte,
  // after four bytes.
  EXPECT_EQ(read_file(path), std::string("\x1a\x45\xdf\xa3\x00\xff", 6));

  auto empty = f.call("save_recording", R"({"bytes":[],"ext":"ogg"})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(read_file(empty->substr(1, empty->size() - 2)), "");
}

TEST(SaveRecording, NeverReplacesAnEarlierRecording) {
  AppFixture f;
  // One fixed time for all three saves forces their names to collide, which brings out the -1 and
  // -2 suffixes.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  const std::uint8_t first[] = {1}, second[] = {2}, third[] = {3};
  auto a = save_recording(f.app().data_dir(), first, "webm", at);
  auto b = save_recording(f.app().data_dir(), second, "webm", at);
  auto c = save_recording(f.app().data_dir(), third, "webm", at);
  ASSERT_TRUE(a && b && c);
  const auto dir = f.data() / "recordings";
  EXPECT_EQ(*a, (dir / "voiceover-1700000000123.webm").string());
  EXPECT_EQ(*b, (dir / "voiceover-1700000000123-1.webm").string());
  EXPECT_EQ(*c, (dir / "voiceover-1700000000123-2.webm").string());
  EXPECT_EQ(read_file(*a), "\x01");
  EXPECT_EQ(read_file(*b), "\x02");
}

TEST(SaveRecording, ClockBeforeTheEpochNamesTheFileZero) {
  AppFixture f;
  // Five seconds before the epoch would give -5000; the name uses 0 instead.
  const auto before = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5000));
  auto path = save_recording(f.app().data_dir(), {}, "wav", before);
  ASSERT_TRUE(path);
  EXPECT_EQ(std::filesystem::path(*path).filename(), "voiceover-0.wav");
}

TEST(SaveRecording, UnwritableDirectoryIsTheErrorText) {
  AppFixture f;
  std::filesystem::create_directories(f.data());
  // A regular file in the folder's place gives ENOTDIR even when the tests run as root, whom
  // permission bits would not stop.
  write_file(f.data() / "recordings", "a file where the folder should be");
  auto reply = f.call("save_recording", R"({"bytes":[1],"ext":"webm"})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Not a directory (os error 20)");
}

TEST(PathsExist, TrueOnlyForExistingRegularFiles) {
  testing::TempDir temp;
  write_file(temp / "file", "x");
  std::filesystem::create_symlink(temp / "file", temp / "link");
  std::filesystem::create_symlink(temp / "missing", temp / "dangling");
  struct Case {
    std::string path;
    bool exists;
  };
  // Links are followed, so the answer depends on their target. The embedded NUL case must not be
  // cut to the existing path before it.
  const Case cases[] = {
      {(temp / "file").string(), true},
      {(temp / "link").string(), true},
      {(temp / "dangling").string(), false},
      {temp.path().string(), false},
      {(temp / "missing").string(), false},
      {"", false},
      {(temp / "file").string() + std::string("\0junk", 5), false},
      {"/dev/null", false},
  };
  std::vector<std::string> paths;
  std::vector<bool> expected;
  for (const auto& c : cases) {
    paths.push_back(c.path);
    expected.push_back(c.exists);
  }
  // One call takes all the paths, so this also checks that answers keep the order of the
  // questions.
  EXPECT_EQ(paths_exist(paths), expected);
  EXPECT_TRUE(paths_exist({}).empty());
}

TEST(PathsExist, ThroughTheCommand) {
  AppFixture f;
  EXPECT_EQ(*f.call("paths_exist", R"({"paths":["/etc/hostname","/nope","/tmp"]})"),
            "[true,false,false]");
  EXPECT_EQ(*f.call("paths_exist", R"({"paths":[]})"), "[]");
  // A path with a NUL byte names no file: its answer is false, and the others still come.
  EXPECT_EQ(*f.call("paths_exist", R"({"paths":["/etc/hostname\u0000x","/etc/hostname"]})"),
            "[false,true]");
}

}  // namespace
}  // namespace qv
