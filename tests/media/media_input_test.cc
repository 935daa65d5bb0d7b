// The media commands given what is not a local media file, and writing onto a full disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "base/json_writer.h"
#include "support/address_listener.h"
#include "support/app_fixture.h"
#include "support/media_fixture.h"
#include "support/tiny_tmpfs.h"

namespace qv {
namespace {

using testing::media;

// Builds the JSON arguments for the command under test. split_audio returns early because it needs
// a nested stream list; the others share the writer, and make_proxy adds a key, a length and a
// height. The path goes through to_json or JsonWriter rather than being pasted in, because JSON
// does not allow a raw NUL byte inside a string.
std::string path_args(const std::string& command, const std::string& path) {
  if (command == "split_audio") {
    return R"({"key":"k","path":)" + to_json(path) +
           R"(,"streams":[{"index":0,"codec":"pcm","channels":"mono","label":"tone"}]})";
  }
  JsonWriter w;
  w.begin_object();
  w.key("path");
  w.string(path);
  if (command == "make_proxy") {
    w.key("key");
    w.string("k");
    w.key("totalSec");
    w.number(2);
    w.key("height");
    w.unsigned_integer(720);
  }
  w.end_object();
  return w.take();
}

// A missing directory counts as empty, since recursive_directory_iterator would throw on it.
// Directories are not listed, so a command may leave empty folders behind and still pass a check
// for leftover files.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  return names;
}

// An address is never fetched, a FIFO never waited on, a name with a NUL never cut short.
TEST(MediaInputs, OnlyLocalRegularFilesReachFfmpeg) {
  testing::AppFixture fixture;
  testing::AddressListener listener;
  const std::string fifo = (fixture.temp().path() / "fifo.mp4").string();
  // Nothing opens the FIFO for writing, so a plain blocking open for reading would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string url = listener.url("clip.mp4");
  // The part before the NUL is the path of the sample clip, so code that stopped at the NUL would
  // read that instead. The NUL is made by count because a string built from a "\0" literal would
  // be empty.
  const std::string cut = media().clip + std::string(1, '\0') + "/../x";
  struct Case {
    std::string command, path, error;
  };
  const Case cases[] = {
      {"probe_media", url, "couldn't read \"" + url + "\": it is not a local file"},
      {"probe_media", fifo, "couldn't read \"" + fifo + "\": it is not a regular file"},
      {"probe_media", cut,
       "invalid argument \"path\" for command \"probe_media\": a file path must not contain a "
       "NUL byte"},
      {"split_audio", url,
       "couldn't separate the audio tracks in this file: it is not a local file"},
      {"split_audio", fifo,
       "couldn't separate the audio tracks in this file: it is not a regular file"},
      {"split_audio", cut,
       "invalid argument \"path\" for command \"split_audio\": a file path must not contain a "
       "NUL byte"},
      {"make_proxy", url, "couldn't build a preview for this file: it is not a local file"},
      {"make_proxy", fifo, "couldn't build a preview for this file: it is not a regular file"},
      {"make_proxy", cut,
       "invalid argument \"path\" for command \"make_proxy\": a file path must not contain a "
       "NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.error);
    // Run asynchronously so that a command stuck on the FIFO fails the check below after 30
    // seconds.
    auto reply = testing::invoke_async(fixture.app(), c.command, path_args(c.command, c.path));
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Reply got = reply.get();
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error(), c.error);
  }
  // The error text alone would not show whether the address had been contacted.
  EXPECT_EQ(listener.connections(), 0);
  EXPECT_TRUE(files_in(fixture.data()).empty());
}

// ffmpeg says "Error writing trailer of ...: No space left on device" and exits 0. The
// cut-off file is not kept, and the reply names the cause.
TEST(MediaInputs, AFullDiskIsAFailureAndLeavesNothing) {
  testing::TinyTmpfs disk(12 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // The data directory sits on the 12 KiB disk, so the commands run out of space while writing
  // there.
  Application app(AppConfig{DataDir(disk.path() / "data"), std::nullopt});
  for (const char* command : {"split_audio", "make_proxy"}) {
    SCOPED_TRACE(command);
    const std::string& source = std::string(command) == "make_proxy" ? media().clip : media().tone;
    Reply got = testing::invoke_and_wait(app, command, path_args(command, source));
    ASSERT_FALSE(got) << *got;
    EXPECT_NE(got.error().find("No space left on device"), std::string::npos) << got.error();
    EXPECT_TRUE(files_in(disk.path()).empty());
  }
  // Uses the same key and height as path_args, so a proxy recorded despite the failed write would
  // be found here.
  Reply lookup = testing::invoke_and_wait(app, "proxy_lookup", R"({"key":"k","height":720})");
  ASSERT_TRUE(lookup) << lookup.error();
  EXPECT_EQ(*lookup, "null");
}

}  // namespace
}  // namespace qv
