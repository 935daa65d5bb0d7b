#include "ffmpeg/child_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "os/fs.h"

namespace qv {
namespace {

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

Result<PipeEnds> make_pipe() {
  int fds[2];
  // Close-on-exec from the start, so a child forked by another thread never inherits it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Everything the forked child needs, prepared before fork() so the child allocates nothing.
struct ExecPlan {
  const char* path;
  char* const* argv;
  int stdio[3];
  int error_fd;
  pid_t parent;
  int max_fd;
};

[[noreturn]] void report_and_exit(int error_fd, int error) {
  while (::write(error_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Moves `fd` to a number above the standard streams, so the dup2() calls below cannot
// overwrite a pipe that happens to sit on 0, 1 or 2 (when our own stdio was closed).
int lift(int fd, int error_fd) {
  if (fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) report_and_exit(error_fd, errno);
  return moved;
}

void close_from(int first, int last, int max_fd) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0) ==
      0) {
    return;
  }
#endif
  for (int fd = first; fd <= std::min(last, max_fd); ++fd) ::close(fd);
}

// Runs in the forked child of a possibly multi-threaded process: async-signal-safe calls only.
[[noreturn]] void exec_child(const ExecPlan& plan) {
  int error_fd = plan.error_fd;
  if (error_fd < 3) {
    error_fd = ::fcntl(error_fd, F_DUPFD_CLOEXEC, 3);
    if (error_fd < 0) ::_exit(127);
  }
  int stdio[3];
  for (int i = 0; i < 3; ++i) stdio[i] = lift(plan.stdio[i], error_fd);
  for (int i = 0; i < 3; ++i) {
    int rc;
    do {
      rc = ::dup2(stdio[i], i);
    } while (rc < 0 && (errno == EINTR || errno == EBUSY));
    if (rc < 0) report_and_exit(error_fd, errno);
  }
  // The error pipe stays open until exec, which closes it (close-on-exec) on success.
  close_from(3, error_fd - 1, plan.max_fd);
  close_from(error_fd + 1, INT_MAX, plan.max_fd);

  // A group of its own: a Ctrl-C at the terminal reaches us, and we decide what happens to
  // the child (cancel, clean up), instead of ffmpeg quitting under our feet.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // We may have lost the race: the parent died before the death signal was armed.
  if (::getppid() != plan.parent) ::_exit(127);

  // Handlers of ours must not run here once signals are unblocked; ignored SIGPIPE and
  // SIGINT would otherwise be inherited by the program.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    bool has_handler = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (has_handler || sig == SIGPIPE || sig == SIGINT) {
      ::sigaction(sig, &default_action, nullptr);
    }
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  ::execv(plan.path, plan.argv);
  report_and_exit(error_fd, errno);
}

int highest_fd() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX) - 1);
  }
  return 65535;
}

}  // namespace

Result<Started> start_child(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  std::string path = program.string();
  std::vector<std::string> arg_storage;
  arg_storage.reserve(args.size() + 1);
  arg_storage.push_back(path);
  arg_storage.insert(arg_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(arg_storage.size() + 1);
  for (std::string& arg : arg_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  auto in = QV_TRY(make_pipe());
  // The child reads end of file at once: nothing is ever written.
  in.write.reset();
  auto out = QV_TRY(make_pipe());
  auto err = QV_TRY(make_pipe());
  auto exec_error = QV_TRY(make_pipe());

  ExecPlan plan{
      path.c_str(),           argv.data(), {in.read.get(), out.write.get(), err.write.get()},
      exec_error.write.get(), ::getpid(),  highest_fd()};

  // Blocked across fork() so that none of our signal handlers runs in the child before it
  // has reset them; the child clears its mask right before exec.
  sigset_t all, old_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  pid_t pid = ::fork();
  if (pid == 0) exec_child(plan);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return fail(os_error_text(fork_error));

  in.read.reset();
  out.write.reset();
  err.write.reset();
  exec_error.write.reset();

  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(exec_error.read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(child_error));
  }
  return Started{std::make_shared<Child>(pid), std::move(out.read), std::move(err.read)};
}

}  // namespace qv
