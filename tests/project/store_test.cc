#include "project/store.h"

#include <gtest/gtest.h>

#include "app_fixture.h"

namespace qv {
namespace {

using testing::AppFixture;
using testing::read_file;
using testing::write_file;

TEST(LibraryFileName, KeepsLettersDigitsAndDashesLowerCased) {
  struct Case {
    std::string key;
    std::string name;
  };
  const Case cases[] = {
      {"My Project #1", "myproject1.json"},
      {"MyProject", "myproject.json"},
      {"my project", "myproject.json"},
      {"My-Project", "my-project.json"},
      {"\xC3\x9Cn\xC3\xAF" "code-2", "ncode-2.json"},
      {"", "untitled.json"},
      {"!!!", "untitled.json"},
      {"../../etc/passwd", "etcpasswd.json"},
      {"under_score.dot", "underscoredot.json"},
      {std::string(100, 'A'), std::string(80, 'a') + ".json"},
      {[] {
         std::string key;
         for (int i = 0; i < 70; ++i) key += (i % 7 == 0 ? "b " : "b");
         return key;
       }(),
       std::string(70, 'b') + ".json"},
      {std::string("nul\0byte", 8), "nulbyte.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(library_file_name(c.key), c.name) << c.key;
}

TEST(ProjectStore, FreshInstallationLoadsNothingAndCreatesTheDataDirectory) {
  AppFixture f;
  auto reply = f.call("project_load");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "null");
  EXPECT_TRUE(std::filesystem::is_directory(f.data()));
}

TEST(ProjectStore, SavedTextsComeBackByteForByte) {
  AppFixture f;
  for (std::string text : {std::string(""), std::string("{\"tracks\":[1,2]}"),
                           std::string("not json at all \xE2\x80\x94 \n"), std::string(300000, 'x')}) {
    ASSERT_TRUE(project_save(f.app().data_dir(), text));
    EXPECT_EQ(read_file(f.data() / "editor-project.json"), text);
    auto loaded = project_load(f.app().data_dir());
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, text);
  }
  EXPECT_FALSE(std::filesystem::exists(f.data() / "editor-project.json.tmp"));
}

TEST(LibraryStore, WriteReadDeleteThroughTheCommands) {
  AppFixture f;
  EXPECT_EQ(*f.call("library_read", R"({"key":"My Project #1"})"), "null");
  EXPECT_EQ(*f.call("library_write", R"({"key":"My Project #1","json":"{\"v\":1}"})"), "null");
  EXPECT_EQ(read_file(f.data() / "projects" / "myproject1.json"), "{\"v\":1}");
  // Keys that normalise alike share the entry.
  EXPECT_EQ(*f.call("library_read", R"({"key":"myproject1"})"), R"("{\"v\":1}")");
  EXPECT_EQ(*f.call("library_delete", R"({"key":"MYPROJECT1"})"), "null");
  EXPECT_EQ(*f.call("library_read", R"({"key":"My Project #1"})"), "null");
  EXPECT_EQ(*f.call("library_delete", R"({"key":"never written"})"), "null");
}

TEST(LibraryStore, KeysNeverLeaveTheProjectsDirectory) {
  AppFixture f;
  ASSERT_TRUE(library_write(f.app().data_dir(), "../../etc/passwd", "x"));
  EXPECT_EQ(read_file(f.data() / "projects" / "etcpasswd.json"), "x");
  EXPECT_EQ(testing::entry_count(f.temp().path()), 1u);
}

TEST(LibraryStore, LeftoverTemporaryFileIsIgnoredThenReplaced) {
  AppFixture f;
  std::filesystem::create_directories(f.data() / "projects");
  write_file(f.data() / "projects" / "x.json.tmp", "half a docu");
  EXPECT_EQ(*f.call("library_read", R"({"key":"x"})"), "null");
  ASSERT_TRUE(library_write(f.app().data_dir(), "x", "whole"));
  EXPECT_EQ(**library_read(f.app().data_dir(), "x"), "whole");
  EXPECT_FALSE(std::filesystem::exists(f.data() / "projects" / "x.json.tmp"));
}

TEST(LibraryStore, FailuresReplyTheSystemErrorText) {
  AppFixture f;
  const auto projects = f.data() / "projects";
  std::filesystem::create_directories(projects);

  write_file(projects / "bad.json", "ok \xFF\xFE");
  auto bad = library_read(f.app().data_dir(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");

  std::filesystem::create_directories(projects / "dir.json");
  auto dir = library_read(f.app().data_dir(), "dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Is a directory (os error 21)");
  auto removed = library_delete(f.app().data_dir(), "dir");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Is a directory (os error 21)");

  // A write that cannot create its temporary file leaves the document as it was.
  write_file(projects / "keep.json", "old");
  std::filesystem::create_directories(projects / "keep.json.tmp");
  auto write = library_write(f.app().data_dir(), "keep", "new");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(projects / "keep.json"), "old");
}

TEST(ProjectStore, UnresolvableDataDirectoryIsTheErrorText) {
  DataDir nowhere(fail("could not resolve the application data directory: HOME is not set"));
  auto loaded = project_load(nowhere);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "could not resolve the application data directory: HOME is not set");

  testing::TempDir temp;
  write_file(temp / "file", "");
  DataDir blocked(temp / "file" / "data");
  auto saved = project_save(blocked, "x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace qv
