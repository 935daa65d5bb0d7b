#include "ffmpeg/runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "base/utf8.h"
#include "ffmpeg/child_start.h"
#include "os/fs.h"
#include "os/install_layout.h"
#include "os/unique_fd.h"

namespace qv {
namespace {

// A child may print a line without end; beyond this we hand it over in pieces.
constexpr std::size_t kMaxLine = std::size_t{1} << 20;
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

std::optional<int> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// Appends what one read() yields: the count, 0 at end of file, or -1 with errno set.
ssize_t read_some(int fd, std::string& out) {
  char buffer[kReadChunk];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  return n;
}

// Where to end a piece of an overlong line: at kMaxLine, or a little earlier so that a
// multi-byte character is not split and both pieces decode cleanly.
std::size_t piece_length(std::string_view line) {
  for (std::size_t back = 1; back <= 3; ++back) {
    auto byte = static_cast<unsigned char>(line[kMaxLine - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? kMaxLine - back : kMaxLine;
  }
  return kMaxLine;
}

// Queues the complete lines in `pending` (and, at end of file, the rest), keeping an
// unfinished line for later unless it has grown beyond kMaxLine.
void take_lines(std::string& pending, ProcessEvent::Kind kind, bool at_eof,
                std::vector<ProcessEvent>& queue) {
  auto emit = [&](std::string_view text) {
    queue.push_back({kind, utf8_lossy(text), std::nullopt});
  };
  std::string_view rest = pending;
  for (std::size_t newline; (newline = rest.find('\n')) != std::string_view::npos;) {
    std::string_view line = rest.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (line.size() > kMaxLine) {
      std::size_t cut = piece_length(line);
      emit(line.substr(0, cut));
      line.remove_prefix(cut);
    }
    emit(line);
    rest.remove_prefix(newline + 1);
  }
  // A trailing '\r' may be half of a line break still to come; it is not counted, so the
  // pieces do not depend on how the output was split into reads.
  while (rest.size() - (rest.ends_with('\r') ? 1 : 0) > kMaxLine) {
    std::size_t cut = piece_length(rest);
    emit(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  if (at_eof && !rest.empty()) {
    emit(rest);
    rest = {};
  }
  pending.erase(0, pending.size() - rest.size());
}

void close_fd(int& fd) { UniqueFd closing(std::exchange(fd, -1)); }

// Whether the unreaped child `pid` ends within `timeout_ms`. True as well when that cannot
// be told, and the caller then waits for it without a limit.
bool ends_within(pid_t pid, int timeout_ms) {
#ifdef SYS_pidfd_open
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return true;
  pollfd polled{pidfd.get(), POLLIN, 0};
  int rc = ::poll(&polled, 1, timeout_ms);
  return rc > 0 || (rc < 0 && errno != EINTR);
#else
  (void)pid;
  (void)timeout_ms;
  return true;
#endif
}

}  // namespace

// ---- Child ----

void Child::kill() {
  std::lock_guard lock(mutex_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

bool Child::reaped() const {
  std::lock_guard lock(mutex_);
  return reaped_;
}

std::optional<int> Child::wait() {
  // Wait without reaping first: as long as the zombie exists its pid cannot be reused, so a
  // concurrent kill() cannot hit another process. Reaping then happens under the lock.
  siginfo_t info;
  int rc;
  do {
    std::memset(&info, 0, sizeof info);
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);

  std::lock_guard lock(mutex_);
  if (reaped_) return exit_code_;
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  // On failure (ECHILD: SIGCHLD is ignored, so the kernel reaped it) the code is unknown.
  exit_code_ = reaped == pid_ ? exit_code_of(status) : std::nullopt;
  if (reaped == pid_ && WIFSIGNALED(status)) signal_ = WTERMSIG(status);
  reaped_ = true;
  return exit_code_;
}

std::optional<int> Child::end_signal() const {
  std::lock_guard lock(mutex_);
  return signal_;
}

namespace {

// One round over a child's two output pipes, shared by the streaming reader and run():
// waits up to `timeout_ms` (-1: no limit) for either open pipe (-1: closed) to be readable
// and appends what it reads to that pipe's sink. `on_data(i)` follows new bytes,
// `on_end(i)` the end of pipe i (the callee closes it). A failure to wait (pipe -1) or to
// read pipe i ends the round with its text.
struct DrainFailure {
  int pipe;
  std::string text;
};
std::optional<DrainFailure> drain_once(const int (&fds)[2], std::string* const (&sinks)[2],
                                       int timeout_ms, const std::function<void(int)>& on_data,
                                       const std::function<void(int)>& on_end) {
  pollfd polled[2];
  int owner[2];
  nfds_t count = 0;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] < 0) continue;
    owner[count] = i;
    polled[count++] = {fds[i], POLLIN, 0};
  }
  if (::poll(polled, count, timeout_ms) < 0) {
    if (errno == EINTR || errno == EAGAIN) return std::nullopt;
    return DrainFailure{-1, "failed to wait for process output: " + os_error_text(errno)};
  }
  for (nfds_t p = 0; p < count; ++p) {
    if (polled[p].revents == 0) continue;
    const int i = owner[p];
    ssize_t n = read_some(fds[i], *sinks[i]);
    if (n > 0) {
      on_data(i);
    } else if (n == 0) {
      on_end(i);
    } else if (errno != EINTR && errno != EAGAIN) {
      return DrainFailure{i, "failed to read process output: " + os_error_text(errno)};
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- ProcessStream ----

ProcessStream::ProcessStream(ChildHandle child, int stdout_fd, int stderr_fd)
    : child_(std::move(child)), fds_{stdout_fd, stderr_fd} {}

ProcessStream::ProcessStream(ProcessStream&& other) noexcept
    : child_(std::move(other.child_)),
      fds_{std::exchange(other.fds_[0], -1), std::exchange(other.fds_[1], -1)},
      pending_{std::move(other.pending_[0]), std::move(other.pending_[1])},
      queue_(std::move(other.queue_)),
      queue_head_(std::exchange(other.queue_head_, 0)),
      terminated_(std::exchange(other.terminated_, true)) {
  other.queue_.clear();
}

ProcessStream::~ProcessStream() {
  for (int& fd : fds_) close_fd(fd);
  if (child_ && !child_->reaped()) {
    try {
      std::thread([child = child_] { child->wait(); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the child stays a zombie until we exit, which beats blocking.
    }
  }
}

std::optional<ProcessEvent> ProcessStream::next() {
  while (queue_head_ == queue_.size()) {
    queue_.clear();
    queue_head_ = 0;
    if (!read_more(-1)) return std::nullopt;
  }
  ProcessEvent event = std::move(queue_[queue_head_++]);
  return event;
}

bool ProcessStream::wait_until(Clock::time_point deadline) {
  while (queue_head_ == queue_.size() && !terminated_ && child_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    queue_.clear();
    queue_head_ = 0;
    read_more(static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
  }
  return true;
}

bool ProcessStream::read_more(int timeout_ms) {
  if (terminated_ || !child_) return false;
  static constexpr ProcessEvent::Kind kKinds[2] = {ProcessEvent::Kind::stdout_line,
                                                   ProcessEvent::Kind::stderr_line};
  if (fds_[0] < 0 && fds_[1] < 0) {
    // A child may close its output and carry on; a caller with a deadline still gets it.
    if (timeout_ms >= 0 && !ends_within(child_->pid(), timeout_ms)) return true;
    const std::optional<int> exit_code = child_->wait();
    queue_.push_back({ProcessEvent::Kind::terminated, {}, exit_code, child_->end_signal()});
    terminated_ = true;
    return true;
  }

  std::string* const sinks[2] = {&pending_[0], &pending_[1]};
  auto failure = drain_once(
      fds_, sinks, timeout_ms, [&](int i) { take_lines(pending_[i], kKinds[i], false, queue_); },
      [&](int i) {
        take_lines(pending_[i], kKinds[i], true, queue_);
        close_fd(fds_[i]);
      });
  if (failure) {
    // Nothing more can be read (from that pipe, or at all when the wait failed); end it
    // rather than spin.
    for (int i = 0; i < 2; ++i) {
      if (failure->pipe >= 0 && failure->pipe != i) continue;
      take_lines(pending_[i], kKinds[i], true, queue_);
    }
    queue_.push_back({ProcessEvent::Kind::error, std::move(failure->text), std::nullopt});
    for (int i = 0; i < 2; ++i) {
      if (failure->pipe < 0 || failure->pipe == i) close_fd(fds_[i]);
    }
  }
  return true;
}

// ---- ProcessRunner ----

namespace {

Result<std::filesystem::path> installed_sidecar_dir() {
  auto layout = QV_TRY(install_layout());
  return layout.sidecar_dir;
}

}  // namespace

ProcessRunner::ProcessRunner() : sidecar_dir_(installed_sidecar_dir()) {}

ProcessRunner::ProcessRunner(std::filesystem::path sidecar_dir)
    : sidecar_dir_(std::move(sidecar_dir)) {}

ProcessRunner::~ProcessRunner() { kill_all(); }

Result<std::filesystem::path> ProcessRunner::sidecar(std::string_view name) const {
  if (!sidecar_dir_) return fail(sidecar_dir_.error());
  return *sidecar_dir_ / std::filesystem::path(name);
}

void ProcessRunner::track(const ChildHandle& child) {
  std::lock_guard lock(mutex_);
  std::erase_if(children_, [](const std::weak_ptr<Child>& weak) {
    ChildHandle alive = weak.lock();
    return !alive || alive->reaped();
  });
  children_.push_back(child);
}

void ProcessRunner::kill_all() {
  std::lock_guard lock(mutex_);
  for (const std::weak_ptr<Child>& weak : children_) {
    if (ChildHandle child = weak.lock()) child->kill();
  }
}

Result<SpawnedProcess> ProcessRunner::spawn(const std::filesystem::path& program,
                                            const std::vector<std::string>& args) {
  auto started = start_child(program, args);
  if (!started) return std::move(started).take_error();
  track(started->child);
  ChildHandle child = started->child;
  return SpawnedProcess{child, ProcessStream(std::move(started->child), started->out.release(),
                                             started->err.release())};
}

Result<RunOutput> ProcessRunner::run(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
  auto started = start_child(program, args);
  if (!started) return std::move(started).take_error();
  track(started->child);

  RunOutput output;
  UniqueFd* pipes[2] = {&started->out, &started->err};
  std::string* const sinks[2] = {&output.stdout_bytes, &output.stderr_bytes};
  std::optional<std::string> failure;
  // Both pipes are drained together: a child blocked on a full stderr pipe while we wait
  // on stdout (or the reverse) would otherwise never finish.
  while (!failure && (pipes[0]->get() >= 0 || pipes[1]->get() >= 0)) {
    const int fds[2] = {pipes[0]->get(), pipes[1]->get()};
    if (auto drained = drain_once(
            fds, sinks, -1, [](int) {}, [&](int i) { pipes[i]->reset(); })) {
      failure = std::move(drained->text);
    }
  }
  if (failure) {
    // The output is incomplete and the child might block on a pipe nobody reads.
    started->child->kill();
    started->child->wait();
    return fail(*failure);
  }
  output.exit_code = started->child->wait();
  output.signal = started->child->end_signal();
  return output;
}

}  // namespace qv
