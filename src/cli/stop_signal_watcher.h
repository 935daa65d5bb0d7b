// How `qv` takes Ctrl-C and termination requests: one watcher thread takes every stop
// signal, and while a job runs, an InterruptGuard turns a signal into that job's cancel.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace qv {

// The one taker of the stop signals, which main() blocked before any thread existed. While
// an InterruptGuard is alive, a signal runs the guard's action, and again every tick until
// the guard goes: the job may not have registered its ffmpeg yet when the signal came, and
// stopping it is then a no-op until it has. With no guard, the signal ends the process as
// it would have had it not been blocked.
class StopSignalWatcher {
 public:
  // Started on first use; never stopped or destroyed, since it may still be waiting while
  // the process exits.
  static StopSignalWatcher& instance();

  // Sets the action, or clears it with null; clearing waits for a call of it under way.
  void set_action(std::function<void()> action);
  // Whether a signal came since the action was set.
  bool fired() const;

 private:
  StopSignalWatcher();

  void watch();
  static void end_process(int sig);

  const sigset_t signals_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::function<void()> action_;
  bool fired_ = false;
  bool running_ = false;
};

// While alive, Ctrl-C (or a termination request) runs `on_interrupt` instead of killing
// us, so that a running job is stopped through its own cancel path and cleans up.
class InterruptGuard {
 public:
  explicit InterruptGuard(std::function<void()> on_interrupt) {
    StopSignalWatcher::instance().set_action(std::move(on_interrupt));
  }
  ~InterruptGuard() { StopSignalWatcher::instance().set_action(nullptr); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  bool interrupted() const { return StopSignalWatcher::instance().fired(); }
};

}  // namespace qv
