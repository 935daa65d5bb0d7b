// Exports under the faults users meet: a full disk, two exports to one file, a cancel while
// the export is still being planned, paths that are not local media files, and files ffmpeg
// cannot use as the edit uses them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "export/graph_text.h"
#include "support/address_listener.h"
#include "support/app_fixture.h"
#include "support/media_fixture.h"
#include "support/tiny_tmpfs.h"

namespace qv {
namespace {

using testing::media;

std::string manifest(const std::string& output, const std::string& video, double duration,
                     const std::string& rest = "", const std::string& size = "320x180") {
  const auto x = size.find('x');
  return R"({"manifest":{"version":1,"output":{"path":)" + to_json(output) + R"(,"width":)" +
         size.substr(0, x) + R"(,"height":)" + size.substr(x + 1) + R"(,"fps":30},"durationSec":)" +
         shortest(duration) + R"(,"video":[)" + video + "]" + rest + "}}";
}

std::string clip(const std::string& path, double dur, double at = 0) {
  return R"({"sourcePath":)" + to_json(path) + R"(,"srcInSec":0,"durSec":)" + shortest(dur) +
         R"(,"atSec":)" + shortest(at) + "}";
}

// What `dir` holds, but the app's data folder.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename() != "data") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every frame of `path` decodes, and there are `frames` of them.
void expect_decodes(const std::string& path, int frames) {
  auto error =
      testing::run_ffmpeg({"-v", "error", "-xerror", "-i", path, "-map", "0:v", "-f", "framemd5",
                           (std::filesystem::path(path).parent_path() / "frames.txt").string()});
  ASSERT_FALSE(error) << *error;
  const std::string listing =
      testing::read_file(std::filesystem::path(path).parent_path() / "frames.txt");
  int counted = 0;
  for (std::size_t at = 0; (at = listing.find("\n0,", at)) != std::string::npos; ++at) ++counted;
  EXPECT_EQ(counted, frames) << path;
}

class ExportFaults : public testing::AppFixture, public ::testing::Test {
 protected:
  std::future<Reply> start(std::string args) {
    return testing::invoke_async(app(), "export_render", std::move(args));
  }
};

// ffmpeg says "Error writing trailer of ...: No space left on device" and exits 0: that is
// a failed export, and nothing is left on the full disk.
TEST_F(ExportFaults, AFullDiskFailsTheExportAndLeavesNothing) {
  // Room for the frames (some 30 KB) but not for the index written at the end.
  testing::TinyTmpfs disk(16 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string output = (disk.path() / "out.mp4").string();
  Reply reply = start(manifest(output, clip(media().clip, 2), 2)).get();
  ASSERT_FALSE(reply) << *reply;
  EXPECT_NE(reply.error().find("No space left on device"), std::string::npos) << reply.error();
  EXPECT_EQ(reply.error().find(".part-"), std::string::npos) << reply.error();
  EXPECT_TRUE(entries(disk.path()).empty());
}

// Two exports (two processes' worth: two apps) to one path each render their own file: the
// one left is whole, one export's or the other's.
TEST_F(ExportFaults, TwoExportsToOnePathLeaveOneWholeFile) {
  const std::string output = (temp().path() / "both.mp4").string();
  testing::AppFixture other;
  auto first = start(manifest(output, clip(media().long_clip, 6), 6, "", "640x360"));
  auto second = testing::invoke_async(other.app(), "export_render",
                                      manifest(output, clip(media().long_clip, 5, 0), 5));
  Reply a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  auto info = testing::probe(output);
  ASSERT_TRUE(info && info->video());
  const bool first_won = info->video()->width == 640;
  expect_decodes(output, first_won ? 180 : 150);
  EXPECT_EQ(entries(temp().path()), (std::vector<std::string>{"both.mp4", "frames.txt"}));
}

// A canceled export leaves the file that was at its path as it was.
TEST_F(ExportFaults, ACanceledExportLeavesTheDestinationAlone) {
  const std::string output = (temp().path() / "kept.mp4").string();
  testing::write_file(output, "the user's earlier export");
  app().events().add_listener([this](std::string_view event, const std::string&) {
    if (event == "export://progress") app().invoke("cancel_export", "{}", [](Reply) {});
  });
  Reply reply = start(manifest(output, clip(media().long_clip, 20), 20, "", "1920x1080")).get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"outputPath":"","canceled":true})");
  EXPECT_EQ(testing::read_file(output), "the user's earlier export");
  EXPECT_EQ(entries(temp().path()), (std::vector<std::string>{"kept.mp4"}));
  EXPECT_FALSE(testing::process_running_with(temp().path().string()));
}

// Probing many audio sources takes a while; a cancel then stops the probes and nothing is
// rendered.
TEST_F(ExportFaults, CancelDuringThePreflightStopsIt) {
  std::string sources;
  for (int i = 0; i < 150; ++i) {
    const auto copy = temp().path() / ("tone" + std::to_string(i) + ".wav");
    std::filesystem::copy_file(media().tone, copy);
    sources += std::string(i ? "," : "") + R"({"sourcePath":)" + to_json(copy.string()) +
               R"(,"srcInSec":0,"durSec":0.1,"atSec":0,"gain":0.1})";
  }
  std::atomic<int> progress{0};
  app().events().add_listener([&](std::string_view event, const std::string&) {
    if (event == "export://progress") ++progress;
  });
  const std::string output = (temp().path() / "never.mp4").string();
  auto reply = start(manifest(output, clip(media().clip, 2), 2, R"(,"audio":[)" + sources + "]"));
  // Until the probes run, there is nothing to cancel.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!testing::process_running_with(temp().path().string() + "/tone") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(testing::invoke_and_wait(app(), "cancel_export"));
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Reply got = reply.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, R"({"outputPath":"","canceled":true})");
  EXPECT_EQ(progress, 0);
  EXPECT_FALSE(std::filesystem::exists(output));
  EXPECT_FALSE(testing::process_running_with(temp().path().string()));
}

// Every path ffmpeg would open must be a local regular file with no NUL in it: an address
// is never fetched, a FIFO never waited on, a cut-short name never opened.
TEST_F(ExportFaults, PathsThatAreNotLocalFilesAreRefused) {
  testing::AddressListener listener;
  const std::string fifo = (temp().path() / "fifo.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = (temp().path() / "o.mp4").string();
  const std::string url = listener.url("a.mp4");
  const std::string layer = R"(,"videoLayers":[{"sourcePath":)" + to_json(url) +
                            R"(,"srcInSec":0,"durSec":1,"atSec":0}])";
  const std::string sound = R"(,"audio":[{"sourcePath":)" + to_json(url) +
                            R"(,"srcInSec":0,"durSec":1,"atSec":0,"gain":1}])";
  struct Case {
    std::string args, error;
  };
  const Case cases[] = {
      {manifest(out, clip(url, 2), 2),
       "source file for \"" + url + "\" can't be used: it is not a local file"},
      {manifest(out, clip(media().clip, 2), 2, layer),
       "source file for \"" + url + "\" can't be used: it is not a local file"},
      {manifest(out, clip(media().clip, 2), 2, sound),
       "audio source for \"" + url + "\" can't be used: it is not a local file"},
      {manifest(listener.url("o.mp4"), clip(media().clip, 2), 2),
       "the output must be a local file, not \"" + listener.url("o.mp4") + "\""},
      // Not a regular file: the page's relink offer keys on the missing-file text.
      {manifest(out, clip(fifo, 2), 2), "source file for \"" + fifo + "\" is missing: " + fifo},
      {manifest(out, clip(media().clip, 2), 2,
                R"(,"videoLayers":[{"sourcePath":)" + to_json(fifo) +
                    R"(,"srcInSec":0,"durSec":1,"atSec":0}])"),
       "source file for \"" + fifo + "\" is missing: " + fifo},
      {manifest(out, clip(media().clip + std::string(1, '\0') + ".txt", 2), 2),
       "invalid argument \"manifest\" for command \"export_render\": video[0].sourcePath: a "
       "file path must not contain a NUL byte"},
      {manifest(out + std::string(1, '\0') + ".txt", clip(media().clip, 2), 2),
       "invalid argument \"manifest\" for command \"export_render\": output.path: a file path "
       "must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    auto reply = start(c.args);
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.error;
    Reply got = reply.get();
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_EQ(listener.connections(), 0);
  EXPECT_FALSE(std::filesystem::exists(out));
}

// A source ffmpeg cannot read, or a clip of a file with no picture, is refused before
// anything renders, the item and its file named: the sound would be left out without a
// word, and a clip that yields no frames would pull every later clip earlier.
TEST_F(ExportFaults, SourcesFfmpegCannotUseAreRefused) {
  const std::string out = (temp().path() / "o.mp4").string();
  const std::string invalid = ": Invalid data found when processing input";
  auto voice = [](const std::string& path) {
    return R"(,"audio":[{"sourcePath":)" + to_json(media().tone) +
           R"(,"srcInSec":0,"durSec":1,"atSec":0,"gain":1},{"sourcePath":)" + to_json(path) +
           R"(,"label":"voice","srcInSec":0,"durSec":1,"atSec":0,"gain":1}])";
  };
  auto second_clip = [](const std::string& path, const std::string& label) {
    return R"({"sourcePath":)" + to_json(path) + R"(,"label":)" + to_json(label) +
           R"(,"srcInSec":0,"durSec":1,"atSec":1})";
  };
  struct Case {
    std::string args, error;
  };
  std::vector<Case> cases;
  for (const auto& file : testing::broken_media(temp().path())) {
    cases.push_back(
        {manifest(out, clip(media().clip, 2), 2, voice(file.path)),
         "audio source for \"voice\" (audio[1]) can't be read: " + file.path + invalid});
    cases.push_back(
        {manifest(out, clip(media().clip, 1) + "," + second_clip(file.path, ""), 2),
         "source file for \"" + file.path + "\" can't be read: " + file.path + invalid});
  }
  const std::string cover = testing::cover_art_mp3(temp().path());
  cases.push_back({manifest(out, clip(media().clip, 1) + "," + second_clip(cover, "intro"), 2),
                   "clip \"intro\" has no picture to show: \"" + cover + "\" holds only sound"});
  cases.push_back({manifest(out, clip(media().clip, 1) + "," + second_clip(media().tone, ""), 2),
                   "clip \"" + media().tone + "\" has no picture to show: \"" + media().tone +
                       "\" holds only sound"});
  for (const auto& c : cases) {
    Reply got = start(c.args).get();
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace qv
