/*
 * Launches a program with chosen standard streams and collects what it writes until both outputs
 * close. For each output it makes a pipe or a pseudo-terminal, queues file actions that attach the
 * writing sides to the child, spawns it, then drops its own copies of those sides. One poll loop
 * drains both reading sides together, so the child cannot block on one full stream while the other
 * is being read. The child is reaped only after that loop, and the result holds both texts and the
 * exit status.
 */
#include "cli/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/unique_fd.h"

extern char** environ;

namespace qv::testing {
namespace {

// Reads errno, so call it straight after the failing call, before anything else can change it.
Error system_error(const std::string& what) { return fail(what + ": " + std::strerror(errno)); }

// A terminal: its controlling side, read here, and the side the program writes to.
struct Terminal {
  UniqueFd controller;
  UniqueFd device;
};

// O_NOCTTY on both opens keeps the new terminal from becoming this process's controlling terminal.
Result<Terminal> open_terminal() {
  Terminal terminal;
  terminal.controller.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (terminal.controller.get() < 0) return system_error("posix_openpt");
  char name[128];
  if (::grantpt(terminal.controller.get()) != 0 || ::unlockpt(terminal.controller.get()) != 0 ||
      ::ptsname_r(terminal.controller.get(), name, sizeof name) != 0) {
    return system_error("pseudo-terminal");
  }
  terminal.device.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (terminal.device.get() < 0) return system_error(name);
  termios settings{};
  if (::tcgetattr(terminal.device.get(), &settings) != 0) return system_error("tcgetattr");
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  if (::tcsetattr(terminal.device.get(), TCSANOW, &settings) != 0) return system_error("tcsetattr");
  return terminal;
}

// Spawn file actions, destroyed with the object.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  // A copy would destroy the same actions a second time.
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Result<RunOutput> launch(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const Launch& how) {
  UniqueFd out_read, out_write;
  if (how.standard_output == StandardOutput::terminal) {
    auto terminal = open_terminal();
    if (!terminal) return std::move(terminal).take_error();
    out_read = std::move(terminal->controller);
    out_write = std::move(terminal->device);
  } else {
    int out_pipe[2];
    // Close-on-exec keeps these descriptors out of the program; the dup2 copies made below do not
    // carry the flag, so it gets just its standard streams.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return system_error("pipe");
    out_read.reset(out_pipe[0]);
    out_write.reset(out_pipe[1]);
  }
  UniqueFd err_read, err_write;
  if (how.standard_error == StandardError::terminal) {
    auto terminal = open_terminal();
    if (!terminal) return std::move(terminal).take_error();
    err_read = std::move(terminal->controller);
    err_write = std::move(terminal->device);
  } else {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return system_error("pipe");
    err_read.reset(err_pipe[0]);
    err_write.reset(err_pipe[1]);
  }

  FileActions actions;
  const std::string input = how.input.empty() ? "/dev/null" : how.input.string();
  const std::string working_dir = how.working_dir.string();
  if (!how.working_dir.empty()) {
    // File actions run in the order added, so a relative input path is opened from the new working
    // directory.
    posix_spawn_file_actions_addchdir_np(actions.get(), working_dir.c_str());
  }
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, which must stay unchanged until the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so the message uses that and not errno.
  if (const int error =
          ::posix_spawn(&pid, words[0].c_str(), actions.get(), nullptr, argv.data(), environ)) {
    return fail("cannot start " + words[0] + ": " + std::strerror(error));
  }
  // Only the program holds the writing ends now, so that reading ends when it does.
  out_write.reset();
  err_write.reset();

  RunOutput output;
  bool hung = false;
  std::string* texts[] = {&output.stdout_bytes, &output.stderr_bytes};
  pollfd fds[] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // The timeout starts afresh with each call: it limits silence on both streams, not the length
    // of the run. Output every 60 s keeps a program going.
    const int ready = ::poll(fds, 2, 90'000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      hung = true;
      ::kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since a hang-up can come without POLLIN and the read then
      // reports the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // A terminal whose last writer closed it reads as an error (EIO), a pipe as its end.
      if (n <= 0) {
        // poll skips negative descriptors, so the other stream is still read; the loop ends once
        // both are -1.
        fds[i].fd = -1;
        continue;
      }
      texts[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  // Also reaps a program killed above, so that no zombie stays.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (hung) return fail(words[0] + " printed nothing for 90 s: " + output.stderr_bytes);
  // A program ended by a signal has no exit status, so exit_code is not set here.
  if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
  return output;
}

}  // namespace qv::testing
