/*
 * Checks the export from its progress arithmetic up to whole export_render commands. The first
 * tests feed ffmpeg progress lines straight to ProgressThrottle. The rest run a real Application
 * whose ffmpeg is a shell script that picks its behaviour from the output file's name, so a name
 * such as hang.mp4 selects the scenario. A test starts an export, may wait until the script has
 * written to the partial file, may cancel, and then checks the reply, the files left behind and
 * the script's log of its runs.
 */
#include "export/export_job.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "bridge/manifest_json.h"
#include "export/media_checks.h"
#include "media/proxy_cache.h"
#include "support/app_fixture.h"
#include "support/fake_ffmpeg.h"
#include "support/test_support.h"

namespace qv {
namespace {

// Ten seconds in 10 ms steps makes each line worth 0.1 of a point, so about five lines pass for
// one that is sent.
TEST(ProgressThrottle, FirstAlwaysThenHalfPointSteps) {
  ProgressThrottle throttle(10);
  std::vector<double> sent;
  for (int ms = 0; ms <= 10000; ms += 10) {
    if (auto p = throttle.on_line("out_time_us=" + std::to_string(ms * 1000))) {
      EXPECT_EQ(p->total_sec, 10);
      sent.push_back(p->percent);
    }
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), 0);
  EXPECT_GE(sent.back(), 99.5);
  // The tiny allowance is for rounding: a step of exactly 0.5 may come out slightly smaller in
  // floating point.
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i] - sent[i - 1], 0.5 - 1e-9);
  // 20 s of 10 would be 200 percent. It is held at 100, which is no half-point step from the last
  // value sent, so nothing goes out.
  EXPECT_FALSE(throttle.on_line("out_time_us=20000000"));  // stays at 100
  EXPECT_FALSE(throttle.on_line("frame=12"));
}

// With a total of 0 there is no percentage to compare, so a repeated position is sent again
// instead of being held back, and -1 stands for the percentage. A negative position still counts
// as a readable line.
TEST(ProgressThrottle, UnknownLengthSendsEveryLineAtMinusOne) {
  ProgressThrottle throttle(0);
  for (const char* line :
       {"out_time_us=0", "out_time_us=0", "out_time=00:00:01.0", "out_time_us=-5"}) {
    auto p = throttle.on_line(line);
    ASSERT_TRUE(p) << line;
    EXPECT_EQ(p->percent, -1);
    EXPECT_GE(p->out_time_sec, 0);  // never negative
  }
}

// The export and the proxy build read positions alike, as parse_out_time_us does.
TEST(ProgressThrottle, ReadsTheLinesAsTheProxyBuildDoes) {
  struct Case {
    const char* line;
    // Empty when the line gives no position, in which case both readers must return nothing.
    std::optional<double> out_time_sec;
  };
  // The huge hour count is about 3.6e22 microseconds, while a signed 64-bit number ends near
  // 9.2e18. It must be turned down, not wrapped round to a wrong position.
  const Case cases[] = {
      {"  out_time_us=1000000\r", 1},
      {"out_time=00:00:02.5", 2.5},
      {"out_time=9999999999999:00:00", std::nullopt},  // beyond 64-bit microseconds
      {"frame=12", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both readers are made anew for each line and given a length of 0, so neither has an earlier
    // position to throttle against. No result then means that the line could not be read.
    ProgressThrottle throttle(0);
    ProxyProgressMeter proxy("key", 0, ProxyProgressMeter::Clock::now());
    auto progress = throttle.on_line(c.line);
    auto proxy_progress = proxy.on_line(c.line, ProxyProgressMeter::Clock::now());
    ASSERT_EQ(progress.has_value(), c.out_time_sec.has_value()) << c.line;
    ASSERT_EQ(proxy_progress.has_value(), c.out_time_sec.has_value()) << c.line;
    if (progress) {
      EXPECT_EQ(progress->out_time_sec, *c.out_time_sec) << c.line;
      EXPECT_EQ(proxy_progress->out_time_sec, *c.out_time_sec) << c.line;
    }
  }
}

// For a render the stand-in behaves as the output file's name says.
const testing::FakeFfmpeg kFakeFfmpeg{
    .behaviours = {
        {"*/piece-*.mp4",
         R"SH(i=0; while [ $i -le 40 ]; do echo "out_time_us=$((i*100000))"; i=$((i+1)); done
            echo data > "$last"; exit 0)SH"},
        {"*fail-loud*",
         R"SH(i=0; while [ $i -lt 20 ]; do echo "error line $i" >&2; i=$((i+1)); done; exit 3)SH"},
        {"*fail-silent*", "exit 1"},
        {"*no-output*", R"SH(rm -f "$last"; exit 0)SH"},
        {"*empty-output*", "exit 0"},
        {"*progress*",
         R"SH(i=0; while [ $i -le 40 ]; do echo "out_time_us=$((i*100000))"
              printf 'out_time=00:00:%02d.%06d\n' $((i/10)) $((i%10*100000)); i=$((i+1)); done
            echo data > "$last"; exit 0)SH"},
        {"*slow*", R"SH(echo "out_time_us=0"; sleep 1; echo data > "$last"; exit 0)SH"},
        {"*hang*", R"SH(echo partial > "$last"; echo "out_time_us=100000"; exec sleep 60)SH"},
        {"*stall*", R"SH(echo partial > "$last"
            echo "out_time_us=100000"; echo "out_time_us=100000"; exec sleep 60)SH"},
        {"*finishing*", R"SH(echo partial > "$last"; echo "out_time_us=4000000"
            i=0; while [ $i -lt 25 ]; do echo data >> "$last"; sleep 0.1; i=$((i+1)); done
            exit 0)SH"},
    }};

// Gives each test its own folder tree, with the scripted ffmpeg as the application's sidecar and
// progress events collected as they arrive.
class FakeExport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir("res"));
    std::filesystem::create_directories(dir("tmp"));
    testing::write_fake_ffmpeg(dir("res") / "ffmpeg", kFakeFfmpeg);
    // Plain text is enough for the sources, because the only ffmpeg that gets to open them is the
    // script.
    testing::write_file(dir("a.mp4"), "video");
    testing::write_file(dir("m.wav"), "audio");
    // Set before the application exists, so that temporary folders made outside the data directory
    // land where temp_dirs_left counts them. The variable belongs to the whole process, hence the
    // reset in TearDown.
    setenv("TMPDIR", dir("tmp").c_str(), 1);
    app_ = std::make_unique<Application>(AppConfig{DataDir(dir("data")), dir("res")});
    events_ =
        app_->events().add_listener([this](std::string_view event, const std::string& payload) {
          // Test bodies read progress_ under the same mutex, so an event delivered on another
          // thread cannot change the vector during the read.
          std::lock_guard lock(mutex_);
          if (event == "export://progress") progress_.push_back(payload);
        });
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  std::filesystem::path dir(const char* name) const { return temp_.path() / name; }

  std::string manifest(const std::string& output, const std::string& rest = "") {
    return R"({"manifest":)" + manifest_object(output, rest) + "}";
  }
  // The manifest alone, as decode_manifest takes it; manifest() wraps it as the command's
  // argument. The text in rest follows the video array directly, so it has to begin with a comma.
  // The edit lasts 4 s, which matches the positions the script prints, 0 to 4.0 s.
  std::string manifest_object(const std::string& output, const std::string& rest = "") {
    return R"({"version":1,"output":{"path":")" + (temp_.path() / output).string() +
           R"(","width":320,"height":180,"fps":30},"durationSec":4,"video":[{"sourcePath":")" +
           dir("a.mp4").string() + R"(","srcInSec":0,"durSec":4,"atSec":0}])" + rest + "}";
  }

  // Returns at once, so that a test can cancel or start a second export while this one runs;
  // call() waits for its reply.
  std::future<Reply> start(std::string args) {
    return testing::invoke_async(*app_, "export_render", std::move(args));
  }

  Reply call(std::string_view command, std::string args) {
    return testing::invoke_and_wait(*app_, command, std::move(args));
  }

  // Waits until the fake runs: it has written into the file it renders into, beside the
  // output (which the export makes, empty, before it starts ffmpeg).
  void wait_until_running(const std::string& output) {
    auto rendering = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
        // The size matters as well as the name: the file exists, empty, before ffmpeg starts, so
        // the name alone would end the wait too early.
        if (entry.path().filename().string().starts_with("." + output + ".part-") &&
            entry.file_size() > 0) {
          return true;
        }
      }
      return false;
    };
    // Gives up after about 5 s, so an export that fails early fails the test and does not hang it.
    for (int i = 0; i < 500 && !rendering(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(rendering());
  }

  // Exports through the command keep their folders under the data directory.
  std::size_t temp_dirs_left() const {
    // This folder may not have been made yet, and a missing one counts as holding nothing.
    const auto data_tmp = dir("data") / "tmp";
    return testing::entry_count(dir("tmp")) +
           (std::filesystem::exists(data_tmp) ? testing::entry_count(data_tmp) : 0);
  }

  // Declared before app_ and therefore destroyed after it, so the folder outlives the application
  // that works in it.
  testing::TempDir temp_;
  std::unique_ptr<Application> app_;
  int events_ = 0;
  std::mutex mutex_;
  std::vector<std::string> progress_;
};

// Captions and an overlay make the plan write files into its temporary directory.
const std::string kWithFiles =
    R"(,"captionAss":"[Script Info]\n","overlays":[{"text":"hi","atSec":0,"durSec":1,"yFrac":0.5,"color":"#fff","sizePct":5}])";

TEST_F(FakeExport, OutcomesAndTheirTexts) {
  std::string loud;
  for (int i = 4; i < 20; ++i)
    loud += (i > 4 ? "\n" : "") + std::string("error line ") + std::to_string(i);
  struct Case {
    const char* output;
    std::string reply_or_error;
    bool ok;
  };
  // The last two cases exit with 0, so success also depends on the file: one run deletes it, the
  // other leaves it as empty as the export made it. A failure without any error output falls back
  // to the exit code.
  const Case cases[] = {
      {"progress.mp4",
       R"({"outputPath":")" + (temp_.path() / "progress.mp4").string() + R"(","canceled":false})",
       true},
      {"fail-loud.mp4", "export failed: " + loud, false},
      {"fail-silent.mp4", "export failed: ffmpeg exited with code 1", false},
      {"no-output.mp4", "export finished but no output file was written", false},
      {"empty-output.mp4", "export produced an empty file", false},
  };
  for (const auto& c : cases) {
    Reply reply = start(manifest(c.output, kWithFiles)).get();
    ASSERT_EQ(reply.ok(), c.ok) << c.output << ": " << (reply ? *reply : reply.error());
    EXPECT_EQ(reply ? *reply : reply.error(), c.reply_or_error);
    EXPECT_EQ(temp_dirs_left(), 0u) << c.output;  // removed on every way out
  }
}

// The dry run is the export with another runner: the arguments it shows are those ffmpeg
// gets, but for the random parts of the temporary names, and it makes nothing.
TEST_F(FakeExport, TheDryRunShowsTheRunTheExportMakes) {
  auto dry_run = std::make_shared<DryRunPlanRunner>();
  app_->set_plan_runner(dry_run);
  Reply shown = call("export_render", manifest("progress.mp4", kWithFiles));
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_TRUE(dry_run->plan());
  EXPECT_EQ(temp_dirs_left(), 0u);
  for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
  }

  // Null brings back the ordinary runner, so the same manifest now really runs the script.
  app_->set_plan_runner(nullptr);
  Reply made = call("export_render", manifest("progress.mp4", kWithFiles));
  ASSERT_TRUE(made) << made.error();
  const auto runs = testing::logged_runs(dir("res") / "ffmpeg");
  ASSERT_FALSE(runs.empty());
  // The log also holds the checks made before rendering; the render is the last run.
  const std::string last_run = runs.back().args;
  // Process numbers, counters and random digits in temporary names differ between two runs, so
  // both sides get the same placeholders before they are compared.
  auto without_random_parts = [](std::string text) {
    text = std::regex_replace(text, std::regex("qv-export-[0-9-]+"), "qv-export-N");
    return std::regex_replace(text, std::regex("\\.part-[0-9]+-[0-9]+-[0-9a-f]{16}"), ".part-N");
  };
  EXPECT_EQ(without_random_parts(last_run), without_random_parts(join(dry_run->plan()->args, " ")));
}

TEST_F(FakeExport, TheErrorTailKeepsTheLast400Characters) {
  // 16 lines of 60 characters: only the end survives.
  std::string script = testing::read_file(dir("res") / "ffmpeg");
  // The 13 replaced characters are exactly the text being searched for, so the rest of the
  // script's loop stays as it was. Each line now ends in a two-byte character.
  script.replace(script.find("error line $i"), 13,
                 "line $i xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\xC3\xA9");
  testing::write_file(dir("res") / "ffmpeg", script);
  Reply reply = start(manifest("fail-loud.mp4")).get();
  ASSERT_FALSE(reply);
  const std::string text = reply.error().substr(std::string("export failed: ").size());
  std::size_t characters = 0;
  // Counts the bytes that begin a UTF-8 character: in C3 A9 the first counts, and A9, whose top
  // bits are 10, does not.
  for (char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  EXPECT_EQ(characters, 400u);  // characters, not bytes: no "é" is cut in half
  EXPECT_TRUE(text.ends_with("x\xC3\xA9"));
  EXPECT_NE(text.find("line 19 "), std::string::npos);
}

TEST_F(FakeExport, ProgressEventsAreOrderedAndThrottled) {
  ASSERT_TRUE(start(manifest("progress.mp4")).get());
  std::lock_guard lock(mutex_);
  ASSERT_GE(progress_.size(), 2u);
  // The first position is reported even at 0, and the last must reach 100 so that a progress bar
  // ends full.
  EXPECT_EQ(progress_.front(), R"({"percent":0,"outTimeSec":0,"totalSec":4})");
  EXPECT_EQ(progress_.back(), R"({"percent":100,"outTimeSec":4,"totalSec":4})");
  // 41 positions, each given twice (out_time_us and out_time): one event per 2.5 points.
  EXPECT_EQ(progress_.size(), 41u);
}

TEST_F(FakeExport, CancelStopsItDeletesThePartialFileAndCleansUp) {
  EXPECT_EQ(*call("cancel_export", "{}"), "null");  // nothing running: fine
  auto reply = start(manifest("hang.mp4", kWithFiles));
  // Without this wait the cancel could arrive before ffmpeg runs, and the partial file would not
  // be put to the test.
  wait_until_running("hang.mp4");
  EXPECT_EQ(*call("cancel_export", "{}"), "null");
  // The script sleeps for 60 s, so an answer within 30 s can only come from the cancel.
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A cancel is a successful reply with an empty path, not an error.
  EXPECT_EQ(*reply.get(), R"({"outputPath":"","canceled":true})");
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "hang.mp4"));
  EXPECT_EQ(temp_dirs_left(), 0u);
  EXPECT_EQ(*call("cancel_export", "{}"), "null");
}

// Exports and proxy builds share one registry: a proxy whose key happens to be the
// export's must not reach the export.
TEST_F(FakeExport, AProxyCancelNeverStopsTheExport) {
  auto reply = start(manifest("hang.mp4"));
  wait_until_running("hang.mp4");
  EXPECT_EQ(*call("cancel_proxy", R"({"key":"export"})"), "null");
  // The export's ffmpeg must still be registered after the proxy cancel; a stopped export would
  // have no child here.
  auto children = app_->jobs().children(kExportJobKey);
  ASSERT_TRUE(children);
  EXPECT_EQ(children->size(), 1u);
  // Ends the export for real, since the script would otherwise sleep on for a minute.
  EXPECT_EQ(*call("cancel_export", "{}"), "null");
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(*reply.get(), R"({"outputPath":"","canceled":true})");
}

TEST_F(FakeExport, AStalledRunIsStoppedAndLeavesNothing) {
  struct Case {
    const char* output;
    std::string reply_or_error;
    bool ok;
  };
  const Case cases[] = {
      {"stall.mp4", "export failed: ffmpeg made no progress for 1 s", false},
      // At the full length ffmpeg writes the trailer and moves the index: it prints nothing
      // for a while but keeps writing its file.
      {"finishing.mp4", (temp_.path() / "finishing.mp4").string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto manifest = decode_manifest(manifest_object(c.output, kWithFiles));
    ASSERT_TRUE(manifest) << manifest.error();
    // Called directly and not through the command, so that the stall limit can be set to 1 s. The
    // finishing script stays silent for about 2.5 s, well over that limit, and survives only
    // because its file keeps growing.
    ExportServices services{app_->runner(), app_->media_checks(),   app_->font_dirs(), app_->jobs(),
                            nullptr,        std::chrono::seconds(1)};
    auto result = export_render(*manifest, services);
    ASSERT_EQ(result.ok(), c.ok) << (result ? result->output_path : result.error());
    EXPECT_EQ(result ? result->output_path : result.error(), c.reply_or_error);
    EXPECT_EQ(std::filesystem::exists(temp_.path() / c.output), c.ok);
    EXPECT_EQ(temp_dirs_left(), 0u);
    // The registry entry must go on failure as well as on success, or a later cancel would find an
    // export that has ended.
    EXPECT_EQ(app_->jobs().children(kExportJobKey), std::nullopt);
  }
  const auto runs = testing::logged_runs(dir("res") / "ffmpeg");
  // The log covers both cases, so the stalled render is picked out by its partial file's name.
  const auto stalled = std::find_if(runs.begin(), runs.end(), [](const testing::LoggedRun& run) {
    return run.args.find(".stall.mp4.part-") != std::string::npos;
  });
  ASSERT_NE(stalled, runs.end());
  const pid_t ffmpeg = stalled->pid;
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
  // has waited for still exists, so ESRCH shows that it was both stopped and reaped.
  EXPECT_TRUE(::kill(ffmpeg, 0) != 0 && errno == ESRCH) << "ffmpeg " << ffmpeg << " is left";
}

TEST_F(FakeExport, OverlappingExportsKeepTheirOwnHandles) {
  auto slow = start(manifest("slow.mp4"));
  // The slow export's ffmpeg must be the registered one before the second export starts.
  auto registered = [this] {
    // There may be no entry yet, or one without a child, and neither means that ffmpeg has
    // started.
    auto children = app_->jobs().children(kExportJobKey);
    return children && !children->empty();
  };
  for (int i = 0; i < 1000 && !registered(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto hanging = start(manifest("hang.mp4"));
  wait_until_running("hang.mp4");
  // The earlier export ends first; it must not take the running one's handle with it.
  ASSERT_TRUE(slow.get());
  // Only the hanging export is left, so the cancel works only if the slow one removed its own
  // handle and no other.
  EXPECT_EQ(*call("cancel_export", "{}"), "null");
  ASSERT_EQ(hanging.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(*hanging.get(), R"({"outputPath":"","canceled":true})");
}

TEST_F(FakeExport, PreflightIsRememberedPerFileVersionAndPerBinary) {
  const std::string audio = R"(,"captionAss":"x","audio":[{"sourcePath":")" +
                            dir("m.wav").string() +
                            R"(","srcInSec":0,"durSec":1,"atSec":0,"gain":1}])";
  // Counts how often a piece of a command line occurs in the script's log, which grows over the
  // whole test; the expected numbers are therefore running totals.
  auto runs = [&](const char* needle) {
    std::string log = testing::read_file(dir("res") / "runs.log");
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find(needle, at)) != std::string::npos; ++at) ++count;
    return count;
  };
  ASSERT_TRUE(start(manifest("progress.mp4", audio)).get());
  ASSERT_TRUE(start(manifest("progress.mp4", audio)).get());
  // The clip and the sound, once each.
  EXPECT_EQ(runs("-hide_banner -loglevel trace -i "), 2u);
  EXPECT_EQ(runs("-hide_banner -filters"), 1u);
  // Only the sound changes, so one more probe is expected, 2 becoming 3, while the clip's earlier
  // result still serves.
  testing::write_file(dir("m.wav"), "edited audio");
  ASSERT_TRUE(start(manifest("progress.mp4", audio)).get());
  EXPECT_EQ(runs("-hide_banner -loglevel trace -i "), 3u);
}

TEST_F(FakeExport, MissingSidecarIsItsOwnError) {
  // SetUp has already built the application, so the failure shows up when the export tries to
  // start ffmpeg. Its text lacks the "export failed:" prefix that a run which started and failed
  // gets.
  std::filesystem::remove(dir("res") / "ffmpeg");
  Reply reply = start(manifest("progress.mp4")).get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "ffmpeg failed to start: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv
