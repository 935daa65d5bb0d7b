/*
 * Takes stop signals one at a time on a detached thread and turns them into calls of the action
 * set at that moment. watch() copies the action under the mutex and calls it unlocked, while
 * running_ and idle_ let set_action() wait for that call to end. With no action set, the signal
 * gets its default effect.
 */
#include "cli/stop_signal_watcher.h"

#include <pthread.h>

#include <thread>

#include "app/run.h"

namespace qv {

StopSignalWatcher& StopSignalWatcher::instance() {
  static StopSignalWatcher* watcher = new StopSignalWatcher();
  return *watcher;
}

void StopSignalWatcher::set_action(std::function<void()> action) {
  std::unique_lock lock(mutex_);
  // An action must not call set_action() itself: running_ is cleared only after the action
  // returns, so the wait would not end.
  idle_.wait(lock, [this] { return !running_; });
  action_ = std::move(action);
  fired_ = false;
}

bool StopSignalWatcher::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

StopSignalWatcher::StopSignalWatcher() : signals_(stop_signals()) {
  std::thread([this] { watch(); }).detach();
}

void StopSignalWatcher::watch() {
  constexpr timespec kTick{0, 100'000'000};
  bool repeating = false;
  for (;;) {
    int sig =
        repeating ? sigtimedwait(&signals_, nullptr, &kTick) : sigwaitinfo(&signals_, nullptr);
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      if (sig > 0 && !action_) end_process(sig);
      if (sig > 0) fired_ = true;
      // A wait that timed out has no signal but still comes here, so the action runs again every
      // 100 ms until set_action() resets fired_.
      repeating = action_ && fired_;
      if (repeating) {
        action = action_;
        running_ = true;
      }
    }
    if (!action) continue;
    action();
    std::lock_guard lock(mutex_);
    running_ = false;
    idle_.notify_all();
  }
}

// The signal's default action, which ends the process; the signal is not ignored, or it
// would not be among those waited for.
void StopSignalWatcher::end_process(int sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::raise(sig);
  // raise() left the signal pending, since this thread blocks it; unblocking is what delivers it.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

}  // namespace qv
