// Removing what processes that died left behind, off the start's path: a large leftover can
// take minutes to delete, and the window and qv must answer at once.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace qv {

class LeftoverSweep {
 public:
  using Task = std::function<void(const std::atomic<bool>& stop)>;

  // Runs `tasks` in order on a thread of its own, once it holds the lock of the folder
  // `guard` (one sweep of a data directory at a time; the others leave it to that one).
  // Without a guard folder (none given, or none there) the tasks run unlocked.
  LeftoverSweep(std::optional<std::filesystem::path> guard, std::vector<Task> tasks);
  // Stops the sweep and waits for it: a sweep still waiting for the guard gives up, and a
  // large folder's removal is cut short; the rest is done then.
  ~LeftoverSweep();
  LeftoverSweep(const LeftoverSweep&) = delete;
  LeftoverSweep& operator=(const LeftoverSweep&) = delete;

  // Waits until the sweep has ended, without stopping it.
  void wait();

 private:
  void run(std::optional<std::filesystem::path> guard, std::vector<Task> tasks);

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qv
