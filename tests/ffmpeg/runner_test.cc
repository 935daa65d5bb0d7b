/*
 * Runs real child processes, mostly small shell scripts, to check how ProcessRunner starts, reads,
 * watches and kills them. run() collects the raw bytes of both pipes until the child ends, while
 * spawn() gives a child handle and a stream of events: decoded lines, read errors and one last
 * `terminated` event. read_to_end() consumes such a stream, hands lines to callbacks and can stop
 * a child that stalls. The tests time children with named pipes where order matters, and give them
 * a bounded life so that a fault fails a test instead of hanging it.
 */
#include "ffmpeg/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg/run_watch.h"
#include "os/install_layout.h"
#include "support/test_support.h"

namespace qv {
namespace {

using Kind = ProcessEvent::Kind;
using qv::testing::bin_dir;
using qv::testing::read_file;
using qv::testing::TempDir;
using qv::testing::write_file;

const std::filesystem::path kSh = "/bin/sh";
// Also the longest piece of a line that the stream delivers, as SplitsOverlongLinesIntoPieces
// checks.
constexpr std::size_t kMiB = std::size_t{1} << 20;
// U+FFFD in UTF-8, which the stream puts in place of a byte that is not valid UTF-8. run() leaves
// such bytes as they are.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Arguments for `/bin/sh -c script`; `extra` become $1, $2, ...
std::vector<std::string> sh_args(std::string script, std::vector<std::string> extra = {}) {
  // The shell takes the first argument after the script as $0, so "sh" fills that place and
  // `extra` starts at $1.
  std::vector<std::string> args{"-c", std::move(script), "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Every event up to the end of the stream, checking that the end stays the end.
std::vector<ProcessEvent> drain(ProcessStream& stream) {
  std::vector<ProcessEvent> events;
  while (auto event = stream.next()) events.push_back(std::move(*event));
  EXPECT_FALSE(stream.next().has_value());
  return events;
}

// Keeps the order within one kind. The order between standard output and standard error is lost
// here, as two pipes give no fixed order unless the child waits between its lines.
std::vector<std::string> texts(const std::vector<ProcessEvent>& events, Kind kind) {
  std::vector<std::string> out;
  for (const ProcessEvent& event : events) {
    if (event.kind == kind) out.push_back(event.text);
  }
  return out;
}

// Checks that `events` ends with its only `terminated` event, carrying `code`.
void expect_terminated(const std::vector<ProcessEvent>& events, std::optional<int> code) {
  // back() on an empty vector is undefined, so the helper has to return here. An ASSERT leaves
  // only this function; the calling test goes on.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, Kind::terminated);
  EXPECT_EQ(events.back().exit_code, code);
  EXPECT_EQ(texts(events, Kind::terminated).size(), 1u);
}

// For tests where the start is taken for granted. Without a process there is nothing to return, so
// a failed start aborts the whole test program, not just the test at hand.
SpawnedProcess spawn_ok(ProcessRunner& runner, const std::filesystem::path& program,
                        const std::vector<std::string>& args) {
  auto spawned = runner.spawn(program, args);
  if (!spawned) {
    ADD_FAILURE() << "spawn failed: " << spawned.error();
    std::abort();
  }
  return std::move(spawned).value();
}

// A named pipe a child blocks on (`read x < fifo`) until the test opens it.
class Gate {
 public:
  explicit Gate(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
  }
  ~Gate() {
    // A gate that was never opened has no descriptor to close.
    if (fd_ >= 0) ::close(fd_);
  }
  const std::filesystem::path& path() const { return path_; }
  // Read-write, so the open neither blocks nor loses the line when the child is not there
  // yet; the descriptor stays open until the gate is destroyed.
  void open() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(::write(fd_, "\n", 1), 1);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Polls `done` with a generous bound, only so that a broken runner fails instead of hanging.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // `done` is asked before the clock is looked at, so a condition that is already true succeeds
  // without a wait.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// ---- Running to completion ----

TEST(RunTest, ReturnsRawOutputAndExitCode) {
  TempDir dir;
  // The lengths are given because both strings hold a NUL, where construction from a plain literal
  // would stop.
  const std::string out_bytes("out \xFF\xFE invalid\0nul\r\nno final newline", 35);
  const std::string err_bytes("err \x80\n\0", 7);
  write_file(dir / "out", out_bytes);
  write_file(dir / "err", err_bytes);
  struct Case {
    const char* ending;
    std::optional<int> code;
  };
  // In the last case the shell kills itself after both files are written: the output is still
  // complete, but a child ended by a signal has no exit code.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", std::nullopt}};
  ProcessRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    auto output = runner.run(kSh, sh_args(std::string("cat \"$1\"; cat \"$2\" >&2; ") + c.ending,
                                          {(dir / "out").string(), (dir / "err").string()}));
    ASSERT_TRUE(output.ok()) << output.error();
    EXPECT_EQ(output->stdout_bytes, out_bytes);
    EXPECT_EQ(output->stderr_bytes, err_bytes);
    EXPECT_EQ(output->exit_code, c.code);
  }
}

// The script's final `exit 0` keeps cat from being its last command. Some shells replace
// themselves with the last command, and /proc/$$/cmdline would then show cat's arguments instead
// of the shell's.
TEST(RunTest, PassesTheArgumentVectorUnchanged) {
  // No shell in between: spaces, quotes, globs, `$` and empty arguments arrive as given,
  // and argv[0] is the program path.
  const std::string script = "cat /proc/$$/cmdline; exit 0";
  const std::vector<std::string> extra = {"a b", "", "$HOME", "*", "it's", "\"q\"", "\xC3\xBC\xFF"};
  ProcessRunner runner;
  auto output = runner.run(kSh, sh_args(script, extra));
  ASSERT_TRUE(output.ok()) << output.error();
  std::string expected = "/bin/sh";
  // In /proc/PID/cmdline each argument ends with a NUL. Putting one before each argument and one
  // after the last gives the same bytes, and keeps the empty argument visible as two NULs in a
  // row.
  for (const std::string& arg : sh_args(script, extra)) expected += '\0' + arg;
  expected += '\0';
  EXPECT_EQ(output->stdout_bytes, expected);
  EXPECT_EQ(output->exit_code, 0);
}

TEST(RunTest, ProgramThatCannotStartIsAnError) {
  TempDir dir;
  write_file(dir / "plain", "not a program\n");
  write_file(dir / "garbage", std::string(64, '\x01'));
  // With the permission to execute, the kernel gets as far as looking at the content, which has no
  // known program format. The file "plain" lacks that permission and fails earlier, with another
  // error.
  std::filesystem::permissions(dir / "garbage", std::filesystem::perms::owner_all);
  struct Case {
    std::filesystem::path program;
    const char* error;
  };
  const Case cases[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir.path(), "Permission denied (os error 13)"},
      {dir / "plain", "Permission denied (os error 13)"},
      {dir / "garbage", "Exec format error (os error 8)"},
  };
  ProcessRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto output = runner.run(c.program, {"x"});
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error(), c.error);
    // spawn() has to report the same error in its result, not later as an event of the stream.
    auto spawned = runner.spawn(c.program, {"x"});
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error(), c.error);
  }
}

TEST(RunTest, StandardStreamsArePipesAndInputIsAtEndOfFile) {
  ProcessRunner runner;
  // cat without arguments copies its input until end of file. It would wait for ever on an input
  // pipe left open, and would print whatever a shared input held.
  auto cat = runner.run("/bin/cat", {});
  ASSERT_TRUE(cat.ok()) << cat.error();
  EXPECT_EQ(cat->exit_code, 0);
  EXPECT_EQ(cat->stdout_bytes, "");

  auto checked = runner.run(kSh, sh_args(R"(
    for fd in 0 1 2; do [ -p /proc/$$/fd/$fd ] || echo "fd $fd is not a pipe"; done
    if read line; then echo "read: $line"; fi
    exit 0)"));
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(checked->stdout_bytes, "");
  EXPECT_EQ(checked->exit_code, 0);
}

TEST(RunTest, LeaksNoDescriptorIntoTheChild) {
  int low = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(low, 0);
  // F_DUPFD gives the lowest free number from 900 on, again without close-on-exec. A child that
  // closed only a few low descriptors before its exec would still show this one.
  int high = ::fcntl(low, F_DUPFD, 900);
  ASSERT_GE(high, 900);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);

  ProcessRunner runner;
  // The shell tests each number against its own descriptor table.
  auto output = runner.run(
      kSh, sh_args("for fd in \"$@\"; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; exit 0",
                   {"0", "1", "2", std::to_string(low), std::to_string(high),
                    std::to_string(pipe_fds[0]), std::to_string(pipe_fds[1])}));
  // Closed before the output is judged, so a failed ASSERT leaves none of them open for later
  // tests.
  for (int fd : {low, high, pipe_fds[0], pipe_fds[1]}) ::close(fd);
  ASSERT_TRUE(output.ok()) << output.error();
  // 0, 1 and 2 are asked about as well: their presence shows that the script can see an open
  // descriptor, so the absence of the others means something.
  EXPECT_EQ(output->stdout_bytes, "0\n1\n2\n");
}

TEST(RunTest, ChildStartsWithDefaultSignalState) {
  // A blocked signal mask and ignored signals both survive fork and exec, unlike handlers, which
  // exec resets. Without a reset by the runner, the child would start with SIGTERM blocked and
  // SIGPIPE ignored.
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  struct sigaction ignore = {}, old_pipe, old_int;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);

  ProcessRunner runner;
  // grep is started without a shell, so /proc/self/status describes the very process the runner
  // started.
  auto output = runner.run("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  // The old signal state is back in place before this line, as a failing ASSERT returns at once
  // and the tests that follow share this process.
  ASSERT_TRUE(output.ok()) << output.error();
  std::istringstream lines(output->stdout_bytes);
  std::optional<unsigned long long> blocked_mask, ignored_mask;
  for (std::string line; std::getline(lines, line);) {
    // The value after the colon is a hexadecimal mask; strtoull skips the tab before it.
    auto value = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 16);
    (line.starts_with("SigBlk") ? blocked_mask : ignored_mask) = value;
  }
  ASSERT_TRUE(blocked_mask && ignored_mask) << output->stdout_bytes;
  EXPECT_EQ(*blocked_mask, 0u);
  // Signal n has bit n - 1 in the mask: SIGPIPE is 13 on Linux, so its bit is 0x1000, and SIGINT,
  // 2, has 0x2. Other bits are not checked, because the test program may itself have been started
  // with further signals ignored.
  EXPECT_EQ(*ignored_mask & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(*ignored_mask & (1ull << (SIGINT - 1)), 0u);
}

TEST(RunTest, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Each child fills one pipe completely before touching the other.
  const char* orders[] = {"err out", "out err"};
  ProcessRunner runner;
  // A reader that took one pipe to its end before the other would wait for ever in one of the two
  // orders: 1 MiB is more than a pipe holds by default, so the child blocks on the pipe nobody
  // reads.
  for (const char* order : orders) {
    SCOPED_TRACE(order);
    auto args = sh_args(R"(
      for stream in $1; do
        if [ $stream = out ]; then head -c 1048576 /dev/zero | tr '\0' o
        else head -c 1048576 /dev/zero | tr '\0' e >&2; fi
      done)",
                        {order});
    auto output = runner.run(kSh, args);
    ASSERT_TRUE(output.ok()) << output.error();
    EXPECT_EQ(output->exit_code, 0);
    EXPECT_EQ(output->stdout_bytes, std::string(kMiB, 'o'));
    EXPECT_EQ(output->stderr_bytes, std::string(kMiB, 'e'));

    auto spawned = spawn_ok(runner, kSh, args);
    auto events = drain(spawned.events);
    // The output has no line break and is exactly as long as the longest piece, so it arrives as
    // one line.
    EXPECT_EQ(texts(events, Kind::stdout_line), std::vector{std::string(kMiB, 'o')});
    EXPECT_EQ(texts(events, Kind::stderr_line), std::vector{std::string(kMiB, 'e')});
    expect_terminated(events, 0);
  }
}

TEST(RunTest, ParallelRunsKeepTheirOwnOutput) {
  ProcessRunner runner;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value, as the loop changes it while the threads run; the runner is shared
    // on purpose. Even threads use run() and odd ones spawn(), so both ways overlap.
    threads.emplace_back([&runner, t] {
      for (int i = 0; i < 10; ++i) {
        std::string token = "thread" + std::to_string(t) + "-" + std::to_string(i);
        // Token and exit code differ from one round to the next, so output or a status that
        // reached the wrong caller would show.
        auto args = sh_args("echo \"$1\"; echo \"$1\" >&2; exit $2", {token, std::to_string(i)});
        if (t % 2 == 0) {
          auto output = runner.run(kSh, args);
          ASSERT_TRUE(output.ok()) << output.error();
          EXPECT_EQ(output->stdout_bytes, token + "\n");
          EXPECT_EQ(output->stderr_bytes, token + "\n");
          EXPECT_EQ(output->exit_code, i);
        } else {
          auto spawned = spawn_ok(runner, kSh, args);
          auto events = drain(spawned.events);
          EXPECT_EQ(texts(events, Kind::stdout_line), std::vector{token});
          EXPECT_EQ(texts(events, Kind::stderr_line), std::vector{token});
          expect_terminated(events, i);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// ---- Streaming ----

TEST(StreamTest, DeliversDecodedLinesThenTerminated) {
  TempDir dir;
  // The literal is split after \xFF because a hexadecimal escape takes in all hex digits that
  // follow, and the "b" of "byte" is one.
  write_file(dir / "out",
             "one\ntwo\nbad\xFF"
             "byte\r\ncrlf\r\n\r\nkeep\rinside\ntwo returns\r\r\nno final newline");
  write_file(dir / "err", "e1\ne2\nerr without newline");
  ProcessRunner runner;
  auto spawned = spawn_ok(runner, kSh,
                          sh_args("cat \"$1\"; cat \"$2\" >&2; exit 5",
                                  {(dir / "out").string(), (dir / "err").string()}));
  auto events = drain(spawned.events);

  // A line break is "\n" or "\r\n", and only the one "\r" right before "\n" belongs to it:
  // "\r\r\n" leaves a "\r" in the text, and one inside a line stays. An empty line is delivered
  // too, as is a last line without a break.
  const std::vector<std::string> expected_out = {"one",
                                                 "two",
                                                 "bad" + std::string(kReplacement) + "byte",
                                                 "crlf",
                                                 "",
                                                 "keep\rinside",
                                                 "two returns\r",
                                                 "no final newline"};
  EXPECT_EQ(texts(events, Kind::stdout_line), expected_out);
  EXPECT_EQ(texts(events, Kind::stderr_line),
            (std::vector<std::string>{"e1", "e2", "err without newline"}));
  EXPECT_TRUE(texts(events, Kind::error).empty());
  expect_terminated(events, 5);
  EXPECT_TRUE(spawned.child->reaped());
}

TEST(StreamTest, DeliversEachLineWhileTheChildRuns) {
  // The child waits for the test between lines, so the order is fixed across both pipes
  // and each line must arrive before the child can go on.
  TempDir dir;
  Gate first(dir / "first"), second(dir / "second");
  ProcessRunner runner;
  auto spawned = spawn_ok(
      runner, kSh,
      sh_args("echo one; read x < \"$1\"; echo two >&2; read x < \"$2\"; echo three; exit 0",
              {first.path().string(), second.path().string()}));
  auto expect_next = [&](Kind kind, const std::string& text) {
    auto event = spawned.events.next();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->kind, kind);
    EXPECT_EQ(event->text, text);
  };
  expect_next(Kind::stdout_line, "one");
  // The child is now blocked on the first gate, so it can't have ended: the line came while it was
  // alive.
  EXPECT_FALSE(spawned.child->reaped());
  first.open();
  expect_next(Kind::stderr_line, "two");
  second.open();
  expect_next(Kind::stdout_line, "three");
  expect_terminated(drain(spawned.events), 0);
}

TEST(StreamTest, SplitsOverlongLinesIntoPieces) {
  // The single "x" in front puts the start of each two-byte character at an odd offset. The
  // character that starts at byte 1048575 then ends beyond the 1 MiB limit.
  std::string two_byte_chars = "x";
  while (two_byte_chars.size() < kMiB + kMiB / 2) two_byte_chars += "\xC3\xA9";  // é
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::size_t> sizes;
  };
  // The sizes count text without line breaks. In the last case the first piece is one byte short,
  // 1048575, and the split character moves whole to the second, which has 1572865 - 1048575 =
  // 524290 bytes.
  const Case cases[] = {
      {"exactly the limit", std::string(kMiB, 'x') + "\nafter\n", {kMiB, 5}},
      {"two and a half",
       std::string(2 * kMiB + kMiB / 2, 'x') + "\nafter\n",
       {kMiB, kMiB, kMiB / 2, 5}},
      {"no final newline", std::string(kMiB + 10, 'x'), {kMiB, 10}},
      {"with line break", std::string(kMiB + 10, 'x') + "\r\n", {kMiB, 10}},
      // The limit falls inside a character: the piece ends before it instead.
      {"character at the limit",
       two_byte_chars + "\n",
       {kMiB - 1, two_byte_chars.size() - kMiB + 1}},
  };
  TempDir dir;
  ProcessRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "content", c.content);
    auto spawned = spawn_ok(runner, "/bin/cat", {(dir / "content").string()});
    auto lines = texts(drain(spawned.events), Kind::stdout_line);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const std::string& line : lines) {
      sizes.push_back(line.size());
      joined += line;
      // Had a character been cut in two, decoding each piece by itself would have put replacement
      // marks at the cut.
      EXPECT_EQ(line.find(kReplacement), std::string::npos);
    }
    EXPECT_EQ(sizes, c.sizes);
    std::string expected = c.content;
    std::erase(expected, '\n');
    std::erase(expected, '\r');
    EXPECT_EQ(joined, expected);
  }
}

TEST(StreamTest, ReportsAReadFailureAndCarriesOn) {
  // A directory stands in for a broken stdout pipe: reading it fails with EISDIR.
  TempDir dir;
  ProcessRunner runner;
  auto spawned = spawn_ok(runner, kSh, sh_args("exit 4"));
  int broken = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(broken, 0);
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  // The seven bytes fit in the pipe's buffer, so no reader is needed yet. With the write end
  // closed, the stream then finds the text followed by end of file.
  ASSERT_EQ(::write(err_pipe[1], "partial", 7), 7);
  ::close(err_pipe[1]);

  ProcessStream stream(spawned.child, broken, err_pipe[0]);
  auto events = drain(stream);
  auto errors = texts(events, Kind::error);
  // One error event for the failed pipe, not one for each further attempt. The other pipe is still
  // read to its end and the exit code still comes last.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "failed to read process output: Is a directory (os error 21)");
  EXPECT_EQ(texts(events, Kind::stderr_line), std::vector<std::string>{"partial"});
  expect_terminated(events, 4);
}

TEST(StreamTest, ReadToEndStopsAChildWhoseOutputCannotBeRead) {
  TempDir dir;
  ProcessRunner runner;
  // `exec` puts sleep in the shell's place, so a kill of the child ends the sleeper itself and
  // leaves no process behind.
  auto spawned = spawn_ok(runner, kSh, sh_args("echo hi; exec sleep 60"));
  int broken = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(broken, 0);
  // The real stdout pipe is left unread: the stream reads the broken descriptor instead.
  SpawnedProcess process{spawned.child, ProcessStream(spawned.child, broken, -1)};
  std::vector<std::string> lines;
  auto result = read_to_end(
      process, [&](std::string& line) { lines.push_back(line); }, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to read process output: Is a directory (os error 21)");
  EXPECT_TRUE(spawned.child->reaped());  // killed and ended, not left sleeping
}

TEST(StreamTest, ReadToEndHandsOverLinesAndTheExitCode) {
  ProcessRunner runner;
  auto spawned = spawn_ok(runner, kSh, sh_args("echo out; echo err >&2; exit 5"));
  std::vector<std::string> out, err;
  auto result = read_to_end(
      spawned, [&](std::string& line) { out.push_back(line); },
      [&](std::string& line) { err.push_back(line); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 5);
  // Without a StallWatch argument no limit is set for the run.
  EXPECT_FALSE(result->stalled);
  EXPECT_EQ(out, std::vector<std::string>{"out"});
  EXPECT_EQ(err, std::vector<std::string>{"err"});
}

// ---- Stall watch ----

constexpr auto kStallLimit = std::chrono::seconds(1);

// Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody has
// reaped still exists, so a true answer also means that it was reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(StallTest, StopsARunThatMakesNoProgress) {
  // Each child would end by itself long after the limit, so a missed stall fails the test
  // rather than hanging it.
  struct Case {
    const char* name;
    const char* script;
  };
  // In the last case both pipes reach end of file at once while the child lives on for 60 s, so
  // the limit has to hold for the wait after the last line too. The repeating child would run for
  // 300 * 0.1 = 30 s.
  const Case cases[] = {
      {"never reports", "exec sleep 60"},
      {"goes quiet", "echo out_time_us=100000; exec sleep 60"},
      // A hung ffmpeg keeps printing its last position; an earlier one is no progress either.
      // Printing is I/O, but not the kind that counts.
      {"repeats its time",
       "i=0; while [ $i -lt 300 ]; do echo out_time_us=500000; echo out_time=00:00:00.400000; "
       "sleep 0.1; i=$((i+1)); done"},
      {"closes its output", "echo out_time_us=100000; exec sleep 60 >&- 2>&-"},
  };
  ProcessRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spawned = spawn_ok(runner, kSh, sh_args(c.script));
    auto result = read_to_end(spawned, nullptr, nullptr, StallWatch{kStallLimit});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->stalled);
    // A stalled child is ended by a signal, hence no exit code.
    EXPECT_EQ(result->exit_code, std::nullopt);
    EXPECT_TRUE(spawned.child->reaped());
    EXPECT_TRUE(process_gone(spawned.child->pid()));
  }
}

TEST(StallTest, LetsARunGoOnWhileItAdvancesOrWorksOnItsFiles) {
  TempDir dir;
  const std::string file = (dir / "out").string();
  struct Case {
    const char* name;
    std::string script;
    std::size_t lines;
  };
  // All of these run for at least twice the limit of 1 s: ten reports 0.2 s apart take 2 s, and 25
  // writes 0.1 s apart take 2.5 s. What keeps them going is a later time or file output within the
  // limit.
  const Case cases[] = {
      {"advances for longer than the limit",
       "i=1; while [ $i -le 10 ]; do echo out_time_us=$((i*100000)); sleep 0.2; i=$((i+1)); "
       "done; exit 0",
       10},
      // Writing the trailer and moving the index to the front prints nothing for a while.
      {"silent while it writes its file",
       "echo out_time_us=1000000; i=0; while [ $i -lt 25 ]; do echo x >> '" + file +
           "'; sleep 0.1; i=$((i+1)); done; exit 0",
       1},
      // Its last report may repeat the time before it, as the encoder drains.
      {"repeats its last time, then writes its file in silence",
       "echo out_time_us=1000000; echo out_time_us=1000000; i=0; while [ $i -lt 25 ]; do "
       "echo x >> '" +
           file + "'; sleep 0.1; i=$((i+1)); done; exit 0",
       2},
  };
  ProcessRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spawned = spawn_ok(runner, kSh, sh_args(c.script));
    std::size_t lines = 0;
    // The watch reads the progress lines itself but must still pass them on, which the count of
    // lines checks.
    auto result = read_to_end(
        spawned, [&](std::string&) { ++lines; }, nullptr, StallWatch{kStallLimit});
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->stalled);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(StreamTest, DroppedStreamLetsTheChildFinishAndReapsIt) {
  TempDir dir;
  Gate gate(dir / "gate");
  ProcessRunner runner;
  // Declared outside the block so that the handle outlives the stream and can still be asked about
  // the child.
  ChildHandle child;
  {
    auto spawned = spawn_ok(runner, kSh,
                            sh_args("read x < \"$1\"; echo done > \"$2\"",
                                    {gate.path().string(), (dir / "done").string()}));
    child = spawned.child;
  }
  // Opened only after the stream is gone, so the child does its last work with nobody reading its
  // pipes.
  gate.open();
  // Nothing in the test waits for the child, so it must be reaped without a call from here. Only
  // then is the file sure to be complete.
  ASSERT_TRUE(eventually([&] { return child->reaped(); }));
  EXPECT_EQ(read_file(dir / "done"), "done\n");
}

// ---- Killing ----

TEST(KillTest, KillFromAnotherThreadEndsTheStream) {
  ProcessRunner runner;
  auto spawned = spawn_ok(runner, kSh, sh_args("echo started; exec /bin/sleep 60"));
  // Once this line is read the script is known to be running, so the kill meets a live child and
  // no further line is to come.
  auto first = spawned.events.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "started");

  // The thread takes its own copy of the handle, as the main thread is using `spawned` at the same
  // time.
  std::thread killer([child = spawned.child] {
    // Gives the main thread time to block in next(); the outcome does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    child->kill();
  });
  auto events = drain(spawned.events);
  killer.join();
  EXPECT_EQ(events.size(), 1u);
  expect_terminated(events, std::nullopt);
  EXPECT_TRUE(spawned.child->reaped());
}

TEST(KillTest, KillAfterReapingChangesNothing) {
  ProcessRunner runner;
  auto spawned = spawn_ok(runner, kSh, sh_args("exit 7"));
  expect_terminated(drain(spawned.events), 7);
  ASSERT_TRUE(spawned.child->reaped());
  // After reaping, the system may give the pid to another process, so neither call may send a
  // signal to it. The stored exit code has to stay as well.
  spawned.child->kill();
  runner.kill_all();
  EXPECT_EQ(spawned.child->wait(), 7);

  // kill_all() ends the children of the moment and does not close the runner: it can start new
  // ones.
  auto later = runner.run(kSh, sh_args("exit 0"));
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later->exit_code, 0);
}

TEST(KillTest, StoppingARunnerKillsOnlyItsRunningChildren) {
  struct Case {
    const char* name;
    // The runner is passed in an optional so that one case can destroy it in the middle of the
    // test, where the other only calls kill_all().
    std::function<void(std::optional<ProcessRunner>&)> stop;
  };
  const Case cases[] = {
      {"kill_all", [](std::optional<ProcessRunner>& runner) { runner->kill_all(); }},
      {"destructor", [](std::optional<ProcessRunner>& runner) { runner.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Gate gate(dir / "gate");
    ProcessRunner other;
    // Belongs to another runner and waits at the gate, so it is alive during the stop. Its exit
    // code 9 at the end shows that the stop did not reach it.
    auto bystander =
        spawn_ok(other, kSh, sh_args("read x < \"$1\"; exit 9", {gate.path().string()}));

    std::optional<ProcessRunner> runner(std::in_place);
    auto finished = spawn_ok(*runner, kSh, sh_args("exit 7"));
    expect_terminated(drain(finished.events), 7);
    std::vector<SpawnedProcess> sleepers;
    for (int i = 0; i < 2; ++i) sleepers.push_back(spawn_ok(*runner, "/bin/sleep", {"60"}));

    c.stop(runner);
    // The streams have to work on after their runner is gone: they still deliver the end of the
    // children it killed.
    for (SpawnedProcess& sleeper : sleepers) expect_terminated(drain(sleeper.events), std::nullopt);
    // This child ended before the stop and keeps the code it ended with.
    EXPECT_EQ(finished.child->wait(), 7);

    gate.open();
    expect_terminated(drain(bystander.events), 9);
  }
}

// Not a test of its own: started by ChildDiesWithItsParent, it starts a sleeper, prints its
// pid and ends abruptly, without the runner's destructor.
TEST(KillTest, DISABLED_OrphanHelper) {
  std::string cmdline = read_file("/proc/self/cmdline");
  // The length is given because the text holds NULs. They stand on both sides so that only a whole
  // argument matches, and a run with disabled tests turned on but without the marker skips this
  // one.
  if (cmdline.find(std::string("\0--qv-orphan-helper\0", 20)) == std::string::npos) {
    GTEST_SKIP() << "only run by ChildDiesWithItsParent";
  }
  ProcessRunner runner;
  auto spawned = spawn_ok(runner, "/bin/sleep", {"60"});
  std::string line = "sleeper " + std::to_string(spawned.child->pid()) + "\n";
  // Written straight to the descriptor: _exit() does not flush stdio buffers, so a line printed
  // through them could be lost.
  ASSERT_EQ(::write(STDOUT_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::_exit(0);
}

TEST(KillTest, ChildDiesWithItsParent) {
  // As a subreaper we inherit the orphaned sleeper, so we can reap it and see how it ended.
  struct Subreaper {
    // Without this the orphan would be handed to another ancestor, and waitpid() below would fail
    // as the sleeper would be no child of this process.
    Subreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    // Put back in a destructor because the ASSERTs below may leave the test early.
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaper;
  ProcessRunner runner;
  // Starts this same test program again, limited by the filter to the helper; the last argument is
  // the marker the helper looks for in its command line.
  auto output =
      runner.run("/proc/self/exe", {"--gtest_filter=KillTest.DISABLED_OrphanHelper",
                                    "--gtest_also_run_disabled_tests", "--qv-orphan-helper"});
  ASSERT_TRUE(output.ok()) << output.error();
  ASSERT_EQ(output->exit_code, 0) << output->stdout_bytes << output->stderr_bytes;
  // The test framework prints to the same output, so the line is searched for. The 8 below is the
  // length of "sleeper ", and stoi stops at the line break after the pid.
  auto at = output->stdout_bytes.find("sleeper ");
  ASSERT_NE(at, std::string::npos) << output->stdout_bytes;
  pid_t sleeper = std::stoi(output->stdout_bytes.substr(at + 8));

  int status = 0;
  // Blocks until the sleeper ends. Had it survived its parent, it would exit by itself after 60 s
  // with a normal status and fail the check below.
  ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper) << std::strerror(errno);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// ---- Sidecars ----

TEST(SidecarTest, LooksBesideTheExecutable) {
  auto dir = executable_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  // Compares the files themselves, not the spelling of their paths, which may differ by a symbolic
  // link.
  EXPECT_TRUE(std::filesystem::equivalent(*dir / self.filename(), "/proc/self/exe"));

  // With a directory given, the answer is just that directory and the name joined. The second line
  // shows that a file need not exist for its path to be returned; a missing one shows up when it
  // is started.
  EXPECT_EQ(*ProcessRunner("/opt/qv").sidecar("ffmpeg"), std::filesystem::path("/opt/qv/ffmpeg"));
  EXPECT_EQ(*ProcessRunner("/opt/qv").sidecar("missing"), std::filesystem::path("/opt/qv/missing"));
}

TEST(SidecarTest, RunsTheBundledFfmpeg) {
  ProcessRunner runner;
  auto ffmpeg = runner.sidecar("ffmpeg");
  ASSERT_TRUE(ffmpeg.ok()) << ffmpeg.error();
  // The runner was made without a directory, so it has to find by itself the one the test program
  // lies in.
  EXPECT_EQ(*ffmpeg, bin_dir() / "ffmpeg");
  auto output = runner.run(*ffmpeg, {"-hide_banner", "-filters"});
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ(output->exit_code, 0) << output->stderr_bytes;
  // The list names the filters built into this ffmpeg. drawtext depends on how ffmpeg was built,
  // so a build without it would start well and still fail here.
  EXPECT_NE(output->stdout_bytes.find("drawtext"), std::string::npos);
}

}  // namespace
}  // namespace qv
