/*
 * Asks ffmpeg about source files and about its own filters, and keeps the answers with the version
 * of the file they describe. Each question takes the version first, looks in the cache under the
 * mutex, runs ffmpeg unlocked, then locks again to store. Because the version predates the run, a
 * file changed meanwhile is stored under its old version and asked about again next time. A file
 * without a version is never cached.
 */
#include "export/media_checks.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "ffmpeg/progress_line.h"
#include "ffmpeg/run_watch.h"
#include "media/probe.h"
#include "os/fs.h"
#include "os/machine.h"

namespace qv {

// The change time is included because a rewrite can keep the size and restore the modification
// time. Times become whole nanoseconds: 2 s and 5 ns give 2000000005.
std::optional<FfmpegMediaChecks::Version> FfmpegMediaChecks::version_of(const std::string& path) {
  struct stat st {};
  if (!is_usable_path(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto nanos = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return Version{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

// None means no answer was had: no ffmpeg, or a listing that failed, stopped or stalled. A file
// ffmpeg could not open is an answer, returned with its error text, and is cached like others.
std::optional<MediaProbe> FfmpegMediaChecks::probe_one(const std::string& path,
                                                       RunControl* control) {
  if (!ffmpeg_) return std::nullopt;
  auto listing = list_input(runner_, *ffmpeg_, path, control);
  if (!listing || listing->stopped || listing->stalled) return std::nullopt;
  MediaProbe probe = parse_probe(listing->text);
  if (!probe.opened) probe.error = listing_problem(listing->text, path);
  return probe;
}

// Results line up with `paths` by index. Only the indexes the cache cannot answer are probed.
std::vector<std::optional<MediaProbe>> FfmpegMediaChecks::probe(
    const std::vector<std::string>& paths, RunControl* control) {
  std::vector<std::optional<MediaProbe>> found(paths.size());
  std::vector<std::optional<Version>> versions(paths.size());
  std::vector<std::size_t> unknown;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      versions[i] = version_of(paths[i]);
      auto known = probes_.find(paths[i]);
      if (versions[i] && known != probes_.end() && known->second.first == *versions[i]) {
        found[i] = known->second.second;
      } else {
        unknown.push_back(i);
      }
    }
  }
  if (unknown.empty()) return found;

  // Probing is waiting on ffmpeg start-up and demuxing: run one per core side by side.
  std::atomic<std::size_t> next{0};
  // The atomic counter hands each index to one thread, and each writes only its own element of
  // `found`, so no lock is needed until the results are stored.
  auto work = [&] {
    for (std::size_t k; (k = next++) < unknown.size();) {
      std::size_t i = unknown[k];
      found[i] = probe_one(paths[i], control);
    }
  };
  // The calling thread is one of the workers: 8 CPUs and 3 unknown files make 2 extra threads, and
  // a single file makes none.
  std::size_t workers = std::min<std::size_t>(usable_cpus(), unknown.size());
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to spare (a process limit): the ones made, and this one, probe all
    }
  }
  work();
  for (auto& thread : threads) thread.join();

  std::lock_guard lock(mutex_);
  for (std::size_t i : unknown) {
    // A probe without an answer is left out, so a canceled one is tried again next time.
    if (versions[i] && found[i]) probes_[paths[i]] = {*versions[i], *found[i]};
  }
  return found;
}

// An empty list has several causes: the source needs no index, it has no picture, or the run
// failed or was stopped.
std::vector<KeyFrame> FfmpegMediaChecks::key_frames(const std::string& path,
                                                    const MediaProbe& probe, RunControl* control) {
  if (!ffmpeg_ || !seeks_without_index(probe) || probe.picture() == nullptr) return {};
  const std::optional<Version> version = version_of(path);
  {
    std::lock_guard lock(mutex_);
    auto known = key_frames_.find(path);
    if (version && known != key_frames_.end() && known->second.first == *version) {
      return known->second.second;
    }
  }
  if (control && control->stopping()) return {};
  // The packets of the first picture, copied as they are with their own times, one line
  // each: reading them costs about what reading the file does, and nothing is decoded.
  auto spawned =
      runner_.spawn(*ffmpeg_, {"-hide_banner", "-loglevel", "error", "-copyts", "-i", path, "-map",
                               "0:v:0", "-c", "copy", "-f", "framecrc", "-"});
  if (!spawned) return {};
  // A refused adoption does not return at once: the run's output is still read to its end, and the
  // result is dropped below.
  const bool adopted = !control || control->adopt(spawned->child);
  std::string listing;
  auto end = read_to_end(
      *spawned, [&](std::string& line) { (listing += line) += '\n'; }, nullptr,
      StallWatch{kFfmpegStallLimit});
  if (control) control->release(spawned->child);
  // A run cut short leaves a partial listing, which once cached would pass for the whole index.
  if (!adopted || (control && control->stopping()) || !end || !end->succeeded()) return {};
  std::vector<KeyFrame> keys;
  // The file's start time is passed along because key frames are counted from its first timestamp;
  // an unknown start counts as 0.
  for (const auto& [pts, dts] : parse_key_frames(listing, probe.start_sec.value_or(0))) {
    keys.push_back({pts, dts});
  }
  std::lock_guard lock(mutex_);
  if (version) key_frames_[path] = {*version, keys};
  return keys;
}

// The answer is tied to the ffmpeg file's version, so replacing the program makes the next call
// ask again.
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
