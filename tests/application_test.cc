/*
 * Checks what an Application does to its child processes when it is destroyed, and what run()
 * prints and returns when the update endpoint cannot be used. Each case builds its application
 * over a fresh temporary data directory, so no state passes between them.
 */
#include "application.h"

#include <gtest/gtest.h>

#include <optional>

#include "app_fixture.h"
#include "run.h"
#include "test_support.h"

namespace qv {
namespace {

TEST(Application, ExitKillsTheChildrenItStartedWithoutWaitingForThem) {
  testing::TempDir temp;
  // Declared outside the block so that the stream outlives the application, whose destructor at
  // the closing brace is what ends the child.
  std::optional<ProcessStream> events;
  {
    Application app(AppConfig{DataDir(temp / "data"), std::nullopt});
    auto sleeper = app.runner().spawn("/bin/sleep", {"600"});
    ASSERT_TRUE(sleeper) << sleeper.error();
    events.emplace(std::move(sleeper->events));
  }
  // Reads until the stream runs dry and keeps the final event, since others may come before the
  // termination.
  std::optional<ProcessEvent> last;
  while (auto event = events->next()) last = event;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, ProcessEvent::Kind::terminated);
  EXPECT_EQ(last->exit_code, std::nullopt);  // killed, not exited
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
    // Getting 7 back shows that run() reached the callback and passed its status on, even with the
    // http endpoint.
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
      // rfind with position 0 matches only at the start, so this is a prefix test; the reason that
      // follows is left open. The single newline counted below shows the message is one line,
      // printed once.
      EXPECT_EQ(err.rfind("updater unavailable (self-update disabled): ", 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
      EXPECT_EQ(update_reply.rfind("updates are unavailable: ", 0), 0u) << update_reply;
    }
  }
}

}  // namespace
}  // namespace qv
