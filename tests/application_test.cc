#include "application.h"

#include <gtest/gtest.h>

#include <optional>

#include "test_support.h"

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

}  // namespace
}  // namespace qv
