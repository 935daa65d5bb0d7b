// ffmpeg's machine-readable progress ("-progress pipe:1"): the output position a line
// reports, and the text of a run that stopped reporting any.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// How long the app lets an ffmpeg run go without progress before taking it for hung (some
// filter graphs leave ffmpeg idle for ever). Generous: a slow start or a heavy frame is
// not a hang.
inline constexpr std::chrono::seconds kFfmpegStallLimit{120};

// The output position of one line of ffmpeg's "-progress" output, in microseconds:
// "out_time_us=N" or "out_time=HH:MM:SS.micro". Anything else, or a value that does not
// fit in 64 bits, gives none.
std::optional<std::int64_t> parse_out_time_us(std::string_view line);

// The number of frames written so far, off a "frame=N" line of the same output. A run
// that keeps each source's own clock (-copyts) reports its output time from wherever its
// first report happened to be; its frame count still tells how far it has got.
std::optional<std::int64_t> parse_frame_count(std::string_view line);

// Whether a line of ffmpeg's standard error says an output file was left incomplete: the
// trailer or the final flush failed (a full disk, a removed drive). ffmpeg exits 0 anyway.
bool reports_unfinished_output(std::string_view stderr_line);

// What such a line gives as the reason ("No space left on device"): the text after its last
// ": ", or the whole line.
std::string_view unfinished_output_cause(std::string_view stderr_line);

// "ffmpeg made no progress for {n} s", the limit in whole seconds.
std::string no_progress_text(std::chrono::seconds limit);

}  // namespace qv
