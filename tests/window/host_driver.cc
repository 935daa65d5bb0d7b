/*
 * Runs qv_studio_host as a child in its own process group and speaks a line protocol with it over
 * two pipes. Requests go out under a number, and a reader thread sorts what comes back into
 * numbered answers and unprompted lines, waking callers through one mutex and condition variable.
 * Waits for page values and dialogs repeat such requests until one fits. Shutdown asks first, then
 * kills the group, and joins the reader last.
 */
#include "window/host_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/test_support.h"

extern char** environ;

namespace qv::testing {

StudioHost::StudioHost(const std::string& studio_origin, const std::filesystem::path& data_home,
                       const HostOptions& options) {
  // Close-on-exec leaves the child just the copies that dup2 puts on descriptors 0 and 1. If it
  // also inherited in[1], closing to_host_ would not end its input.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);  // so that its web processes go with it
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("HOME=")) env.emplace_back(*e);
  }
  env.push_back("XDG_DATA_HOME=" + data_home.string());
  env.push_back("HOME=" + data_home.string());
  // These pointers reach into the strings of `env`, so they are taken once it is complete: a later
  // push_back could move the strings and leave them dangling. The same goes for `args`.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = (bin_dir() / "qv_studio_host").string();
  std::vector<std::string> args = {program};
  if (options.dev) args.emplace_back("--dev");
  args.push_back(studio_origin);
  args.insert(args.end(), options.opened_files.begin(), options.opened_files.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int error = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  to_host_ = in[1];
  from_host_ = out[0];
  if (error != 0) throw std::runtime_error("cannot start qv_studio_host");
  // The reader must run before the wait below, since it alone fills lines_. An empty result there
  // means either a timeout or an early exit.
  reader_ = std::thread([this] { read_loop(); });
  if (wait_line("@ ready", 60s).empty()) throw std::runtime_error("the window did not open");
}

std::optional<int> StudioHost::close(std::chrono::milliseconds timeout) {
  (void)request("close", 5s);
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (!exited(&status)) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  return status;
}

StudioHost::~StudioHost() {
  if (!exited()) (void)close(5s);
  ::close(to_host_);
  if (!exited()) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The web processes are in the host's group; none may outlive a test.
  ::kill(-pid_, SIGKILL);
  // The reader ends when no process holds the output pipe open for writing, so the group is killed
  // before the join. The descriptor is closed after it, so that no read runs on a closed or reused
  // number.
  reader_.join();
  ::close(from_host_);
}

bool StudioHost::exited(int* status) {
  std::lock_guard lock(mutex_);
  if (!reaped_) {
    int s = 0;
    // A child can be reaped once, so the status is kept for later calls.
    if (::waitpid(pid_, &s, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = s;
    }
  }
  if (status != nullptr) *status = status_;
  return reaped_;
}

void StudioHost::read_loop() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from_host_, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    // A read may end in the middle of a line; the rest stays in `pending`. "7 ok 4" followed by
    // "2\n" gives the one line "7 ok 42".
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::lock_guard lock(mutex_);
      char* after = nullptr;
      long id = std::strtol(line.c_str(), &after, 10);
      // "7 ok 42" is stored as "ok 42" under 7. "@ ready" has no leading number, so it joins the
      // unprompted lines.
      if (after != line.c_str() && *after == ' ') {
        answers_[id] = after + 1;
      } else {
        lines_.push_back(line);
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

Result<std::string> StudioHost::request(const std::string& verb_and_argument,
                                        std::chrono::milliseconds timeout) {
  long id;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("the window has closed");
    id = next_id_++;
  }
  std::string line = std::to_string(id) + " " + verb_and_argument;
  // A newline ends a request, so those inside a script become spaces. A // comment in a script
  // would therefore swallow all that follows it.
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  line += '\n';
  if (::write(to_host_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return fail("cannot write to the window");
  }
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0 || closed_; })) {
    return fail("no answer within the time");
  }
  // Looks for the answer rather than at closed_, so that one which came just before the window
  // closed still counts.
  if (!answers_.count(id)) return fail("the window has closed");
  std::string answer = answers_[id];
  answers_.erase(id);
  // "ok 42" gives "42", and a bare "ok" gives an empty text.
  if (answer.starts_with("ok")) return answer.size() > 3 ? answer.substr(3) : std::string();
  return fail(answer.size() > 4 ? answer.substr(4) : answer);
}

bool StudioHost::wait_for(const std::string& expression, const std::string& expected,
                          std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // A failed evaluation counts as "not yet", which carries the wait across page loads. The
    // deadline is checked between tries, so the last one may overrun it.
    auto value = eval("return " + expression + ";", 5s);
    if (value && *value == expected) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string StudioHost::wait_dialog() {
  for (int i = 0; i < 400; ++i) {
    if (auto seen = request("dialog inspect")) return *seen;
    std::this_thread::sleep_for(50ms);
  }
  return "no dialog";
}

bool StudioHost::accept_dialog(const std::string& paths) {
  // The chooser selects only in a folder it has loaded, so the selection is made until it
  // holds.
  std::string selected;
  for (int i = 0; i < 200 && selected != paths; ++i) {
    if (!request("dialog select " + paths)) return false;
    std::this_thread::sleep_for(50ms);
    auto now = request("dialog selected");
    selected = now ? *now : std::string();
  }
  return selected == paths && request("dialog accept").ok();
}

std::string StudioHost::wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::string found;
  // Lines are never removed, so one that came before the call matches at once, and matches again
  // next time. They are searched before closed_ is consulted, so the last words of an ended
  // process are still found.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.starts_with(prefix)) {
        found = line;
        return true;
      }
    }
    return closed_;
  });
  return found;
}

std::vector<std::string> StudioHost::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string reach_probe_expression() {
  return "({api: typeof window.__QV__, "
         "handler: typeof (window.webkit && window.webkit.messageHandlers && "
         "window.webkit.messageHandlers.qv)})";
}

}  // namespace qv::testing
