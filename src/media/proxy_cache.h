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

#include "base/result.h"
#include "ffmpeg/jobs.h"
#include "ffmpeg/progress.h"
#include "ffmpeg/progress_line.h"
#include "ffmpeg/run_watch.h"
#include "ffmpeg/runner.h"
#include "os/data_dir.h"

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
  Jobs& jobs;
  std::function<void(const ProxyProgress&)> on_progress;
  // A build without progress for this long is stopped and fails.
  std::chrono::seconds stall_limit = kFfmpegStallLimit;
};

// The ffmpeg arguments that build the proxy of `source` for `height` into `output`, its
// picture set right first by `picture_fix` (picture_fix.h).
std::vector<std::string> proxy_ffmpeg_args(const std::string& source, std::uint32_t height,
                                           const std::string& output,
                                           std::string_view picture_fix = "");

// Turns the lines of ffmpeg's "-progress" output into the progress events worth sending: the first
// always, then only moves of half a point or more; every one when the length is unknown (percent
// -1).
class ProxyProgressMeter {
 public:
  using Clock = ProgressMeter::Clock;
  ProxyProgressMeter(std::string key, double total_sec, Clock::time_point start)
      : key_(std::move(key)), meter_(total_sec, start) {}
  std::optional<ProxyProgress> on_line(std::string_view line, Clock::time_point now);

 private:
  std::string key_;
  ProgressMeter meter_;
};

Result<ProxyResult> make_proxy(ProxyServices& services, const std::string& key,
                               const std::string& path, double total_sec, std::uint32_t height);

// The key a build of the proxy `key` runs under among the jobs.
std::string proxy_job_key(std::string_view key);

// Stops the running build of `key`, if any.
Result<void> cancel_proxy(Jobs& jobs, std::string_view key);

Result<ProxyStorage> proxy_storage(const DataDir& data_dir);

// Removes exactly the key's files: both proxy heights, the legacy proxy, its split tracks
// and its unfinished builds.
Result<void> proxy_remove(const DataDir& data_dir, std::string_view key);

// Removes every regular file in the proxy directory; the bytes they held.
Result<std::uint64_t> proxy_clear_all(const DataDir& data_dir);

}  // namespace qv
