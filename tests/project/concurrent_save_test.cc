// The app and the `qv` command line save into one data directory, so two processes can save
// the same document at the same moment: each save must report what became of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "os/fs.h"
#include "os/unique_fd.h"
#include "project/store.h"
#include "support/test_support.h"

namespace qv {
namespace {

// A process that saves `json` under `key` once `go` reads end-of-file, and writes the save's
// error text, if any, to its end of `result`.
struct Saver {
  pid_t pid = -1;
  UniqueFd result;
};

Saver start_saver(const DataDir& data_dir, const std::string& key, const std::string& json,
                  const UniqueFd& go, const UniqueFd& go_writer) {
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    ::close(go_writer.get());
    char byte;
    while (::read(go.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    // Nothing may escape into the copy of the test runner.
    try {
      auto saved = library_write(data_dir, key, json);
      if (!saved) (void)write_all(result[1], saved.error());
    } catch (const std::exception& e) {
      (void)write_all(result[1], std::string("exception: ") + e.what());
    }
    ::_exit(0);
  }
  ::close(result[1]);
  if (pid < 0) ::close(result[0]);
  return {pid, UniqueFd(pid < 0 ? -1 : result[0])};
}

// The saver's error text ("" when its save succeeded), once it has exited.
std::string finish(Saver& saver) {
  std::string error;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(saver.result.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    error.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(saver.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) error += "saver ended abnormally";
  return error;
}

TEST(ConcurrentSaves, EverySaveSucceedsAndTheEntryHoldsOneOfThemWhole) {
  testing::TempDir temp;
  DataDir data_dir(temp / "data");
  ASSERT_TRUE(library_write(data_dir, "doc", "{}"));
  const auto projects = temp / "data" / "projects";

  for (int pair = 0; pair < 60; ++pair) {
    const std::string tag = std::to_string(pair);
    const std::string docs[2] = {std::string(256 << 10, 'a') + "|A" + tag,
                                 std::string(256 << 10, 'b') + "|B" + tag};
    int go_pipe[2];
    ASSERT_EQ(::pipe2(go_pipe, O_CLOEXEC), 0);
    UniqueFd go(go_pipe[0]), go_writer(go_pipe[1]);
    Saver savers[2];
    for (int i = 0; i < 2; ++i) {
      savers[i] = start_saver(data_dir, "doc", docs[i], go, go_writer);
      ASSERT_GE(savers[i].pid, 0) << os_error_text(errno);
    }
    go_writer.reset();  // both start now
    std::string errors[2];
    for (int i = 0; i < 2; ++i) errors[i] = finish(savers[i]);
    EXPECT_EQ(errors[0], "") << "pair " << pair << ", first save";
    EXPECT_EQ(errors[1], "") << "pair " << pair << ", second save";

    const std::string stored = testing::read_file(projects / "doc.json");
    const bool stored_a_success =
        (stored == docs[0] && errors[0].empty()) || (stored == docs[1] && errors[1].empty());
    ASSERT_TRUE(stored_a_success) << "pair " << pair << ": the entry holds " << stored.size()
                                  << " bytes ending \""
                                  << stored.substr(stored.size() > 8 ? stored.size() - 8 : 0)
                                  << "\", which no successful save wrote";
  }
  // Every save renamed its temporary file away.
  EXPECT_EQ(testing::entry_count(projects), 1u);
}

}  // namespace
}  // namespace qv
