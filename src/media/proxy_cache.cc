#include "media/proxy_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/text.h"
#include "base/utf8.h"
#include "ffmpeg/encoder.h"
#include "ffmpeg/local_media.h"
#include "ffmpeg/picture_fix.h"
#include "media/probe.h"
#include "media/proxy_dir.h"
#include "os/file_beside.h"
#include "os/fs.h"
#include "os/lease.h"

namespace qv {
namespace {

constexpr std::string_view kBuildFailed = "couldn't build a preview for this file";

std::string bit_rate(std::uint32_t proxy_h) { return proxy_h == 720 ? "2500k" : "5000k"; }

std::string proxy_file_name(std::string_view safe_key, std::uint32_t proxy_h) {
  return std::string(safe_key) + "-" + std::to_string(proxy_h) + std::string(kMp4);
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// unlink, not std::filesystem::remove: a directory that happens to carry the name stays.
void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// A name of the key's own files: its proxies, legacy proxy, split tracks and their
// unfinished builds. Safe names hold no ".", so another key's files never fit these shapes.
bool is_key_file(std::string_view name, std::string_view safe_key) {
  if (!name.starts_with(safe_key)) return false;
  std::string_view rest = name.substr(safe_key.size());
  if (rest == kMp4) return true;
  for (std::string_view height : {"-720.mp4", "-1080.mp4"}) {
    if (!rest.starts_with(height)) continue;
    std::string_view after = rest.substr(height.size());
    return after.empty() || partial_owner(after, kMp4).has_value();
  }
  constexpr std::string_view kTrack = "-a";
  if (!rest.starts_with(kTrack)) return false;
  rest.remove_prefix(kTrack.size());
  const std::size_t flac = rest.find(kFlac);
  if (flac == std::string_view::npos || !all_ascii_digits(rest.substr(0, flac))) return false;
  std::string_view after = rest.substr(flac + kFlac.size());
  return after.empty() || partial_owner(after, kFlac).has_value();
}

// The entries of `dir`; none when it cannot be listed. An entry that cannot be read ends
// the listing early rather than failing it.
std::optional<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  if (error) return std::nullopt;
  std::vector<std::filesystem::path> entries;
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    entries.push_back(it->path());
  }
  return entries;
}

// The size of `path` if it is itself a regular file (a link is not followed).
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The last component of `path` as a path library without "." and trailing "/" sees it;
// empty for "/", "" and "..".
std::string_view file_name(std::string_view path) {
  while (!path.empty()) {
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (last.empty() || last == ".") continue;
    return last == ".." ? std::string_view() : last;
  }
  return {};
}

// The name without its final extension; a leading dot does not start one (".hidden").
std::string_view file_stem(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::string proxy_job_key(std::string_view key) { return "proxy:" + std::string(key); }

std::uint32_t proxy_height(std::uint32_t requested) { return requested <= 720 ? 720 : 1080; }

std::string proxy_key(const std::string& path) {
  const std::string stem = utf8_lossy(file_stem(file_name(path)));
  std::uint64_t size = 0;
  struct stat st {};
  if (is_usable_path(path) && ::stat(path.c_str(), &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
  }
  return safe(stem) + "-" + std::to_string(size);
}

Result<std::optional<std::string>> proxy_lookup(const DataDir& data_dir, std::string_view key,
                                                std::uint32_t height) {
  const std::filesystem::path dir = QV_TRY(proxy_dir(data_dir));
  const std::filesystem::path path = dir / proxy_file_name(safe(key), proxy_height(height));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return std::optional<std::string>(path_text(path));
  }
  return std::optional<std::string>();
}

std::vector<std::string> proxy_ffmpeg_args(const std::string& source, std::uint32_t height,
                                           const std::string& output,
                                           std::string_view picture_fix) {
  const std::uint32_t proxy_h = proxy_height(height);
  std::string filters = std::string(picture_fix) + "scale=-2:" + std::to_string(proxy_h);
  std::vector<std::string> args = {"-y",   "-hide_banner", "-loglevel", "error",  "-i",  source,
                                   "-map", "0:v:0",        "-map",      "0:a:0?", "-vf", filters};
  args.insert(args.end(), kVideoEncoderArgs.begin(), kVideoEncoderArgs.end());
  args.insert(args.end(), {"-b:v", bit_rate(proxy_h), "-c:a", "aac", "-b:a", "128k", "-movflags",
                           "+faststart", "-progress", "pipe:1", "-nostats", output});
  return args;
}

std::optional<ProxyProgress> ProxyProgressMeter::on_line(std::string_view line,
                                                         Clock::time_point now) {
  auto reading = meter_.on_line(line, now);
  if (!reading) return std::nullopt;
  return ProxyProgress{key_, reading->percent, reading->out_time_sec, reading->total_sec,
                       reading->eta_sec};
}

Result<ProxyResult> make_proxy(ProxyServices& services, const std::string& key,
                               const std::string& path, double total_sec, std::uint32_t height) {
  const std::filesystem::path dir = QV_TRY(proxy_dir(services.data_dir));
  const std::string safe_key = safe(key);
  const std::filesystem::path output = dir / proxy_file_name(safe_key, proxy_height(height));
  // Proxies from before there were two heights; a rebuild supersedes them.
  remove_quietly(dir / (safe_key + std::string(kMp4)));

  if (!services.ffmpeg) return fail("ffmpeg sidecar unavailable: " + services.ffmpeg.error());
  // Only a local regular file reaches ffmpeg: an address would be fetched and served to the
  // page, a FIFO waited on for good.
  if (const MediaInput kind = classify_media_input(path);
      kind == MediaInput::address || kind == MediaInput::not_regular) {
    return fail(std::string(kBuildFailed) + ": " + media_input_text(kind));
  }
  // ffmpeg writes elsewhere and the proxy name appears only once complete: a build cut
  // short (crash, closed window, cancel) never leaves a truncated file that looks finished.
  auto partial = claim_partial(output, kMp4);
  if (!partial) {
    return fail(std::string(kBuildFailed) +
                ": couldn't write the preview file: " + partial.error());
  }
  // A camera file's picture is set right as the export sets it. A listing that cannot be
  // had leaves the picture as it is: the build itself says what is wrong with the file.
  auto listing = list_input(services.runner, *services.ffmpeg, path);
  const std::string fix = listing ? picture_fix(parse_probe(listing->text)) : "";
  auto spawned = services.runner.spawn(
      *services.ffmpeg, proxy_ffmpeg_args(path, height, partial->path().string(), fix));
  if (!spawned) return fail("ffmpeg failed to start: " + spawned.error());
  const std::shared_ptr<Job> job = services.jobs.begin(proxy_job_key(key), spawned->child);

  ProxyProgressMeter meter(key, total_sec, ProxyProgressMeter::Clock::now());
  auto end = read_to_end(
      *spawned,
      [&](std::string& line) {
        if (auto progress = meter.on_line(line, ProxyProgressMeter::Clock::now());
            progress && services.on_progress) {
          services.on_progress(*progress);
        }
      },
      nullptr, StallWatch{services.stall_limit});
  // The child has ended by now, so its file can go (the faststart pass would reopen it).
  if (!end) {
    job->finish();
    return fail("proxy process error: " + end.error());
  }

  const bool canceled = job->finish();
  // A proxy is only a copy: one in place is used even if its folder could not be flushed.
  if (end->succeeded() && (partial->move_into_place() || partial->moved())) {
    return ProxyResult{path_text(output), false};
  }
  if (canceled) return ProxyResult{"", true};
  // A full disk: the proxy could not be written out (ffmpeg may even have exited 0). A
  // run that succeeded but whose file could not be moved into place fails plainly.
  return fail(
      run_failure(*end, services.stall_limit,
                  {.failed = kBuildFailed, .unwritten = "couldn't write the preview file"}));
}

Result<void> cancel_proxy(Jobs& jobs, std::string_view key) {
  jobs.cancel(proxy_job_key(key));
  return {};
}

Result<ProxyStorage> proxy_storage(const DataDir& data_dir) {
  const std::filesystem::path dir = QV_TRY(proxy_dir(data_dir));
  ProxyStorage storage;
  for (const auto& entry : list_dir(dir).value_or(std::vector<std::filesystem::path>())) {
    if (auto size = regular_file_size(entry)) {
      storage.bytes += *size;
      storage.files += 1;
    }
  }
  return storage;
}

Result<void> proxy_remove(const DataDir& data_dir, std::string_view key) {
  const std::filesystem::path dir = QV_TRY(proxy_dir(data_dir));
  const std::string safe_key = safe(key);
  for (const auto& entry : list_dir(dir).value_or(std::vector<std::filesystem::path>())) {
    if (is_key_file(entry.filename().native(), safe_key)) remove_quietly(entry);
  }
  return {};
}

Result<std::uint64_t> proxy_clear_all(const DataDir& data_dir) {
  const std::filesystem::path dir = QV_TRY(proxy_dir(data_dir));
  std::uint64_t bytes = 0;
  for (const auto& entry : list_dir(dir).value_or(std::vector<std::filesystem::path>())) {
    if (auto size = regular_file_size(entry)) {
      remove_quietly(entry);
      bytes += *size;
    }
  }
  return bytes;
}

}  // namespace qv
