#include "ffmpeg/jobs.h"

#include "ffmpeg/run_watch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace qv {
namespace {

// A running child that tells how it was ended: code 7 when the test ends it with SIGTERM,
// no code when a job killed it (SIGKILL).
class Sleeper {
 public:
  explicit Sleeper(ProcessRunner& runner) {
    auto spawned = runner.spawn(
        "/bin/sh", {"-c", "trap 'exit 7' TERM; echo ready; while :; do sleep 0.1; done"});
    if (!spawned) {
      ADD_FAILURE() << spawned.error();
      return;
    }
    process_.emplace(std::move(*spawned));
    auto first = process_->events.next();  // the trap is set
    EXPECT_TRUE(first && first->text == "ready");
  }
  const ChildHandle& child() const { return process_->child; }

  // Whether a job killed the child; a child left alone is ended here.
  bool killed() {
    if (!child()->reaped()) ::kill(child()->pid(), SIGTERM);
    auto end = read_to_end(*process_, nullptr, nullptr);
    return end && !end->exit_code;
  }

 private:
  std::optional<SpawnedProcess> process_;
};

TEST(Jobs, ANewerJobOfAKeyNeitherTakesNorLosesTheOldersCancel) {
  ProcessRunner runner{testing::bin_dir()};
  Jobs jobs;

  {
    SCOPED_TRACE("the cancel reaches the newer job only");
    Sleeper a(runner), b(runner), other(runner);
    auto older = jobs.begin("k", a.child());
    auto newer = jobs.begin("k", b.child());
    auto elsewhere = jobs.begin("other", other.child());
    jobs.cancel("k");
    EXPECT_FALSE(older->stopping());
    EXPECT_TRUE(newer->stopping());
    EXPECT_FALSE(elsewhere->stopping());
    EXPECT_FALSE(older->finish());
    EXPECT_TRUE(newer->finish());
    EXPECT_FALSE(elsewhere->finish());
    EXPECT_FALSE(a.killed());
    EXPECT_TRUE(b.killed());
    EXPECT_FALSE(other.killed());
    EXPECT_TRUE(jobs.empty());
  }
  {
    SCOPED_TRACE("a canceled job keeps its mark when a newer one starts");
    Sleeper a(runner), b(runner);
    auto older = jobs.begin("k", a.child());
    jobs.cancel("k");
    auto newer = jobs.begin("k", b.child());
    EXPECT_FALSE(newer->finish());
    EXPECT_TRUE(older->finish());
    EXPECT_TRUE(older->finish());  // asked again, the answer stays
    EXPECT_TRUE(a.killed());
    EXPECT_FALSE(b.killed());
    EXPECT_TRUE(jobs.empty());
  }
  {
    SCOPED_TRACE("the older job ending leaves the newer registered");
    Sleeper a(runner), b(runner);
    auto older = jobs.begin("k", a.child());
    auto newer = jobs.begin("k", b.child());
    EXPECT_FALSE(older->finish());
    EXPECT_EQ(jobs.children("k"), std::vector<ChildHandle>{b.child()});
    jobs.cancel("k");
    EXPECT_TRUE(newer->finish());
    EXPECT_FALSE(a.killed());
    EXPECT_TRUE(b.killed());
    EXPECT_TRUE(jobs.empty());
  }
  jobs.cancel("never started");
  EXPECT_TRUE(jobs.empty());
}

TEST(Jobs, AStoppedJobKillsWhatJoinsItAndStopsOnce) {
  ProcessRunner runner{testing::bin_dir()};
  Jobs jobs;
  Sleeper running(runner), late(runner), released(runner);
  auto job = jobs.begin("k");
  EXPECT_TRUE(job->adopt(running.child()));
  EXPECT_TRUE(job->adopt(released.child()));
  job->release(released.child());
  EXPECT_EQ(jobs.children("k"), std::vector<ChildHandle>{running.child()});

  EXPECT_TRUE(job->stop());
  EXPECT_FALSE(job->stop());  // only the first cause of the end counts
  EXPECT_TRUE(job->stopping());
  EXPECT_FALSE(job->adopt(late.child()));
  EXPECT_TRUE(running.killed());
  EXPECT_TRUE(late.killed());
  EXPECT_FALSE(released.killed());
  // Stopped from within, not canceled; and still registered until it finishes.
  EXPECT_TRUE(jobs.children("k"));
  EXPECT_FALSE(job->finish());
  EXPECT_EQ(jobs.children("k"), std::nullopt);
}

}  // namespace
}  // namespace qv
