// The pool async commands run on. A task may block for a long time (it waits on ffmpeg
// or a dialog), so the pool grows a thread whenever every thread is busy, up to a cap;
// this way a long export never holds up a probe. Threads stay until the pool is destroyed,
// which waits for the tasks still running.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.h"

namespace qv {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads = 64);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task, growing a thread for it when every thread is busy. Fails with the
  // system's reason, leaving the task unqueued, only when no thread could be made and
  // none is left to take it (a process limit reached): the caller then answers for it.
  // A task that throws is ended there; the pool's thread carries on.
  Result<void> post(std::function<void()> task);

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace qv
