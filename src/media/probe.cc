#include "media/probe.h"

#include "ffmpeg/local_media.h"
#include "ffmpeg/progress_line.h"
#include "ffmpeg/run_watch.h"
#include "os/fs.h"

namespace qv {

Result<InputListing> list_input(ProcessRunner& runner, const std::filesystem::path& ffmpeg,
                                const std::string& path, RunControl* control) {
  if (control && control->stopping()) return InputListing{{}, false, true};
  // No output is named, so ffmpeg lists the input and exits non-zero; that is expected.
  // At log level "trace" ffmpeg also says where each stream starts, which its listing does
  // not; the listing itself is the same.
  auto spawned = QV_TRY(runner.spawn(ffmpeg, {"-hide_banner", "-loglevel", "trace", "-i", path}));
  const bool adopted = !control || control->adopt(spawned.child);
  InputListing listing;
  auto end = read_to_end(
      spawned, nullptr, [&](std::string& line) { (listing.text += line) += '\n'; },
      StallWatch{kFfmpegStallLimit});
  if (control) control->release(spawned.child);
  listing.stopped = !adopted || (control && control->stopping());
  if (listing.stopped) return listing;
  if (!end) return std::move(end).take_error();
  listing.stalled = end->stalled;
  return listing;
}

Result<MediaProbe> probe_media(ProcessRunner& runner, const Result<std::filesystem::path>& ffmpeg,
                               const std::string& path) {
  if (!ffmpeg) return fail("ffmpeg sidecar unavailable: " + ffmpeg.error());
  // Only a local regular file reaches ffmpeg: an address would be fetched for the page, a
  // FIFO waited on for good. A file that isn't there has nothing to list, as before.
  const MediaInput kind = classify_media_input(path);
  if (kind == MediaInput::missing) return MediaProbe{};
  if (kind != MediaInput::usable) {
    return fail("couldn't read \"" + path + "\": " + media_input_text(kind));
  }
  // No output is named, so ffmpeg lists the input and exits non-zero; that is expected.
  auto listing = list_input(runner, *ffmpeg, path);
  if (!listing) return fail("probe failed: " + listing.error());
  if (listing->stalled) {
    return fail(run_failure({.stalled = true}, kFfmpegStallLimit, {.failed = "probe failed"}));
  }
  MediaProbe probe = parse_probe(listing->text);
  if (!probe.opened) probe.error = listing_problem(listing->text, path);
  return probe;
}

}  // namespace qv
