/*
 * Tests the splitting of a media file's audio streams into one FLAC file each. The suite makes a
 * single source with three audio tracks and shares it, while each test has its own data directory
 * and checks the files found there by name. Tests of the tracks themselves run the ffmpeg sidecar;
 * those of arguments, stalls and kills put a shell script in its place. A stream's index counts
 * audio streams only, and the reply keeps the order of the request.
 */
#include "media/split.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <regex>
#include <set>
#include <thread>

#include "media/proxy_dir.h"
#include "os/owner_tag.h"
#include "support/fake_ffmpeg.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace qv {

// Must be in `qv` beside SplitTrack, not in the unnamed namespace below: the matchers find it
// through the namespace of its argument.
bool operator==(const SplitTrack& a, const SplitTrack& b) {
  return a.index == b.index && a.label == b.label && a.path == b.path;
}

// GoogleTest looks this up in the same way to print a track in a failure message; without it the
// message would show raw bytes.
void PrintTo(const SplitTrack& t, std::ostream* os) {
  *os << "{" << t.index << ", \"" << t.label << "\", \"" << t.path << "\"}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The whole error when a run fails, and the beginning of it when a run stalls.
constexpr const char* kFailed = "couldn't separate the audio tracks in this file";

// Codec and layout are the same for every stream, even for the mono and 5.1 ones, so the tests
// rely only on index and label.
AudioStreamInfo stream(std::uint32_t index, std::string label) {
  return {index, "aac (LC)", "stereo", std::move(label)};
}

// The source is static and only read by the tests; the data directory, runner and resulting tracks
// belong to one test.
class SplitAudio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Lives until TearDownTestSuite, so source() may be called only between the two.
    media_dir_ = new testing::TempDir;
    // A video stream first, so that the audio ordinals differ from the stream numbers;
    // then mono, stereo and 5.1 audio.
    auto error = testing::run_ffmpeg({"-y",
                                      "-loglevel",
                                      "error",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc=size=64x36:rate=10:duration=1",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=frequency=440:duration=1",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=frequency=550:duration=1",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=frequency=660:duration=1",
                                      "-map",
                                      "0:v",
                                      "-map",
                                      "1:a",
                                      "-map",
                                      "2:a",
                                      "-map",
                                      "3:a",
                                      "-c:v",
                                      "mpeg4",
                                      "-c:a",
                                      "aac",
                                      "-ac:a:0",
                                      "1",
                                      "-ac:a:1",
                                      "2",
                                      "-ac:a:2",
                                      "6",
                                      source()});
    ASSERT_FALSE(error) << *error;
  }
  static void TearDownTestSuite() {
    delete media_dir_;
    media_dir_ = nullptr;
  }
  static std::string source() { return (media_dir_->path() / "three-tracks.mkv").string(); }

  Result<std::vector<SplitTrack>> split(const std::string& key, const std::string& path,
                                        const std::vector<AudioStreamInfo>& streams) {
    // Leaves the stall limit at its default; the stall test calls split_audio itself to shorten
    // it.
    return split_audio(data_, runner_, runner_.sidecar("ffmpeg"), key, path, streams);
  }

  std::filesystem::path proxies() const { return data_dir_.path() / "proxies"; }
  std::string track(const std::string& name) const { return (proxies() / name).string(); }

  std::set<std::string> proxy_files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(proxies())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // "codec,channels" of each stream, as ffprobe reports them.
  std::string streams_of(const std::string& path) {
    // The "p=0" leaves out the section name, so a stereo track gives just "flac,2" and a line end.
    auto out = runner_.run(
        "/usr/bin/ffprobe",
        {"-v", "error", "-show_entries", "stream=codec_name,channels", "-of", "csv=p=0", path});
    // This word equals no expected listing, so a broken track shows up as an ordinary mismatch.
    if (!out || out->exit_code != 0) return "unreadable";
    return out->stdout_bytes;
  }

  static testing::TempDir* media_dir_;
  testing::TempDir data_dir_;
  // Reads `data_dir_`, so it must be declared after it.
  DataDir data_{data_dir_.path()};
  ProcessRunner runner_{testing::bin_dir()};
};

testing::TempDir* SplitAudio::media_dir_ = nullptr;

// Stands in for ffmpeg where the real one cannot show what matters: the exact argument
// list (logged one a line to "args"), or a run that fails after writing some of its outputs.
std::filesystem::path fake_ffmpeg(const testing::TempDir& dir, const std::string& body) {
  // The body is set as the general behaviour, not tied to a source name as in a table of
  // behaviours.
  testing::FakeFfmpeg fake;
  fake.otherwise = body;
  return testing::write_fake_ffmpeg(dir / "fake-ffmpeg", fake);
}

TEST_F(SplitAudio, WritesOneFlacPerStreamInRequestOrder) {
  // Stream 1 is asked for before stream 0, so a reply sorted by index would fail the test.
  auto tracks = split("capture-512", source(), {stream(1, "deu"), stream(0, "eng")});
  ASSERT_TRUE(tracks.ok()) << tracks.error();
  EXPECT_THAT(*tracks, ElementsAre(SplitTrack{1, "deu", track("capture-512-a1.flac")},
                                   SplitTrack{0, "eng", track("capture-512-a0.flac")}));
  EXPECT_THAT(proxy_files(), UnorderedElementsAre("capture-512-a0.flac", "capture-512-a1.flac"));
  // The channel count tells which stream was taken: audio stream 0 was encoded as mono and 1 as
  // stereo. If the video stream were counted too, index 1 would give the mono one.
  EXPECT_EQ(streams_of(track("capture-512-a0.flac")), "flac,1\n");
  EXPECT_EQ(streams_of(track("capture-512-a1.flac")), "flac,2\n");
  auto info = testing::probe(track("capture-512-a0.flac"));
  ASSERT_TRUE(info.has_value());
  EXPECT_NEAR(info->duration, 1.0, 0.1);
}

TEST_F(SplitAudio, WritesOnlyTheRequestedStream) {
  // Index 2 is the 5.1 track, recognized by its 6 channels below.
  auto tracks = split("capture-512", source(), {stream(2, "Commentary")});
  ASSERT_TRUE(tracks.ok()) << tracks.error();
  EXPECT_THAT(*tracks, ElementsAre(SplitTrack{2, "Commentary", track("capture-512-a2.flac")}));
  EXPECT_THAT(proxy_files(), ElementsAre("capture-512-a2.flac"));
  EXPECT_EQ(streams_of(track("capture-512-a2.flac")), "flac,6\n");
}

TEST_F(SplitAudio, LabelsComeBackUnchangedAndOnlyTheKeyIsMadeSafe) {
  const std::string label = "Régie — “Kommentar” \"1\" (a/b) \\ {}";
  // The key is cleaned as a whole: é, the space and the dot each become a hyphen, and "mov" stays
  // because a key is not treated as a file name here.
  auto tracks = split("Café clip.mov", source(), {stream(0, label), stream(1, "")});
  ASSERT_TRUE(tracks.ok()) << tracks.error();
  EXPECT_THAT(*tracks, ElementsAre(SplitTrack{0, label, track("Caf--clip-mov-a0.flac")},
                                   SplitTrack{1, "", track("Caf--clip-mov-a1.flac")}));
}

TEST_F(SplitAudio, RunsFfmpegOnceWithOneOutputPerDistinctStream) {
  testing::TempDir bin;
  auto ffmpeg = fake_ffmpeg(bin, "exit 0");
  // Two outputs naming one file would have ffmpeg write it twice at once.
  const std::string input = (bin / "in put.mkv").string();
  testing::write_file(input, "media");
  // Three requests name two distinct streams, so ffmpeg gets two outputs, in order of first
  // appearance: 1, then 0. The reply still has three entries; the first and third share a path but
  // keep their own labels.
  auto tracks = split_audio(data_, runner_, ffmpeg, "capture-512", input,
                            {stream(1, "first"), stream(0, "x"), stream(1, "again")});
  ASSERT_TRUE(tracks.ok()) << tracks.error();
  const std::string a0 = track("capture-512-a0.flac"), a1 = track("capture-512-a1.flac");
  EXPECT_THAT(*tracks, ElementsAre(SplitTrack{1, "first", a1}, SplitTrack{0, "x", a0},
                                   SplitTrack{1, "again", a1}));
  // ffmpeg writes each track beside its name, as this process's unfinished build of it.
  const std::string args = std::regex_replace(
      testing::read_file(bin / "args"),
      std::regex("\\.part-" + owner_tag() + "-[0-9a-f]{16}\\.flac\n"), ".part-N.flac\n");
  EXPECT_EQ(args, "-y\n-hide_banner\n-loglevel\nerror\n-i\n" + input +
                      "\n-progress\npipe:1\n-nostats\n"
                      "-map\n0:a:1\n-c:a\nflac\n" +
                      a1 + ".part-N.flac\n-map\n0:a:0\n-c:a\nflac\n" + a0 + ".part-N.flac\n");
  EXPECT_THAT(proxy_files(), UnorderedElementsAre("capture-512-a0.flac", "capture-512-a1.flac"));
}

TEST_F(SplitAudio, NothingRequestedRunsNothing) {
  // Points to a folder that does not exist yet, so its absence at the end shows that nothing was
  // created.
  DataDir data(data_dir_.path() / "data");
  // The second round has no usable sidecar and must succeed too: an empty request is answered
  // before the program is needed.
  for (const Result<std::filesystem::path>& ffmpeg :
       {runner_.sidecar("ffmpeg"), Result<std::filesystem::path>(fail("no executable path"))}) {
    auto tracks = split_audio(data, runner_, ffmpeg, "k", source(), {});
    ASSERT_TRUE(tracks.ok()) << tracks.error();
    EXPECT_THAT(*tracks, IsEmpty());
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir_.path() / "data"));
}

TEST_F(SplitAudio, AFailedRunLeavesNoTrackOfTheRequest) {
  std::filesystem::create_directories(proxies());
  // A track left by an earlier split of the key goes too; other keys' files stay.
  testing::write_file(proxies() / "capture-512-a0.flac", "old");
  testing::write_file(proxies() / "capture-513-a0.flac", "other");
  // The explicit length 5 keeps the NUL and the four characters after it; without it the literal
  // would end at the NUL and add nothing.
  const std::string unusable[] = {
      source(),  // has no fourth audio stream
      (media_dir_->path() / "missing.mkv").string(),
      source() + std::string("\0.txt", 5),  // names no file, and must not be cut at the NUL
  };
  for (const auto& path : unusable) {
    SCOPED_TRACE(path);
    // Streams 0 and 1 exist in the source, but stream 3 does not, and one missing stream fails the
    // whole request.
    auto tracks = split("capture-512", path, {stream(0, "a"), stream(1, "b"), stream(3, "d")});
    ASSERT_FALSE(tracks.ok());
    EXPECT_EQ(tracks.error(), kFailed);
    EXPECT_THAT(proxy_files(), ElementsAre("capture-513-a0.flac"));
  }
}

TEST_F(SplitAudio, ARunThatFailsAfterWritingLeavesNoTrack) {
  // One script ends with a failure code, the other by a signal: "$$" is its own process number.
  const char* endings[] = {"exit 1", "kill -9 $$"};
  for (const char* ending : endings) {
    SCOPED_TRACE(ending);
    testing::TempDir bin;
    // The loop walks through all arguments and writes to those ending in ".flac", which are the
    // outputs, before the script ends badly.
    auto ffmpeg = fake_ffmpeg(
        bin,
        std::string("for a; do case \"$a\" in *.flac) echo data > \"$a\";; esac; done\n") + ending);
    // Stream 0 comes twice, so the cleanup must cope with a name that is repeated.
    auto tracks = split_audio(data_, runner_, ffmpeg, "k", source(),
                              {stream(0, ""), stream(1, ""), stream(0, "")});
    ASSERT_FALSE(tracks.ok());
    EXPECT_EQ(tracks.error(), kFailed);
    EXPECT_THAT(proxy_files(), IsEmpty());
  }
}

// kill -9 of the process that splits (closing the app mid-split, a crash) takes its ffmpeg
// along and leaves no chance to clean up: no cut-off track may be left under a track's name,
// where it would pass for a whole one. What was being written goes with the next start's
// sweep.
TEST_F(SplitAudio, AKilledSplitLeavesNoTrackUnderItsName) {
  testing::TempDir bin;
  // The marker is touched only after the loop has written both outputs, so once it is seen, two
  // cut-off files exist.
  auto ffmpeg = fake_ffmpeg(bin,
                            "for a; do case \"$a\" in *.flac) echo cut > \"$a\";; esac; done\n"
                            "touch \"$dir/written\"; echo out_time_us=0; exec sleep 60");
  const pid_t splitter = ::fork();
  ASSERT_GE(splitter, 0);
  if (splitter == 0) {
    // The child works with a runner of its own and leaves through _exit, which runs no
    // destructors. Returning instead would have it tear down the parent's fixtures and go on with
    // the other tests.
    ProcessRunner runner(testing::bin_dir());
    (void)split_audio(data_, runner, ffmpeg, "k", source(), {stream(0, ""), stream(1, "")});
    ::_exit(0);
  }
  // A guard against a hang, not a timing: the fake writes at once.
  for (int i = 0; i < 6000 && !std::filesystem::exists(bin / "written"); ++i) {
    // 6000 rounds of 10 ms are about a minute.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::kill(splitter, SIGKILL), 0);
  // Waits for the child to be gone: until it is reaped its pid still exists, and the sweep below
  // is about files whose process is dead.
  ASSERT_EQ(::waitpid(splitter, nullptr, 0), splitter);
  ASSERT_TRUE(std::filesystem::exists(bin / "written"));

  const auto left = proxy_files();
  EXPECT_EQ(left.count("k-a0.flac"), 0u);
  EXPECT_EQ(left.count("k-a1.flac"), 0u);
  EXPECT_EQ(left.size(), 2u) << "the two unfinished tracks";
  // Stays false, so the sweep is never asked to stop early.
  std::atomic<bool> stop{false};
  remove_dead_partials(data_, stop);
  EXPECT_THAT(proxy_files(), IsEmpty());
}

TEST_F(SplitAudio, AStalledRunIsStoppedAndLeavesNoTrack) {
  testing::TempDir bin;
  auto ffmpeg = fake_ffmpeg(bin,
                            "for a; do case \"$a\" in *.flac) echo data > \"$a\";; esac; done\n"
                            "echo out_time_us=0; exec sleep 60");
  // The script prints one line and then sleeps for 60 s, so the 1 s limit ends the run long before
  // the script would.
  auto tracks = split_audio(data_, runner_, ffmpeg, "k", source(), {stream(0, ""), stream(1, "")},
                            std::chrono::seconds(1));
  ASSERT_FALSE(tracks.ok());
  EXPECT_EQ(tracks.error(), std::string(kFailed) + ": ffmpeg made no progress for 1 s");
  EXPECT_THAT(proxy_files(), IsEmpty());
  const auto runs = testing::logged_runs(bin / "fake-ffmpeg");
  ASSERT_EQ(runs.size(), 1u);
  const pid_t pid = runs[0].pid;
  // With exec the sleep keeps the pid that the script logged, so this asks about the very process
  // that had to be stopped.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "ffmpeg " << pid << " is left";
}

TEST_F(SplitAudio, SidecarAndDirectoryProblemsAreErrors) {
  DataDir unresolved(fail("could not resolve the application data directory: HOME is not set"));
  auto no_dir =
      split_audio(unresolved, runner_, runner_.sidecar("ffmpeg"), "k", source(), {stream(0, "")});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error(), "could not resolve the application data directory: HOME is not set");

  // The cause is kept behind a prefix, while the directory error above passes through unchanged.
  auto unavailable =
      split_audio(data_, runner_, fail("no executable path"), "k", source(), {stream(0, "")});
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error(), "ffmpeg sidecar unavailable: no executable path");

  // A run that never started has written nothing, so an earlier track is kept.
  std::filesystem::create_directories(proxies());
  testing::write_file(proxies() / "k-a0.flac", "old");
  auto not_started =
      split_audio(data_, runner_, data_dir_.path() / "no-ffmpeg", "k", source(), {stream(0, "")});
  ASSERT_FALSE(not_started.ok());
  EXPECT_EQ(not_started.error(), "audio split failed: No such file or directory (os error 2)");
  // A run that started and failed removes the earlier track, as
  // AFailedRunLeavesNoTrackOfTheRequest shows; the difference is whether ffmpeg was started at
  // all.
  EXPECT_EQ(testing::read_file(proxies() / "k-a0.flac"), "old");
}

}  // namespace
}  // namespace qv
