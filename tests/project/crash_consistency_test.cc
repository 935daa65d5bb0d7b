// A save killed at any moment leaves the previous or the new document, never a mix.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "ffmpeg/runner.h"
#include "project/store.h"
#include "support/test_support.h"

namespace qv {
namespace {

TEST(CrashConsistency, KilledSavesLeaveTheOldOrTheNewDocument) {
  testing::TempDir temp;
  DataDir data_dir(temp / "data");
  const std::string old_doc = "{\"old\":true}";
  ASSERT_TRUE(library_write(data_dir, "doc", old_doc));
  const auto path = temp / "data" / "projects" / "doc.json";
  const std::string a = std::string(2 << 20, 'a') + "|A";
  const std::string b = std::string(2 << 20, 'b') + "|B";

  ProcessRunner runner(testing::bin_dir());
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int seen_new = 0;
  for (int round = 0; round < 40; ++round) {
    auto writer =
        runner.spawn(testing::bin_dir() / "store_writer", {(temp / "data").string(), "doc"});
    ASSERT_TRUE(writer) << writer.error();
    // Kill after the first save of this round started, at a random point of a later one.
    if (round % 2 == 1) {
      auto first = writer->events.next();
      ASSERT_TRUE(first && first->kind == ProcessEvent::Kind::stdout_line);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    writer->child->kill();
    while (auto event = writer->events.next()) {
      ASSERT_NE(event->kind, ProcessEvent::Kind::stderr_line) << event->text;
    }
    std::string content = testing::read_file(path);
    ASSERT_TRUE(content == old_doc || content == a || content == b)
        << "round " << round << ": " << content.size() << " bytes";
    if (content != old_doc) ++seen_new;
  }
  EXPECT_GT(seen_new, 0);
}

}  // namespace
}  // namespace qv
