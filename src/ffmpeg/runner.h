// Runs the programs shipped beside the executable (ffmpeg) as child processes: to
// completion, or streaming their output line by line, and kills them on request.
//
// No shell is involved: the program gets exactly the argument vector given. Standard input
// is a pipe that is never written (the child sees end of file); no descriptor of ours leaks
// into the child. Children still running when the runner is destroyed are killed, and a
// child also dies with our process if that ends abnormally.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv {

// The complete outcome of a run to completion.
struct RunOutput {
  std::optional<int> exit_code;  // none when the process was ended by a signal
  std::optional<int> signal;     // the signal that ended it, if one did
  std::string stdout_bytes;
  std::string stderr_bytes;
};

struct ProcessEvent {
  enum class Kind { stdout_line, stderr_line, terminated, error };
  Kind kind;
  std::string text;                   // the line (lossy UTF-8, no line break) or the error text
  std::optional<int> exit_code = {};  // terminated only: none when ended by a signal
  std::optional<int> signal = {};     // terminated only: the signal that ended it, if one did
};

// A running (or finished) child. Shared between the code that streams its output and
// whoever may cancel it; killing a child that has already been reaped does nothing, so a
// recycled process id is never hit.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Forcible, immediate termination (SIGKILL). Errors are ignored.
  void kill();
  bool reaped() const;

  // Waits for the child to exit, reaps it and returns its exit code (none for a signal).
  // Called once, by the owner of the output stream.
  std::optional<int> wait();
  // The signal that ended the child, once wait() has returned: none when it exited.
  std::optional<int> end_signal() const;

 private:
  const pid_t pid_;
  mutable std::mutex mutex_;
  bool reaped_ = false;
  std::optional<int> exit_code_;  // valid once reaped_, for a second caller of wait()
  std::optional<int> signal_;     // valid once reaped_
};
using ChildHandle = std::shared_ptr<Child>;

// The ordered output of a spawned child: its stdout and stderr lines as they arrive, then
// one `terminated` event once both pipes are drained and the process has exited, then the
// end (nullopt). A failure to read a pipe is reported as an `error` event.
class ProcessStream {
 public:
  ProcessStream(ChildHandle child, int stdout_fd, int stderr_fd);
  ProcessStream(ProcessStream&& other) noexcept;
  ProcessStream& operator=(ProcessStream&&) = delete;
  ProcessStream(const ProcessStream&) = delete;
  // Dropping the stream does not stop the child; it is still reaped in the background.
  ~ProcessStream();

  using Clock = std::chrono::steady_clock;

  // Blocks until the next event is available; nullopt once the stream has ended.
  std::optional<ProcessEvent> next();

  // Waits until next() can answer without blocking (true), or until `deadline` has passed
  // (false).
  bool wait_until(Clock::time_point deadline);

 private:
  // Waits for output, up to `timeout_ms` (-1: no limit), and queues the events it yields;
  // false once the stream has ended.
  bool read_more(int timeout_ms);

  ChildHandle child_;
  int fds_[2];
  std::string pending_[2];
  std::vector<ProcessEvent> queue_;
  std::size_t queue_head_ = 0;
  bool terminated_ = false;
};

// A stoppable job's hold on the runs it starts, so that a cancel reaches a run whatever
// stage of the job started it.
class RunControl {
 public:
  virtual ~RunControl() = default;
  // Takes a just-started child into the job. False when the job is stopping: the child has
  // then been killed, and the caller drains it and gives up.
  virtual bool adopt(const ChildHandle& child) = 0;
  // The child has ended and been reaped.
  virtual void release(const ChildHandle& child) = 0;
  virtual bool stopping() const = 0;
};

struct SpawnedProcess {
  ChildHandle child;
  ProcessStream events;
};

class ProcessRunner {
 public:
  // Sidecars are looked up in `sidecar_dir`; by default, where the running executable's
  // install layout keeps them.
  ProcessRunner();
  explicit ProcessRunner(std::filesystem::path sidecar_dir);
  ProcessRunner(const ProcessRunner&) = delete;
  ProcessRunner& operator=(const ProcessRunner&) = delete;
  ~ProcessRunner();  // kills every child that is still running

  // The path of the sidecar program `name`; an error text when the executable's folder
  // is unknown. Whether the file exists is found out when it is started.
  Result<std::filesystem::path> sidecar(std::string_view name) const;

  // Runs `program` with `args` until it exits; an error text when it cannot be started.
  Result<RunOutput> run(const std::filesystem::path& program, const std::vector<std::string>& args);

  // Starts `program` with `args`; an error text when it cannot be started.
  Result<SpawnedProcess> spawn(const std::filesystem::path& program,
                               const std::vector<std::string>& args);

  // Kills every child started by this runner that has not been reaped yet.
  void kill_all();

 private:
  void track(const ChildHandle& child);

  Result<std::filesystem::path> sidecar_dir_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Child>> children_;
};

}  // namespace qv
