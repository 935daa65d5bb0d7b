#include "app/task_pool.h"

#include <exception>
#include <system_error>

namespace qv {

TaskPool::TaskPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

Result<void> TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { work(); });
        return {};
      } catch (const std::system_error& error) {
        // A busy thread takes the task when it is done; with none at all, nobody would.
        if (threads_.empty()) {
          queue_.pop_back();
          return fail(error.code().message());
        }
      }
    }
  }
  wake_.notify_one();
  return {};
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception&) {
      // The task answers for its own failures; one that escapes must not end the process.
    }
    task = nullptr;  // the task's captures die outside the lock, before we sleep again
    lock.lock();
  }
}

}  // namespace qv
