/*
 * Tests how video proxies are named, built, measured, canceled and removed, from pure functions up
 * to whole ffmpeg runs. The first three tests feed tables of input to the argument, key and
 * progress code without starting a process. ProxyFiles then gives each test its own data directory
 * for lookup, size and removal, and FakeBuild and RealBuild extend it to run make_proxy with a
 * scripted ffmpeg or the sidecar. Builds and cancels meet only in the fixture's Jobs registry, so
 * a test must know that a build is registered before it cancels it. Most checks on files compare
 * the whole directory listing, which also exposes leftovers.
 */
#include "media/proxy_cache.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ffmpeg/encoder.h"
#include "os/owner_tag.h"
#include "support/fake_ffmpeg.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace qv {
namespace {

using Clock = ProxyProgressMeter::Clock;
namespace fs = std::filesystem;

// Entries of every type are listed, directories and links included, so comparing with an exact set
// catches strays too. The iterator throws when `dir` does not exist, so something must have made
// the directory first.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// Waits for a build's reply, failing instead of hanging if it never comes.
template <class T>
T reply_of(std::future<T>& future) {
  // The wait ends as soon as the reply is there. A lazily started task would answer "deferred"
  // here, so callers start theirs with std::launch::async.
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the build did not end";
  }
  // get() takes the result out and leaves the future without one, so a future can be passed here
  // only once.
  return future.get();
}

// 720 and 721 lie on the two sides of the switch: the first stays at 720 with 2500k, the second
// goes up to 1080 with 5000k. A request for 2160 still gets 1080, and 0 gets the smaller size.
TEST(ProxyHeight, MapsTheRequestToAHeightAndBitRate) {
  struct Case {
    std::uint32_t requested, height;
    const char* bit_rate;
  };
  const Case cases[] = {
      {720, 720, "2500k"}, {721, 1080, "5000k"}, {2160, 1080, "5000k"}, {0, 720, "2500k"}};
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_height(c.requested), c.height) << c.requested;
    // Order counts, since ffmpeg applies options to the next file named: what follows the input
    // belongs to the output. The path with a space stays one element and needs no quoting. The "?"
    // makes the audio stream optional, and -2 lets ffmpeg choose an even width that keeps the
    // aspect ratio.
    std::vector<std::string> expected = {
        "-y",   "-hide_banner", "-loglevel", "error",
        "-i",   "/in/a b.mov",  "-map",      "0:v:0",
        "-map", "0:a:0?",       "-vf",       "scale=-2:" + std::to_string(c.height)};
    // These come from the shared constant, so a change of encoder settings needs no edit here;
    // their place between the filter and the bit rate is still checked.
    expected.insert(expected.end(), kVideoEncoderArgs.begin(), kVideoEncoderArgs.end());
    expected.insert(expected.end(),
                    {"-b:v", c.bit_rate, "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart",
                     "-progress", "pipe:1", "-nostats", "/out/x.mp4"});
    EXPECT_EQ(proxy_ffmpeg_args("/in/a b.mov", c.requested, "/out/x.mp4"), expected) << c.requested;
  }
}

// A key joins the cleaned stem to the file's size in bytes, so files of one name but different
// sizes get different keys. A file that cannot be found still gets a key, with size 0.
TEST(ProxyKey, SafeStemAndSize) {
  testing::TempDir temp;
  testing::write_file(temp / "Café clip.mov", std::string(1234, 'x'));
  testing::write_file(temp / ".hidden", "12345");
  struct Case {
    std::string path, key;
  };
  // In "Café clip.mov" the é and the space each become one hyphen, and the 1234 bytes written
  // above end the key. Only the last extension is dropped, so "archive.tar.gz" keeps its "tar",
  // and a slash at the end is ignored. A path ending in ".." offers no stem and falls back to
  // "media".
  const Case cases[] = {
      {"/Volumes/Card/Interview Take 2.MOV", "Interview-Take-2-0"},  // missing: size 0
      {(temp / "Café clip.mov").string(), "Caf--clip-1234"},
      {(temp / ".hidden").string(), "-hidden-5"},  // a leading dot starts no extension
      {"/nope/archive.tar.gz", "archive-tar-0"},
      {"/nope/clip.mov/", "clip-0"},
      {"/nope/a\xE2\x82"
       "b.mov",
       "a-b-0"},  // a broken character is one replacement, one "-"
      {"/nope/..", "media-0"},
      {"", "media-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_key(c.path), c.key) << c.path;
}

// The meter remembers what it sent, so the steps of a case are one sequence fed to one meter:
// changing their order changes which of them are sent.
TEST(ProxyProgressMeter, SendsWhatTheRulesSay) {
  struct Step {
    std::string line;
    double at_sec;  // since the build started
    bool sent;
    // Steps that send nothing leave these at 0, as the loop skips them. -1 means unknown, for the
    // percent and for the estimate. The estimate follows the speed so far: 2 s of output after 2
    // s, out of 10 s, leaves 8 s.
    double percent = 0, out_time_sec = 0, eta_sec = 0;
  };
  struct Case {
    const char* name;
    double total_sec;
    std::vector<Step> steps;
  };
  // With a length of 10 s, 1600000 microseconds are 16 %; 1630000 are 16.3 %, less than half a
  // point further, so that line is held back. A negative time counts as 0, and output beyond the
  // length, such as 12 s of 10, is capped at 100 %. The number 9223372036854775808 is one more
  // than a signed 64-bit integer holds and is ignored rather than wrapped.
  const Case cases[] = {
      {"half-point throttle",
       10,
       {{"out_time_us=1000000", 0, true, 10, 1, -1},
        {"out_time=00:00:01.200000", 0, true, 12, 1.2, -1},
        {"out_time_us=1600000", 0, true, 16, 1.6, -1},
        {"out_time_us=1630000", 0, false}}},
      {"the first is always sent",
       10,
       {{"out_time_us=0", 0, true, 0, 0, -1}, {"out_time_us=0", 0, false}}},
      {"unknown length: -1 and never throttled",
       0,
       {{"out_time_us=-5", 0, true, -1, 0, -1},
        {"out_time_us=0", 0, true, -1, 0, -1},
        {"out_time=00:00:01.5", 2, true, -1, 1.5, -1},
        {"out_time_us=1500000", 2, true, -1, 1.5, -1}}},
      {"negative length", -3, {{"out_time_us=1000000", 2, true, -1, 1, -1}}},
      {"lines that carry no time",
       10,
       {{"out_time_us=N/A", 0, false},
        {"out_time=N/A", 0, false},
        {"out_time_ms=5000000", 0, false},
        {"out_time_us=12x", 0, false},
        {"out_time_us=-", 0, false},
        {"out_time_us=9223372036854775808", 0, false},
        {"progress=continue", 0, false},
        {"out_time_us= +2000000 ", 0, true, 20, 2, -1},
        {"out_time=9999999999999:00:00", 0, false}}},  // beyond 64-bit microseconds
      {"space around the line is no matter", 10, {{" out_time_us=1000000\r", 0, true, 10, 1, -1}}},
      {"eta from the elapsed time",
       10,
       {{"out_time_us=400000", 2, true, 4, 0.4, -1},    // too little output yet
        {"out_time_us=1000000", 0.5, true, 10, 1, -1},  // too soon
        {"out_time_us=1000000", 2, false},
        {"out_time_us=2000000", 2, true, 20, 2, 8},
        {"out_time_us=12000000", 3, true, 100, 12, 0}}},
  };
  // Times are counted from an invented start instead of being read from the clock, so the
  // estimates are the same in every run and no step has to wait.
  const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);
  for (const auto& c : cases) {
    ProxyProgressMeter meter("my key é", c.total_sec, start);
    for (const auto& step : c.steps) {
      // Adding a fractional number of seconds to a time point needs this explicit cast to the
      // clock's own unit.
      auto now = start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(step.at_sec));
      auto progress = meter.on_line(step.line, now);
      // A wrong step ends the test at once, because the later steps depend on what the meter
      // remembered from this one.
      ASSERT_EQ(progress.has_value(), step.sent) << c.name << ": " << step.line;
      if (!progress) continue;
      EXPECT_EQ(progress->key, "my key é");
      EXPECT_NEAR(progress->percent, step.percent, 1e-9) << c.name << ": " << step.line;
      // The tolerance is one microsecond, the unit of the input, plus a tiny share of the value
      // for rounding in long times.
      EXPECT_NEAR(progress->out_time_sec, step.out_time_sec, 1e-6 + step.out_time_sec * 1e-12)
          << c.name << ": " << step.line;
      // The length is handed back exactly as given, even when it is 0 or -3 and no percent can be
      // worked out from it.
      EXPECT_EQ(progress->total_sec, c.total_sec);
      EXPECT_NEAR(progress->eta_sec, step.eta_sec, 1e-9) << c.name << ": " << step.line;
    }
  }
}

// GoogleTest makes a new fixture object for each test, so files from one test cannot appear in
// another. The path of the proxies folder is spelled out here instead of being asked from the code
// under test, which pins the layout on disk.
class ProxyFiles : public ::testing::Test {
 protected:
  fs::path proxies() const { return temp_ / "data" / "proxies"; }
  // The folder is made first because a test may plant files before any call has created it. The
  // size is in bytes and matters to the storage test, which adds the sizes up.
  void put(const std::string& name, std::size_t size) {
    fs::create_directories(proxies());
    testing::write_file(proxies() / name, std::string(size, 'x'));
  }

  // Must stay above `data_`, whose initializer reads it: members are initialized in the order of
  // their declaration.
  testing::TempDir temp_;
  DataDir data_{temp_ / "data"};
};

TEST_F(ProxyFiles, LookupFindsOnlyARegularFileOfTheHeight) {
  // There are two layers to the answer: the outer result tells whether the lookup worked, the
  // inner optional whether a proxy exists. A missing proxy is thus a success that holds nothing.
  auto missing = proxy_lookup(data_, "my clip 7", 720);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  // Nothing in this test has made the folder yet, so the lookup itself did.
  EXPECT_TRUE(fs::is_directory(proxies()));

  put("my-clip-7-720.mp4", 1);
  // The directory has exactly the name a 1080 proxy would have, so a check for mere existence
  // would wrongly report it.
  fs::create_directory(proxies() / "my-clip-7-1080.mp4");
  struct Case {
    std::uint32_t height;
    std::optional<std::string> path;
  };
  // Lookup maps the height as a build does: 0 finds the 720 file, while 721 asks for 1080 and so
  // meets the directory.
  const Case cases[] = {{720, (proxies() / "my-clip-7-720.mp4").string()},
                        {0, (proxies() / "my-clip-7-720.mp4").string()},
                        {1080, std::nullopt},  // a directory is no proxy
                        {721, std::nullopt}};
  for (const auto& c : cases) {
    auto found = proxy_lookup(data_, "my clip 7", c.height);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.path) << c.height;
  }
}

TEST_F(ProxyFiles, StorageAndClearAllCountRegularFilesOnly) {
  auto empty = proxy_storage(data_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->bytes, 0u);
  EXPECT_EQ(empty->files, 0u);
  EXPECT_TRUE(fs::is_directory(proxies()));  // made by the call

  put("a-720.mp4", 3);
  put("notes.txt", 5);  // every regular file counts, not only proxies
  fs::create_directory(proxies() / "sub");
  // The sizes show which rule broke: the right sum is 3 + 5 = 8, going down into "sub" would give
  // 58, and following the link 108.
  testing::write_file(proxies() / "sub" / "inner.mp4", std::string(50, 'x'));
  testing::write_file(temp_ / "outside.mp4", std::string(100, 'x'));
  fs::create_symlink(temp_ / "outside.mp4", proxies() / "link.mp4");

  auto storage = proxy_storage(data_);
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->bytes, 8u);
  EXPECT_EQ(storage->files, 2u);

  auto cleared = proxy_clear_all(data_);
  ASSERT_TRUE(cleared) << cleared.error();
  // The reply is the number of bytes freed, equal to what the storage call counted just before.
  EXPECT_EQ(*cleared, 8u);
  // The link stays as well, and its target outside the folder keeps its 100 bytes.
  EXPECT_EQ(names_in(proxies()), (std::set<std::string>{"link.mp4", "sub"}));
  EXPECT_EQ(fs::file_size(temp_ / "outside.mp4"), 100u);

  // The link and the subdirectory are still there, so the 0 shows that they are skipped, not
  // merely that the folder is empty.
  auto again = proxy_clear_all(data_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST_F(ProxyFiles, RemoveTakesExactlyTheKeysFiles) {
  // These are the shapes that belong to a key: a proxy with a made height or with none, a track
  // with a number after "-a", and the unfinished builds of both. An unfinished name ends in 16
  // hexadecimal digits, with or without two numbers before them, and repeats the extension.
  const std::set<std::string> own = {"clip-1000-720.mp4",
                                     "clip-1000-1080.mp4",
                                     "clip-1000.mp4",
                                     "clip-1000-a0.flac",
                                     "clip-1000-a12.flac",
                                     "clip-1000-720.mp4.part-0123456789abcdef.mp4",
                                     "clip-1000-1080.mp4.part-fedcba9876543210.mp4",
                                     "clip-1000-720.mp4.part-12-345-0123456789abcdef.mp4",
                                     "clip-1000-a3.flac.part-12-345-0123456789abcdef.flac"};
  // Each name misses by a little. "clip-10001" begins with "clip-1000", so matching by prefix
  // alone would delete another key's files. 480 is not a height that is made, "-a" lacks its
  // number, some unfinished names lack their hexadecimal part, and one unfinished track has the
  // extension of a proxy.
  const std::set<std::string> others = {"clip-10001-720.mp4",
                                        "clip-10001-a0.flac",
                                        "clip-1000-extra.mp4",
                                        "clip-1000-480.mp4",
                                        "clip-1000-a.flac",
                                        "clip-1000-a1.flac.bak",
                                        "clip-1000-720.mp4.bak",
                                        "clip-1000-720.mp4.part-.mp4",
                                        "clip-1000-720.mp4.part-12-345-.mp4",
                                        "clip-1000-a3.flac.part-12-345-.flac",
                                        "clip-1000-a.flac.part-12-345-0123456789abcdef.flac",
                                        "clip-1000-a3.flac.part-12-345-0123456789abcdef.mp4",
                                        "clip-1000-720-720.mp4",
                                        "other.txt"};
  for (const auto& name : own) put(name, 1);
  for (const auto& name : others) put(name, 1);

  ASSERT_TRUE(proxy_remove(data_, "clip 1000"));  // the key goes through safe()
  EXPECT_EQ(names_in(proxies()), others);
  // Removing a key that has no files succeeds, so a caller need not look first.
  ASSERT_TRUE(proxy_remove(data_, "not-there"));
  EXPECT_EQ(names_in(proxies()), others);
}

// An ffmpeg stand-in that acts as the source's name says; "$6" is the source.
const testing::FakeFfmpeg kFakeFfmpeg{
    .subject = "$6",
    .behaviours = {
        {"*ok", R"(echo "out_time_us=1000000"; echo new > "$last"; exit 0)"},
        {"*fail", R"(echo partial > "$last"; exit 1)"},
        {"*wait", R"(echo "out_time_us=0"; while [ ! -e "$6.release" ]; do sleep 0.05; done
            echo older > "$last"; exit 0)"},
        {"*hang", R"(echo partial > "$last"; echo "out_time_us=0"; exec sleep 30)"},
        {"*stall", R"(echo partial > "$last"; echo "out_time_us=0"; exec sleep 30)"},
        {"*finishing", R"(echo partial > "$last"; echo "out_time_us=10000000"
            i=0; while [ $i -lt 25 ]; do echo new >> "$last"; sleep 0.1; i=$((i+1)); done
            exit 0)"},
        // A helper keeps the output open until released.
        {"*held", R"(echo "out_time_us=0"
            (while [ ! -e "$6.release" ]; do sleep 0.05; done) & exec sleep 30)"},
    }};

// Creates `path` when the scope ends, so that a build waiting for it ends (and the test
// does not hang) even when an assertion left the test early.
struct ReleaseAtExit {
  std::string path;
  // Opening the stream is enough to create the file. The scripts test only for existence, so it
  // does no harm if the test has already created it.
  ~ReleaseAtExit() { std::ofstream{path}; }
};

// Runs whole builds against the scripted ffmpeg, where the last part of the source path picks the
// behaviour. This makes failures, stalls and overlaps happen on demand.
class FakeBuild : public ProxyFiles {
 protected:
  // The arguments begin with -y, -hide_banner, -loglevel, error and -i, which makes the source the
  // sixth, the "$6" of the script. A change in that order would break the choice of behaviour.
  void SetUp() override { testing::write_fake_ffmpeg(fake_, kFakeFfmpeg); }

  Result<ProxyResult> build(const std::string& key, const std::string& source,
                            Result<fs::path> ffmpeg) {
    ProxyServices services{data_, runner_, std::move(ffmpeg), jobs_, nullptr};
    return make_proxy(services, key, source, 10, 720);
  }
  std::future<Result<ProxyResult>> start(const std::string& key, const std::string& source) {
    // The capture copies `key` and `source`: callers pass temporaries, which may be gone before
    // the new thread reads them.
    return std::async(std::launch::async, [=, this] { return build(key, source, fake_); });
  }
  // No media file is created at this path; the script looks only at the name, and at a ".release"
  // file beside it.
  std::string src(const char* behaviour) const { return (temp_ / behaviour).string(); }

  // Waits until a build of `key` other than `previous` is registered, and returns it.
  ChildHandle registered(const std::string& key, const ChildHandle& previous) {
    // 3000 rounds of 10 ms give a build about 30 s to register before the test fails.
    for (int i = 0; i < 3000; ++i) {
      {
        auto children = jobs_.children(proxy_job_key(key));
        // When a key is built twice, the older build may still be the one listed, so its handle
        // must not be taken for the new one.
        if (children && !children->empty() && children->front() != previous) {
          return children->front();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no new build of " << key << " was registered";
    return nullptr;
  }

  bool registry_empty() { return jobs_.empty(); }

  // The last run the fake logged for `source`.
  testing::LoggedRun last_run_of(const std::string& source) const {
    const auto runs = testing::logged_runs(fake_);
    // Going backwards finds the latest run when a test uses one source several times. The spaces
    // around the path keep it from matching a longer path that begins the same way.
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
      if (run->args.find(" -i " + source + " ") != std::string::npos) return *run;
    }
    ADD_FAILURE() << "no run of " << source << " was logged";
    return {};
  }

  fs::path fake_ = temp_ / "fake-ffmpeg";
  ProcessRunner runner_{testing::bin_dir()};
  // Builds on other threads use this registry and the runner. Their futures are locals of the test
  // and wait when destroyed, so no such build outlives the fixture.
  Jobs jobs_;
};

TEST_F(FakeBuild, TheProxyNameAppearsOnlyOnSuccess) {
  struct Case {
    const char* source;
    bool ok;
    std::string reply_or_error, proxy_content;
  };
  const Case cases[] = {
      {"ok", true, (proxies() / "k-720.mp4").string(), "new\n"},
      {"fail", false, "couldn't build a preview for this file", "old"},
  };
  for (const auto& c : cases) {
    fs::create_directories(proxies());
    // An earlier proxy stands under the final name: success must replace it with "new" and the
    // line end that echo adds, and failure must leave "old" untouched.
    testing::write_file(proxies() / "k-720.mp4", "old");
    put("k.mp4", 1);  // a legacy proxy goes either way

    auto reply = build("k", src(c.source), fake_);
    ASSERT_EQ(reply.ok(), c.ok) << c.source;
    EXPECT_EQ(reply ? reply->path : reply.error(), c.reply_or_error);
    EXPECT_FALSE(reply && reply->canceled);
    EXPECT_EQ(testing::read_file(proxies() / "k-720.mp4"), c.proxy_content) << c.source;
    EXPECT_EQ(names_in(proxies()), std::set<std::string>{"k-720.mp4"}) << c.source;

    // ffmpeg wrote an unfinished-build name beside the proxy, not the proxy itself; the name
    // tells which process builds it.
    const std::string args = last_run_of(src(c.source)).args;
    // The output is the last argument, so it starts after the last space; this works as long as
    // its path contains none.
    const std::string output = args.substr(args.rfind(' ') + 1);
    const std::string prefix = (proxies() / ("k-720.mp4.part-" + owner_tag() + "-")).string();
    EXPECT_EQ(output.substr(0, prefix.size()), prefix);
    // The part between prefix and extension differs from build to build, so only the two ends are
    // checked. ffmpeg picks the container by the extension, which is why the unfinished name must
    // keep it.
    EXPECT_TRUE(output.ends_with(".mp4")) << output;
    EXPECT_TRUE(registry_empty());
  }
}

TEST_F(FakeBuild, FailuresBeforeTheRun) {
  put("k.mp4", 1);
  struct Case {
    const char* name;
    DataDir data;
    Result<fs::path> ffmpeg;
    std::string error;
  };
  // A missing data directory is reported in its own words, while the other two causes get a prefix
  // that names the step. Error 2 is the system's code for a file that does not exist.
  Case cases[] = {
      {"no data dir", DataDir(fail("no home")), fake_, "no home"},
      {"no sidecar", data_, fail("no executable path"),
       "ffmpeg sidecar unavailable: no executable path"},
      {"no program", data_, temp_ / "missing-ffmpeg",
       "ffmpeg failed to start: No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    ProxyServices services{c.data, runner_, c.ffmpeg, jobs_, nullptr};
    auto reply = make_proxy(services, "k", src("ok"), 10, 720);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_TRUE(names_in(proxies()).empty());  // the legacy file went, no unfinished build left
  EXPECT_TRUE(registry_empty());

  const DataDir broken(fail("no home"));
  EXPECT_EQ(proxy_lookup(broken, "k", 720).error(), "no home");
  EXPECT_EQ(proxy_storage(broken).error(), "no home");
  EXPECT_EQ(proxy_remove(broken, "k").error(), "no home");
  EXPECT_EQ(proxy_clear_all(broken).error(), "no home");
  // Canceling a key without a build counts as success, so a cancel that comes too late is no
  // error.
  EXPECT_TRUE(cancel_proxy(jobs_, "never started"));
}

TEST_F(FakeBuild, AStalledBuildIsStoppedAndLeavesNothing) {
  struct Case {
    const char* source;
    double total_sec;  // 0: unknown to the page
    bool ok;
    std::string reply_or_error;
  };
  const std::string stalled =
      "couldn't build a preview for this file: ffmpeg made no progress for 1 s";
  // "finishing" reports its full 10 s, then appends to its file 25 times at 0.1 s intervals. That
  // is about 2.5 s without a printed line, well over the 1 s limit, so it passes only if growth of
  // the file counts as progress.
  const Case cases[] = {
      {"stall", 10, false, stalled},
      {"stall", 0, false, stalled},
      // At the full length ffmpeg moves the index to the front: it prints nothing for a
      // while but keeps writing its file.
      {"finishing", 10, true, (proxies() / "k-720.mp4").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " of " + std::to_string(c.total_sec) + " s");
    // The last field is the stall limit. One second is far below the 30 s that the stalled script
    // sleeps.
    ProxyServices services{data_, runner_, fake_, jobs_, nullptr, std::chrono::seconds(1)};
    auto reply = make_proxy(services, "k", src(c.source), c.total_sec, 720);
    ASSERT_EQ(reply.ok(), c.ok) << (reply ? reply->path : reply.error());
    EXPECT_EQ(reply ? reply->path : reply.error(), c.reply_or_error);
    EXPECT_EQ(names_in(proxies()),
              c.ok ? std::set<std::string>{"k-720.mp4"} : std::set<std::string>{});
    EXPECT_TRUE(registry_empty());
    if (!c.ok) {
      const pid_t ffmpeg = last_run_of(src(c.source)).pid;
      ASSERT_NE(ffmpeg, 0);
      // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
      // nobody has waited for would still exist, so ESRCH shows that it was also reaped. The
      // script uses exec, so the logged pid is that of the sleep.
      EXPECT_TRUE(::kill(ffmpeg, 0) != 0 && errno == ESRCH) << "ffmpeg " << ffmpeg << " is left";
    }
  }
}

TEST_F(FakeBuild, ANewerBuildOfTheKeySurvivesTheOlderOnesEnd) {
  auto older = start("k", src("wait"));
  // Must be declared after the future. Locals are destroyed in reverse order, and a future from
  // std::async waits for its task when destroyed, so the file has to be there by then.
  ReleaseAtExit release{src("wait") + ".release"};
  // Without this wait the two threads could register in either order, and "older" and "newer"
  // would mean nothing.
  const ChildHandle first = registered("k", nullptr);
  auto newer = start("k", src("hang"));
  const ChildHandle second = registered("k", first);

  testing::write_file(src("wait") + ".release", "");
  auto older_reply = reply_of(older);
  ASSERT_TRUE(older_reply) << older_reply.error();
  EXPECT_EQ(older_reply->path, (proxies() / "k-720.mp4").string());
  {
    // The older build may take only its own handle off the list when it ends; clearing the whole
    // key would leave the newer one out of reach of the cancel below.
    auto children = jobs_.children(proxy_job_key("k"));
    ASSERT_TRUE(children);
    EXPECT_EQ(*children, std::vector<ChildHandle>{second});
  }

  ASSERT_TRUE(cancel_proxy(jobs_, "k"));
  auto newer_reply = reply_of(newer);
  // A cancel is a successful reply with `canceled` set, not an error.
  ASSERT_TRUE(newer_reply) << newer_reply.error();
  EXPECT_EQ(newer_reply->path, "");
  EXPECT_TRUE(newer_reply->canceled);
  // The canceled build left neither its unfinished file nor a mark on the finished proxy.
  EXPECT_EQ(names_in(proxies()), std::set<std::string>{"k-720.mp4"});
  EXPECT_EQ(testing::read_file(proxies() / "k-720.mp4"), "older\n");
  EXPECT_TRUE(registry_empty());
}

TEST_F(FakeBuild, ACancelBelongsToTheBuildItStopped) {
  // The canceled build's output stays open after the kill, so it is still running when
  // a newer build of the key fails: that failure is not a cancel, and the cancel is not lost.
  auto held = start("k", src("held"));
  ReleaseAtExit release{src("held") + ".release"};
  // Only the wait matters here, not the handle: a cancel sent before the build is registered would
  // succeed without stopping it.
  registered("k", nullptr);
  ASSERT_TRUE(cancel_proxy(jobs_, "k"));

  // Runs on this thread from start to end while the canceled build still waits for its output to
  // close.
  auto failed = build("k", src("fail"), fake_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "couldn't build a preview for this file");

  testing::write_file(src("held") + ".release", "");
  auto held_reply = reply_of(held);
  ASSERT_TRUE(held_reply) << held_reply.error();
  EXPECT_EQ(held_reply->path, "");
  EXPECT_TRUE(held_reply->canceled);
  EXPECT_TRUE(names_in(proxies()).empty());
  EXPECT_TRUE(registry_empty());
}

class RealBuild : public ProxyFiles {
 protected:
  Result<ProxyResult> build(const std::string& key, const std::string& source, double total_sec,
                            std::uint32_t height,
                            std::function<void(const ProxyProgress&)> on_progress = nullptr) {
    // The sidecar result is passed on unchecked, so a missing program would come back as the error
    // of make_proxy.
    ProxyServices services{data_, runner_, runner_.sidecar("ffmpeg"), jobs_,
                           std::move(on_progress)};
    return make_proxy(services, key, source, total_sec, height);
  }

  ProcessRunner runner_{testing::bin_dir()};
  Jobs jobs_;
};

TEST_F(RealBuild, BuildsA720pProxyWithAndWithoutAudio) {
  const std::string key = proxy_key(testing::media().clip);
  ASSERT_EQ(*proxy_lookup(data_, key, 720), std::nullopt);

  std::vector<ProxyProgress> events;
  auto reply = build(key, testing::media().clip, 2, 720,
                     [&](const ProxyProgress& p) { events.push_back(p); });
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(reply->canceled);
  EXPECT_EQ(reply->path, (proxies() / (key + "-720.mp4")).string());
  EXPECT_EQ(*proxy_lookup(data_, key, 720), reply->path);
  EXPECT_EQ(*proxy_lookup(data_, key, 1080), std::nullopt);
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e.key, key);
    EXPECT_EQ(e.total_sec, 2);
  }
  // The percent is the output time divided by the 2 s passed in, so 5 points leave room for a last
  // report that is 0.1 s short.
  EXPECT_NEAR(events.back().percent, 100, 5);

  auto info = testing::probe(reply->path);
  ASSERT_TRUE(info && info->video());
  EXPECT_EQ(info->video()->height, 720);
  EXPECT_TRUE(info->audio());

  // 300 is rounded up to 720, and the source has no sound, so this also shows that the optional
  // audio mapping lets such a file through.
  auto mute = build("mute", testing::media().mute, 2, 300);
  ASSERT_TRUE(mute) << mute.error();
  auto mute_info = testing::probe(mute->path);
  ASSERT_TRUE(mute_info && mute_info->video());
  EXPECT_EQ(mute_info->video()->height, 720);
  EXPECT_FALSE(mute_info->audio());
  EXPECT_EQ(names_in(proxies()), (std::set<std::string>{key + "-720.mp4", "mute-720.mp4"}));
}

// The video mapping has no "?", so ffmpeg refuses a source that has only sound.
TEST_F(RealBuild, AFileWithoutVideoLeavesNothing) {
  auto reply = build("tone", testing::media().tone, 2, 720);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "couldn't build a preview for this file");
  EXPECT_TRUE(names_in(proxies()).empty());
}

TEST_F(RealBuild, CancelMidWayStopsFfmpegAndLeavesNothing) {
  const std::string key = "long clip";
  int events = 0;
  auto reply = build(key, testing::media().long_clip, 20, 1080, [&](const ProxyProgress&) {
    // A report can only come from a running build, so canceling from here is sure to hit it
    // midway. Lines already on their way may bring further reports, hence "at least one" below.
    ++events;
    ASSERT_TRUE(cancel_proxy(jobs_, key));
  });
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->path, "");
  EXPECT_TRUE(reply->canceled);
  EXPECT_GE(events, 1);
  EXPECT_TRUE(names_in(proxies()).empty());
  // The unfinished file's name begins with the proxy's name, so this finds any ffmpeg still
  // writing it.
  EXPECT_FALSE(testing::process_running_with("long-clip-1080.mp4"));
  EXPECT_TRUE(jobs_.empty());
}

TEST_F(RealBuild, ConcurrentBuildsOfTwoKeys) {
  std::mutex mutex;
  std::map<std::string, std::vector<double>> totals_by_key;
  auto on_progress = [&](const ProxyProgress& p) {
    // Both builds may report at the same time, and adding to the map is not safe without the lock.
    std::lock_guard lock(mutex);
    totals_by_key[p.key].push_back(p.total_sec);
  };
  auto a = std::async(std::launch::async,
                      [&] { return build("key a", testing::media().clip, 2, 720, on_progress); });
  auto b = std::async(std::launch::async,
                      [&] { return build("key b", testing::media().mute, 4, 720, on_progress); });
  auto reply_a = reply_of(a);
  auto reply_b = reply_of(b);
  ASSERT_TRUE(reply_a) << reply_a.error();
  ASSERT_TRUE(reply_b) << reply_b.error();
  EXPECT_EQ(reply_a->path, (proxies() / "key-a-720.mp4").string());
  EXPECT_EQ(reply_b->path, (proxies() / "key-b-720.mp4").string());
  // No lock is needed from here on, as both builds have ended. Their lengths, 2 and 4, differ so
  // that a report under the wrong key would show.
  ASSERT_EQ(totals_by_key.size(), 2u);
  for (double total : totals_by_key["key a"]) EXPECT_EQ(total, 2);
  for (double total : totals_by_key["key b"]) EXPECT_EQ(total, 4);
  EXPECT_EQ(names_in(proxies()), (std::set<std::string>{"key-a-720.mp4", "key-b-720.mp4"}));
}

}  // namespace
}  // namespace qv
