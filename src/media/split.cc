#include "media/split.h"

#include <algorithm>

#include "base/utf8.h"
#include "ffmpeg/local_media.h"
#include "media/proxy_dir.h"
#include "os/file_beside.h"
#include "os/fs.h"

namespace qv {
namespace {

constexpr std::string_view kSplitFailed = "couldn't separate the audio tracks in this file";
constexpr std::string_view kUnwritten = "couldn't write the audio tracks";

void remove_tracks(const std::vector<std::filesystem::path>& tracks) {
  for (const auto& track : tracks) (void)remove_file(track);
}

}  // namespace

Result<std::vector<SplitTrack>> split_audio(const DataDir& data_dir, ProcessRunner& runner,
                                            const Result<std::filesystem::path>& ffmpeg,
                                            const std::string& key, const std::string& path,
                                            const std::vector<AudioStreamInfo>& streams,
                                            std::chrono::seconds stall_limit) {
  if (streams.empty()) return std::vector<SplitTrack>{};
  const std::filesystem::path dir = QV_TRY(proxy_dir(data_dir));

  std::vector<SplitTrack> tracks;
  std::vector<std::filesystem::path> files;
  std::vector<std::uint32_t> outputs;  // the stream of each file
  const std::string prefix = safe(key) + "-a";
  for (const auto& stream : streams) {
    auto file = dir / (prefix + std::to_string(stream.index) + std::string(kFlac));
    tracks.push_back({stream.index, stream.label, utf8_lossy(file.native())});
    // A stream asked for twice gets one output: two outputs naming the same file would
    // have ffmpeg write it twice at once. Both reply entries point at that one file.
    if (std::find(outputs.begin(), outputs.end(), stream.index) != outputs.end()) continue;
    outputs.push_back(stream.index);
    files.push_back(std::move(file));
  }

  if (!ffmpeg) return fail("ffmpeg sidecar unavailable: " + ffmpeg.error());
  // Only a local regular file reaches ffmpeg: an address would be fetched, a FIFO waited on
  // for good. A missing file fails as a file ffmpeg cannot open does.
  if (const MediaInput kind = classify_media_input(path); kind != MediaInput::usable) {
    remove_tracks(files);
    if (kind == MediaInput::missing) return fail(std::string(kSplitFailed));
    return fail(std::string(kSplitFailed) + ": " + media_input_text(kind));
  }

  // ffmpeg writes each track beside its name, which it gets only once the run has written
  // them all: a split cut short (a crash, a kill) never leaves a cut-off track that looks
  // whole. Progress on standard output is what tells a long split from a hung one.
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error",   "-i",
                                   path, "-progress",    "pipe:1",    "-nostats"};
  std::vector<FileBeside> partials;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto partial = claim_partial(files[i], kFlac);
    if (!partial) {
      return fail(std::string(kSplitFailed) + ": " + std::string(kUnwritten) + ": " +
                  partial.error());
    }
    args.insert(args.end(), {"-map", "0:a:" + std::to_string(outputs[i]), "-c:a", "flac",
                             partial->path().native()});
    partials.push_back(std::move(*partial));
  }
  auto spawned = runner.spawn(*ffmpeg, args);
  if (!spawned) return fail("audio split failed: " + spawned.error());
  auto end = read_to_end(*spawned, nullptr, nullptr, StallWatch{stall_limit});
  // ffmpeg may have written some tracks before failing on another; all or none stay.
  if (!end || !end->succeeded()) remove_tracks(files);
  if (!end) return fail("audio split failed: " + end.error());
  // A full disk: ffmpeg says so and exits 0, leaving cut-off tracks.
  if (!end->succeeded()) {
    return fail(run_failure(*end, stall_limit, {.failed = kSplitFailed, .unwritten = kUnwritten}));
  }
  for (FileBeside& partial : partials) {
    // A track is only a copy: one in place is used even if its folder could not be flushed.
    if (!partial.move_into_place() && !partial.moved()) {
      remove_tracks(files);
      return fail(std::string(kSplitFailed));
    }
  }
  return tracks;
}

}  // namespace qv
