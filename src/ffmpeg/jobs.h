// The running jobs that start ffmpeg (an export, a proxy build): the children each has
// running and the marks a cancel leaves, registered by key so that a cancel can find them.
// One mutex guards all of it, held only for short updates, never while waiting on a process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/runner.h"

namespace qv {

class Jobs;

// One job: its running children and whether it is ending. Its runs join and leave it
// through the RunControl interface, so that a cancel reaches a run whatever stage of the
// job started it.
class Job : public RunControl {
 public:
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // A job that is already ending gets `child` killed at once rather than left running.
  bool adopt(const ChildHandle& child) override;
  void release(const ChildHandle& child) override;
  bool stopping() const override;

  // Ends the job from within (a run failed): every child is killed and none may start any
  // more. False when the job was already ending, so that only the first cause counts.
  bool stop();

  // Takes the job out of the registry unless a newer job of its key has taken its place;
  // whether a cancel stopped it. May be called more than once.
  bool finish();

 private:
  friend class Jobs;
  Job(Jobs& jobs, std::string key) : jobs_(jobs), key_(std::move(key)) {}
  void stop_locked();

  Jobs& jobs_;
  const std::string key_;
  // Guarded by the registry's mutex.
  std::vector<ChildHandle> running_;  // started and not yet ended
  bool stopping_ = false;
  bool canceled_ = false;
};

class Jobs {
 public:
  Jobs() = default;
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Registers a new job under `key`, in place of an older one there. The older job runs on
  // and keeps its own children and marks, but a cancel no longer reaches it. `first`, a
  // child already running, joins the job before any cancel can see it.
  std::shared_ptr<Job> begin(std::string key, ChildHandle first = nullptr);

  // Stops the job registered under `key`, if any, and marks it canceled.
  void cancel(std::string_view key);

  // The children the job under `key` has running; none when no job is registered there.
  std::optional<std::vector<ChildHandle>> children(std::string_view key) const;

  // Whether no job is registered at all.
  bool empty() const;

 private:
  friend class Job;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> current_;
};

}  // namespace qv
