/*
 * Tests the storage of the current project and of library documents kept under a key, through
 * direct calls and through application commands. Documents are plain text to the store: they go to
 * a temporary file that is then renamed into place, so the tests look both at what is read back
 * and at what remains in the directory after a failure. Loads that could block or read without end
 * run in a forked child with a deadline. Failures are compared by their exact text.
 */
#include "project/store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>

#include "os/fs.h"
#include "os/unique_fd.h"
#include "support/app_fixture.h"

namespace qv {
namespace {

using testing::AppFixture;
using testing::read_file;
using testing::write_file;

// Caps the size of files this process writes while it lives; writing past the cap fails
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
  // the soft one again without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The signal is ignored before the cap is set, because its default action would end the whole
    // test process.
    saved_action_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the constructor in reverse: the cap is lifted while the signal is still ignored, so no
  // write can meet the cap under the restored action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_action_);
  }
  // A copy would restore the limit and the signal action a second time, possibly while another cap
  // is in force.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*saved_action_)(int) = SIG_DFL;
};

// The names in `dir` that begin with `prefix`.
std::set<std::string> names_starting(const std::filesystem::path& dir, const std::string& prefix) {
  // A set makes the comparison independent of the order in which the directory lists its entries.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.insert(name);
  }
  return names;
}

TEST(LibraryFileName, KeepsLettersDigitsAndDashesLowerCased) {
  struct Case {
    std::string key;
    std::string name;
  };
  // Different keys may share a name: "MyProject" and "my project" both give "myproject.json".
  // Slashes and dots disappear, so a key can't form a path. The name before ".json" is at most 80
  // characters, as the key of 100 letters shows, and is "untitled" when no character survives.
  const Case cases[] = {
      {"My Project #1", "myproject1.json"},
      {"MyProject", "myproject.json"},
      {"my project", "myproject.json"},
      {"My-Project", "my-project.json"},
      {"\xC3\x9Cn\xC3\xAF"
       "code-2",
       "ncode-2.json"},
      {"", "untitled.json"},
      {"!!!", "untitled.json"},
      {"../../etc/passwd", "etcpasswd.json"},
      {"under_score.dot", "underscoredot.json"},
      {std::string(100, 'A'), std::string(80, 'a') + ".json"},
      {[] {
         std::string key;
         // A space follows the letter at i = 0, 7, ... 63, so the key has 70 letters and 10
         // spaces, and the name keeps just the letters.
         for (int i = 0; i < 70; ++i) key += (i % 7 == 0 ? "b " : "b");
         return key;
       }(),
       std::string(70, 'b') + ".json"},
      {std::string("nul\0byte", 8), "nulbyte.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(library_file_name(c.key), c.name) << c.key;
}

TEST(ProjectStore, FreshInstallationLoadsNothingAndCreatesTheDataDirectory) {
  AppFixture f;
  auto reply = f.call("project_load");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "null");
  EXPECT_TRUE(std::filesystem::is_directory(f.data()));
}

TEST(ProjectStore, SavedTextsComeBackByteForByte) {
  AppFixture f;
  // The second and later rounds overwrite the document of the round before. Text that isn't JSON
  // must be accepted, since the store does not parse it.
  for (std::string text :
       {std::string(""), std::string("{\"tracks\":[1,2]}"),
        std::string("not json at all \xE2\x80\x94 \n"), std::string(300000, 'x')}) {
    ASSERT_TRUE(project_save(f.app().data_dir(), text));
    EXPECT_EQ(read_file(f.data() / "editor-project.json"), text);
    auto loaded = project_load(f.app().data_dir());
    ASSERT_TRUE(loaded);
    // An empty document is still a document: it must load as a present, empty string and not as
    // the missing value of a fresh installation.
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, text);
  }
  EXPECT_FALSE(std::filesystem::exists(f.data() / "editor-project.json.tmp"));
}

// project_load in a child process, so that a load that never returns fails the test instead
// of hanging it. The reply: "error: <text>", "none" or "<size> bytes".
std::string load_in_child(const DataDir& data_dir) {
  int out[2];
  // The reply travels through this pipe, as the child's memory is separate from the parent's after
  // the fork.
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe: " + os_error_text(errno);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // Should a load read without end, running out of memory takes only this child down.
    UniqueFd adjust(::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC));
    // 1000 is the highest score, which makes the child the kernel's first choice when memory runs
    // out. Failure to set it is ignored because the test works without it.
    if (adjust.get() >= 0) (void)write_all(adjust.get(), "1000");
    // Nothing may escape into the copy of the test runner.
    try {
      auto loaded = project_load(data_dir);
      std::string reply = "none";
      if (!loaded) {
        reply = "error: " + loaded.error();
      } else if (loaded->has_value()) {
        reply = std::to_string((*loaded)->size()) + " bytes";
      }
      (void)write_all(out[1], reply);
    } catch (const std::exception& e) {
      (void)write_all(out[1], std::string("exception: ") + e.what());
    }
    ::_exit(0);
  }
  // Saved at once, because the close that follows may change errno. That close is needed too:
  // while the parent held a write end, the read loop would never see the end of the pipe.
  const int fork_error = errno;
  ::close(out[1]);
  UniqueFd from_child(out[0]);
  if (child < 0) return "fork: " + os_error_text(fork_error);
  // A fixed point on the steady clock, so interrupted or repeated polls don't extend the 30
  // seconds and changes to the system time don't matter.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string reply;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd ready{from_child.get(), POLLIN, 0};
    // With no time left poll is skipped and 0 stands for a timeout. This also keeps a negative
    // value from reaching poll, which would wait forever.
    const int polled = left > 0 ? ::poll(&ready, 1, static_cast<int>(left)) : 0;
    if (polled < 0 && errno == EINTR) continue;
    // A timeout and a poll error other than an interruption both end here. The child is killed
    // first, otherwise the waitpid below could block on it.
    if (polled <= 0) {
      ::kill(child, SIGKILL);
      reply = "no reply within 30 s";
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(from_child.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the child has closed its end by exiting, so the reply is complete.
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  // Reaps the child on every path after a successful fork, so no zombie is left; an interrupted
  // wait is repeated.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return reply;
}

TEST(ProjectStore, OnlyARegularFileWithinTheSizeLimitIsRead) {
  // Growing an empty file leaves a hole, so the cases around 256 MiB need hardly any disk space.
  const auto sparse_file = [](std::uint64_t size) {
    return [size](const std::filesystem::path& path) {
      write_file(path, "");
      std::filesystem::resize_file(path, size);
    };
  };
  const std::string not_regular = "error: \"editor-project.json\" is not a regular file";
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string reply;
  };
  // Opening a FIFO for reading can block until a writer appears, and /dev/zero never ends. The
  // last two cases fix the boundary: exactly the limit is accepted, one byte more is refused.
  const Case cases[] = {
      {"a FIFO", [](const std::filesystem::path& path) { ::mkfifo(path.c_str(), 0600); },
       not_regular},
      {"a symbolic link to /dev/zero",
       [](const std::filesystem::path& path) {
         std::filesystem::create_symlink("/dev/zero", path);
       },
       not_regular},
      {"a file one byte over the limit", sparse_file(kMaxTextFileBytes + 1),
       "error: \"editor-project.json\" is larger than 256 MiB"},
      {"a file at the limit", sparse_file(kMaxTextFileBytes),
       std::to_string(kMaxTextFileBytes) + " bytes"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, since the entry made by the case before would occupy the same
    // path.
    testing::TempDir temp;
    DataDir data_dir(temp / "data");
    auto path = project_path(data_dir);
    ASSERT_TRUE(path) << path.error();
    c.make(*path);
    EXPECT_EQ(load_in_child(data_dir), c.reply) << c.what;
  }
}

TEST(LibraryStore, WriteReadDeleteThroughTheCommands) {
  AppFixture f;
  EXPECT_EQ(*f.call("library_read", R"({"key":"My Project #1"})"), "null");
  EXPECT_EQ(*f.call("library_write", R"({"key":"My Project #1","json":"{\"v\":1}"})"), "null");
  EXPECT_EQ(read_file(f.data() / "projects" / "myproject1.json"), "{\"v\":1}");
  // Keys that normalise alike share the entry.
  EXPECT_EQ(*f.call("library_read", R"({"key":"myproject1"})"), R"("{\"v\":1}")");
  EXPECT_EQ(*f.call("library_delete", R"({"key":"MYPROJECT1"})"), "null");
  EXPECT_EQ(*f.call("library_read", R"({"key":"My Project #1"})"), "null");
  // Deleting an entry that does not exist counts as success.
  EXPECT_EQ(*f.call("library_delete", R"({"key":"never written"})"), "null");
}

TEST(LibraryStore, KeysNeverLeaveTheProjectsDirectory) {
  AppFixture f;
  ASSERT_TRUE(library_write(f.app().data_dir(), "../../etc/passwd", "x"));
  EXPECT_EQ(read_file(f.data() / "projects" / "etcpasswd.json"), "x");
  // The only entry is the data directory itself, so nothing was written beside it.
  EXPECT_EQ(testing::entry_count(f.temp().path()), 1u);
}

TEST(LibraryStore, LeftoverTemporaryFileIsIgnoredThenReplaced) {
  AppFixture f;
  std::filesystem::create_directories(f.data() / "projects");
  // Imitates a save interrupted before its rename. Reading must not pick up the partial text, and
  // the next write must get past the old file.
  write_file(f.data() / "projects" / "x.json.tmp", "half a docu");
  EXPECT_EQ(*f.call("library_read", R"({"key":"x"})"), "null");
  ASSERT_TRUE(library_write(f.app().data_dir(), "x", "whole"));
  EXPECT_EQ(**library_read(f.app().data_dir(), "x"), "whole");
  EXPECT_FALSE(std::filesystem::exists(f.data() / "projects" / "x.json.tmp"));
}

TEST(LibraryStore, FailuresReplyTheSystemErrorText) {
  AppFixture f;
  const auto projects = f.data() / "projects";
  std::filesystem::create_directories(projects);

  write_file(projects / "bad.json", "ok \xFF\xFE");
  auto bad = library_read(f.app().data_dir(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");

  // A directory under the document's name makes both reading and deleting fail with EISDIR.
  std::filesystem::create_directories(projects / "dir.json");
  auto dir = library_read(f.app().data_dir(), "dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Is a directory (os error 21)");
  auto removed = library_delete(f.app().data_dir(), "dir");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Is a directory (os error 21)");

  // A write that fails part-way leaves the document as it was, and no temporary file.
  write_file(projects / "keep.json", "old");
  // The lambda confines the cap to this one write. Four bytes fit, but the text has 14, so the
  // write fails after it has begun.
  auto write = [&] {
    FileSizeLimit limit(4);
    return library_write(f.app().data_dir(), "keep", "new and longer");
  }();
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(projects / "keep.json"), "old");
  // The prefix "keep." would also match "keep.json.tmp", so a leftover temporary file would show
  // up here.
  EXPECT_EQ(names_starting(projects, "keep."), std::set<std::string>{"keep.json"});

  // So does one whose rename fails.
  std::filesystem::create_directories(projects / "taken.json" / "entry");
  // The temporary file can be written in full, but a file can't be renamed over a directory, so
  // the failure comes at the last step.
  auto rename = library_write(f.app().data_dir(), "taken", "new");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error(), "Is a directory (os error 21)");
  EXPECT_EQ(names_starting(projects, "taken."), std::set<std::string>{"taken.json"});
}

TEST(ProjectStore, UnresolvableDataDirectoryIsTheErrorText) {
  // A DataDir can hold an error instead of a path; the load passes its text on unchanged.
  DataDir nowhere(fail("could not resolve the application data directory: HOME is not set"));
  auto loaded = project_load(nowhere);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "could not resolve the application data directory: HOME is not set");

  testing::TempDir temp;
  write_file(temp / "file", "");
  // The parent of this data directory is a regular file, so the directory can't be created.
  DataDir blocked(temp / "file" / "data");
  auto saved = project_save(blocked, "x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace qv
