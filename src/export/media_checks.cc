#include "export/media_checks.h"

#include <atomic>
#include <thread>

#include "base/utf8.h"
#include "ffmpeg/progress_line.h"
#include "os/fs.h"

namespace qv {

bool listing_has_audio(std::string_view ffmpeg_stderr) {
  return utf8_lossy(ffmpeg_stderr).find(": Audio:") != std::string::npos;
}

bool filter_list_has_subtitles(std::string_view ffmpeg_stdout) {
  const std::string text = utf8_lossy(ffmpeg_stdout);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // The second whitespace-separated token is the filter's name.
    auto token = [&line](std::size_t from) {
      std::size_t b = line.find_first_not_of(" \t\r\v\f", from);
      if (b == std::string_view::npos) return std::string_view();
      std::size_t e = line.find_first_of(" \t\r\v\f", b);
      return line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    };
    std::string_view first = token(0);
    if (!first.empty()) {
      std::string_view second = token(std::size_t(first.data() - line.data()) + first.size());
      if (second == "subtitles" || second == "ass") return true;
    }
    start = end + 1;
  }
  return false;
}

std::optional<FfmpegMediaChecks::Version> FfmpegMediaChecks::version_of(const std::string& path) {
  struct stat st {};
  if (!is_usable_path(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto nanos = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return Version{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

std::optional<bool> FfmpegMediaChecks::probe_audio(const std::string& path, RunControl* control) {
  if (control && control->stopping()) return std::nullopt;
  if (!ffmpeg_) return false;
  // No output file: ffmpeg describes the input and exits non-zero, which is expected.
  auto spawned = runner_.spawn(*ffmpeg_, {"-hide_banner", "-i", path});
  if (!spawned) return false;
  const bool adopted = !control || control->adopt(spawned->child);
  std::string listing;
  auto end = read_to_end(
      *spawned, nullptr, [&](std::string& line) { (listing += line) += '\n'; },
      StallWatch{kFfmpegStallLimit});
  if (control) control->release(spawned->child);
  if (!adopted || (control && control->stopping())) return std::nullopt;
  return end && !end->stalled && listing_has_audio(listing);
}

std::vector<bool> FfmpegMediaChecks::has_audio(const std::vector<std::string>& paths,
                                               RunControl* control) {
  std::vector<bool> found(paths.size(), false);
  std::vector<std::optional<Version>> versions(paths.size());
  std::vector<std::size_t> unknown;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      versions[i] = version_of(paths[i]);
      auto known = audio_.find(paths[i]);
      if (versions[i] && known != audio_.end() && known->second.first == *versions[i]) {
        found[i] = known->second.second;
      } else {
        unknown.push_back(i);
      }
    }
  }
  if (unknown.empty()) return found;

  // Probing is waiting on ffmpeg start-up and demuxing: run one per core side by side.
  std::atomic<std::size_t> next{0};
  std::vector<char> answered(paths.size(), 0);
  auto work = [&] {
    for (std::size_t k; (k = next++) < unknown.size();) {
      std::size_t i = unknown[k];
      if (auto answer = probe_audio(paths[i], control)) {
        found[i] = *answer;
        answered[i] = 1;
      }
    }
  };
  std::size_t workers =
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), unknown.size());
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& thread : threads) thread.join();

  std::lock_guard lock(mutex_);
  for (std::size_t i : unknown) {
    if (versions[i] && answered[i]) audio_[paths[i]] = {*versions[i], found[i]};
  }
  return found;
}

bool FfmpegMediaChecks::can_burn_subtitles() {
  if (!ffmpeg_) return false;
  auto version = version_of(ffmpeg_->string());
  {
    std::lock_guard lock(mutex_);
    if (version && subtitles_ && subtitles_->first == *version) return subtitles_->second;
  }
  auto run = runner_.run(*ffmpeg_, {"-hide_banner", "-filters"});
  bool found = run && filter_list_has_subtitles(run->stdout_bytes);
  std::lock_guard lock(mutex_);
  if (version) subtitles_ = {*version, found};
  return found;
}

}  // namespace qv
