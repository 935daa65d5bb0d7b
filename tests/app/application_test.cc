#include "app/application.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "app/run.h"
#include "support/app_fixture.h"
#include "support/lease_holder.h"
#include "support/test_support.h"

namespace qv {
namespace {

TEST(Application, ExitKillsTheChildrenItStartedWithoutWaitingForThem) {
  testing::TempDir temp;
  std::optional<ProcessStream> events;
  {
    Application app(AppConfig{DataDir(temp / "data"), std::nullopt});
    auto sleeper = app.runner().spawn("/bin/sleep", {"600"});
    ASSERT_TRUE(sleeper) << sleeper.error();
    events.emplace(std::move(sleeper->events));
  }
  std::optional<ProcessEvent> last;
  while (auto event = events->next()) last = event;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, ProcessEvent::Kind::terminated);
  EXPECT_EQ(last->exit_code, std::nullopt);  // killed, not exited
}

// What a start removes: entries of the shapes the app makes that no process holds. Those a
// running process holds (another window, a qv in another PID namespace) and anything else
// stay.
TEST(Application, StartRemovesLeftoversNoRunningProcessHolds) {
  testing::TempDir temp;
  const auto tmp = temp / "data" / "tmp";
  const auto proxies = temp / "data" / "proxies";
  const auto install = temp / "app";
  for (const auto& dir : {tmp, proxies, install}) std::filesystem::create_directories(dir);
  const std::string tag = "4242-77";  // whose it was says nothing: only the lease does
  const std::string hex = "0123456789abcdef";
  const auto render = temp / (".out.mp4.part-" + tag + "-" + hex + ".mp4");
  const auto user_file = temp / "notes.mp4";

  enum Kind { folder, file };
  struct Case {
    std::filesystem::path path;
    Kind kind;
    bool held;  // by a running process
    bool kept;
  };
  const Case cases[] = {
      {tmp / ("qv-export-" + tag + "-5"), folder, false, false},
      {tmp / ("qv-export-" + tag + "-5-77"), folder, false, false},
      {tmp / ("qv-export-" + tag + "-6"), folder, true, true},
      {tmp / "qv-export-1734000000000000000", folder, false, true},  // from before owners
      {tmp / ("qv-export-" + tag), folder, false, true},             // not an export folder's name
      {tmp / ("qv-export-" + tag + "-5-6-7"), folder, false, true},
      {tmp / "notes", folder, false, true},
      {proxies / ("k-720.mp4.part-" + tag + "-00ff.mp4"), file, false, false},
      {proxies / ("k-1080.mp4.part-" + tag + "-00ff.mp4"), file, true, true},
      {proxies / "k-720.mp4.part-0123456789abcdef.mp4", file, false, true},  // from before owners
      {proxies / ("k-720.mp4.part-" + tag + ".mp4"), file, false, true},     // not a build's name
      {proxies / ("k-720.mp4.part-" + tag + "-00ff.mov"), file, false, true},
      {proxies / "k-720.mp4", file, false, true},
      {proxies / ("k-a1.flac.part-" + tag + "-00ff.flac"), file, false, false},
      {proxies / ("k-a2.flac.part-" + tag + "-00ff.flac"), file, true, true},
      {proxies / ("k-a1.flac.part-" + tag + "-00ff.mp4"), file, false, true},
      {proxies / "k-a1.flac", file, false, true},
      // The record of a dead export takes the render file it names along; one naming
      // anything else goes alone.
      {tmp / ("qv-render-" + tag + "-" + hex), file, false, false},
      {render, file, false, false},
      {tmp / ("qv-render-" + tag + "-fedcba9876543210"), file, false, false},
      {user_file, file, false, true},
      {tmp / ("qv-render-" + tag + "-00000000000000ff"), file, true, true},
      {tmp / ("qv-render-" + tag + "-00ff"), file, false, true},
      // An update killed on the way left its staging folder beside the install.
      {temp / "app.update-a1B2c3", folder, false, false},
      {temp / "app.update-d4E5f6", folder, true, true},
      {temp / "app.update-a1B2c3x", folder, false, true},
      {temp / "other.update-a1B2c3", folder, false, true},
  };
  std::vector<std::filesystem::path> held;
  for (const auto& c : cases) {
    if (c.kind == folder) {
      std::filesystem::create_directory(c.path);
      testing::write_file(c.path / "text-0.png", "png");
    } else {
      testing::write_file(c.path, "mp4");
    }
    if (c.held) held.push_back(c.path);
  }
  testing::write_file(tmp / ("qv-render-" + tag + "-" + hex), render.string());
  testing::write_file(tmp / ("qv-render-" + tag + "-fedcba9876543210"), user_file.string());
  testing::LeaseHolder holder(held);
  ASSERT_TRUE(holder.held());

  AppConfig config{DataDir(temp / "data"), std::nullopt};
  config.update.install_dir = install;
  { Application app(std::move(config)); }  // the sweep's small work is done by the end
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(c.path), c.kept) << c.path;
}

// The sweep runs beside the start, not before it: while another process sweeps the same
// data directory (holds it), a start answers at once and leaves the sweep to that one.
TEST(Application, StartsWithoutWaitingForTheSweep) {
  testing::TempDir temp;
  const auto dead = temp / "data" / "tmp" / "qv-export-1-2-3";
  std::filesystem::create_directories(dead);
  testing::LeaseHolder other_sweep({temp / "data"});
  ASSERT_TRUE(other_sweep.held());
  {
    Application app(AppConfig{DataDir(temp / "data"), std::nullopt});
    EXPECT_EQ(*testing::invoke_and_wait(app, "paths_exist", R"({"paths":[]})"), "[]");
  }
  EXPECT_TRUE(std::filesystem::exists(dead));
  other_sweep.kill();
  { Application app(AppConfig{DataDir(temp / "data"), std::nullopt}); }
  EXPECT_FALSE(std::filesystem::exists(dead));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(Run, SaysOnceAtStartWhenSelfUpdateIsDisabledAndRunsOn) {
  struct Case {
    std::string endpoint;
    bool usable;
  };
  const Case cases[] = {
      {"https://updates.quorvane.studio/updates/latest.json", true},
      {"http://updates.quorvane.studio/updates/latest.json", false},  // not https
  };
  for (const auto& c : cases) {
    testing::TempDir temp;
    AppConfig config{DataDir(temp / "data"), std::nullopt};
    config.update.endpoint = c.endpoint;
    ::testing::internal::CaptureStderr();
    std::string update_reply;
    int status = run(
        [&](Application& app) {
          if (c.usable) return 7;  // checking would reach out to the real update host
          Reply reply = testing::invoke_and_wait(app, "update_check");
          update_reply = reply ? *reply : reply.error();
          return 7;
        },
        std::move(config));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 7);
    if (c.usable) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind("updater unavailable (self-update disabled): ", 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
      EXPECT_EQ(update_reply.rfind("updates are unavailable: ", 0), 0u) << update_reply;
    }
  }
}

}  // namespace
}  // namespace qv
