#include "app/application.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "app/run.h"
#include "os/owner_tag.h"
#include "support/app_fixture.h"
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

TEST(Application, StartRemovesLeftoversOfDeadProcessesOnly) {
  testing::TempDir temp;
  const auto tmp = temp / "data" / "tmp";
  const auto proxies = temp / "data" / "proxies";
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(proxies);
  // A process that has ended, and this running one under another start time: its process
  // id taken again by a newer process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string mine = owner_tag();
  const std::string dead = std::to_string(child) + "-1";
  const std::string reused = mine.substr(0, mine.find('-')) + "-1";

  struct Case {
    std::filesystem::path path;
    bool kept;
  };
  const Case cases[] = {
      {tmp / ("qv-export-" + dead + "-5"), false},
      {tmp / ("qv-export-" + reused + "-5-77"), false},
      {tmp / ("qv-export-" + mine + "-5"), true},
      {tmp / "qv-export-1734000000000000000", true},  // from before owners were recorded
      {tmp / ("qv-export-" + dead), true},            // not an export folder's name
      {tmp / ("qv-export-" + dead + "-5-6-7"), true},
      {tmp / "notes", true},
      {proxies / ("k-720.mp4.part-" + dead + "-00ff.mp4"), false},
      {proxies / ("k-1080.mp4.part-" + reused + "-00ff.mp4"), false},
      {proxies / ("k-720.mp4.part-" + mine + "-00ff.mp4"), true},
      {proxies / "k-720.mp4.part-0123456789abcdef.mp4", true},  // from before owners
      {proxies / ("k-720.mp4.part-" + dead + ".mp4"), true},    // not an unfinished build's name
      {proxies / ("k-720.mp4.part-" + dead + "-00ff.mov"), true},
      {proxies / "k-720.mp4", true},
  };
  for (const auto& c : cases) {
    if (c.path.parent_path() == tmp) {
      std::filesystem::create_directory(c.path);
      testing::write_file(c.path / "text-0.png", "png");
    } else {
      testing::write_file(c.path, "mp4");
    }
  }
  Application app(AppConfig{DataDir(temp / "data"), std::nullopt});
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(c.path), c.kept) << c.path;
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
