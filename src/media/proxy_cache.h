// Proxy copies of media files at 720 or 1080 lines, built by ffmpeg and kept in the proxy
// directory under a key chosen by the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/data_dir.h"
#include "base/result.h"
#include "ffmpeg/progress_line.h"
#include "ffmpeg/runner.h"
#include "app/state.h"

namespace qv {

struct ProxyResult {
  std::string path;  // "" when canceled
  bool canceled = false;
};

struct ProxyProgress {
  std::string key;
  double percent = -1;
  double out_time_sec = 0;
  double total_sec = 0;
  double eta_sec = -1;
};

struct ProxyStorage {
  std::uint64_t bytes = 0;
  std::uint32_t files = 0;
};

// 720 for a requested height up to 720, else 1080.
std::uint32_t proxy_height(std::uint32_t requested);

// "<safe stem>-<size in bytes>" (size 0 when unreadable).
std::string proxy_key(const std::string& path);

// The proxy's path if it exists as a regular file.
Result<std::optional<std::string>> proxy_lookup(const DataDir& data_dir, std::string_view key,
                                                std::uint32_t height);

struct ProxyServices {
  const DataDir& data_dir;
  ProcessRunner& runner;
  Result<std::filesystem::path> ffmpeg;
  ProxyProcs& procs;
  std::function<void(const ProxyProgress&)> on_progress;
  // A build without progress for this long is stopped and fails.
  std::chrono::seconds stall_limit = kFfmpegStallLimit;
};

// The ffmpeg arguments that build the proxy of `source` for `height` into `output`.
std::vector<std::string> proxy_ffmpeg_args(const std::string& source, std::uint32_t height,
                                           const std::string& output);

// Turns the lines of ffmpeg's "-progress" output into the progress events worth sending:
// the first always, then only moves of half a point or more; every one when the length is
// unknown (percent -1).
class ProxyProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;
  ProxyProgressMeter(std::string key, double total_sec, Clock::time_point start)
      : key_(std::move(key)), total_sec_(total_sec), start_(start) {}
  std::optional<ProxyProgress> on_line(std::string_view line, Clock::time_point now);

 private:
  std::string key_;
  double total_sec_;
  Clock::time_point start_;
  double last_percent_ = -2;
};

Result<ProxyResult> make_proxy(ProxyServices& services, const std::string& key,
                               const std::string& path, double total_sec, std::uint32_t height);

// Stops the running build of `key`, if any.
Result<void> cancel_proxy(ProxyProcs& procs, std::string_view key);

Result<ProxyStorage> proxy_storage(const DataDir& data_dir);

// Removes exactly the key's files: both proxy heights, the legacy proxy, its split tracks
// and its unfinished builds.
Result<void> proxy_remove(const DataDir& data_dir, std::string_view key);

// Removes every regular file in the proxy directory; the bytes they held.
Result<std::uint64_t> proxy_clear_all(const DataDir& data_dir);

}  // namespace qv
