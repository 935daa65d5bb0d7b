/*
 * Tracks the child processes of each keyed job, so that stopping or cancelling the job kills them
 * all. Jobs and their registry share the registry's mutex, which makes adding a child and stopping
 * exclude each other. A cancelled job leaves the registry at once, and learns of it from finish.
 */
#include "ffmpeg/jobs.h"

#include <algorithm>

namespace qv {

bool Job::adopt(const ChildHandle& child) {
  std::lock_guard lock(jobs_.mutex_);
  running_.push_back(child);
  // A child that arrives after the stop missed its round of kills, so it is killed here.
  if (stopping_) child->kill();
  return !stopping_;
}

void Job::release(const ChildHandle& child) {
  std::lock_guard lock(jobs_.mutex_);
  std::erase(running_, child);
}

bool Job::stopping() const {
  std::lock_guard lock(jobs_.mutex_);
  return stopping_;
}

bool Job::stop() {
  std::lock_guard lock(jobs_.mutex_);
  if (stopping_) return false;
  stop_locked();
  return true;
}

void Job::stop_locked() {
  stopping_ = true;
  for (const ChildHandle& child : running_) child->kill();
}

bool Job::finish() {
  std::lock_guard lock(jobs_.mutex_);
  // A later begin may have put another job under this key, and that one must stay.
  if (auto it = jobs_.current_.find(key_); it != jobs_.current_.end() && it->second.get() == this) {
    jobs_.current_.erase(it);
  }
  return canceled_;
}

std::shared_ptr<Job> Jobs::begin(std::string key, ChildHandle first) {
  std::shared_ptr<Job> job(new Job(*this, key));
  if (first) job->running_.push_back(std::move(first));
  std::lock_guard lock(mutex_);
  current_.insert_or_assign(std::move(key), job);
  return job;
}

void Jobs::cancel(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = current_.find(key);
  if (it == current_.end()) return;
  // Holds the job alive after its entry is erased.
  const std::shared_ptr<Job> job = std::move(it->second);
  current_.erase(it);
  job->canceled_ = true;
  job->stop_locked();
}

std::optional<std::vector<ChildHandle>> Jobs::children(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = current_.find(key);
  if (it == current_.end()) return std::nullopt;
  return it->second->running_;
}

bool Jobs::empty() const {
  std::lock_guard lock(mutex_);
  return current_.empty();
}

}  // namespace qv
