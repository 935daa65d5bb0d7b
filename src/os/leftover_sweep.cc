#include "os/leftover_sweep.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "os/unique_fd.h"

namespace qv {
namespace {

constexpr auto kGuardRetry = std::chrono::milliseconds(50);

}  // namespace

LeftoverSweep::LeftoverSweep(std::optional<std::filesystem::path> guard, std::vector<Task> tasks) {
  try {
    thread_ = std::thread([this, guard = std::move(guard), tasks = std::move(tasks)]() mutable {
      run(std::move(guard), std::move(tasks));
    });
  } catch (const std::system_error&) {
    // No thread to spare: the leftovers wait for the next start.
  }
}

LeftoverSweep::~LeftoverSweep() {
  stop_ = true;
  wait();
}

void LeftoverSweep::wait() {
  if (thread_.joinable()) thread_.join();
}

void LeftoverSweep::run(std::optional<std::filesystem::path> guard, std::vector<Task> tasks) {
  UniqueFd lock;
  if (guard) lock.reset(::open(guard->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.get() >= 0) {
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) break;  // unlockable: sweep anyway
      if (stop_.load()) return;  // another sweep of this folder is under way
      std::this_thread::sleep_for(kGuardRetry);
    }
  }
  for (auto& task : tasks) task(stop_);
}

}  // namespace qv
