// Shared conventions of the filter-graph builders: how numbers are printed into filter
// texts, even pixel sizes, quoting of option values, the builder context through which
// builders add ffmpeg inputs, and the files they ask to have written for ffmpeg.
//
// Manifests come from a web page: any double may reach these helpers (huge, negative,
// infinite after arithmetic), so every conversion to an integer saturates and NaN gives 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/numbers.h"
#include "base/text.h"

namespace qv {

// The ffmpeg argument list being built and the index the next "-i" input will get.
// A key frame of a source whose demuxer cannot find one by itself (MPEG-TS and other
// formats without an index), on the source's clock: counted from the file's first timestamp,
// as the runs read it (-copyts -start_at_zero). Its data starts where its decode time is.
struct KeyFrame {
  double pts = 0, dts = 0;
};
// By source path; a source not listed seeks to a key frame by itself.
using KeyFrameIndex = std::map<std::string, std::vector<KeyFrame>, std::less<>>;

struct BuilderContext {
  std::vector<std::string> args;
  std::uint32_t next_input = 0;
  std::vector<std::string> input_options{};  // given before each input's own
  // Where the sources without an index may be read from; none: every source has one.
  const KeyFrameIndex* key_frames = nullptr;
  // What each source's picture goes through before anything else (see picture_fix.h), by
  // path; a source not listed needs nothing.
  std::map<std::string, std::string, std::less<>> picture_fixes{};

  // Appends `input_args` (ending with "-i", path) and returns the input's index.
  std::uint32_t push_input(std::initializer_list<std::string> input_args);
  // The filters `path`'s picture goes through first, each followed by ","; "" for none.
  std::string_view picture_fix(std::string_view path) const;
  // How long each source is, by path, where ffmpeg's listing says.
  std::map<std::string, double, std::less<>> source_lengths{};
  // Whether reading `path` up to `until` seconds would run past its known end.
  bool reads_past_end(std::string_view path, double until) const;
};

// The output frames [first, last) one run renders: the whole edit, or one time window of it.
struct FrameWindow {
  std::int64_t first = 0;
  std::int64_t last = INT64_MAX;
};

// A file the export's ffmpeg runs read from its temporary folder. The builders only name
// it; the prepare step writes it (or makes it, for the pipe) before ffmpeg starts.
struct PlannedFile {
  enum class Kind { overlay_text, captions, picture, piece_list };
  Kind kind = Kind::overlay_text;
  std::string name;   // inside the temporary folder
  std::string bytes;  // what goes into it
};

// `value` with exactly `decimals` decimals, rounded as C's printf("%.*f") does (an exact
// tie goes to the even digit: fixed(2.5, 0) is "2"). Non-finite values print as printf
// prints them ("inf", "nan").
std::string fixed(double value, int decimals);

// The shortest decimal text that reads back as `value`, never in exponent form and
// without a trailing ".0": 0.95 -> "0.95", 2.0 -> "2", 1e-7 -> "0.0000001".
std::string shortest(double value);

// max(value, 0), with NaN giving 0.
double clamp_non_negative(double value);

// 2 * round(v / 2) computed in signed 64-bit, at least 2.
std::int64_t even_size(double value);

// Quotes a value for a filter-graph option: '\' -> '\\', then "'" -> "\'", in quotes.
std::string fg_quote(std::string_view text);

// The order in which `count` items sort ascending by `less`, keeping the order of items
// that compare equal. Safe for comparisons that are not a strict weak order (NaN keys):
// the result is always a permutation.
std::vector<std::size_t> stable_order(std::size_t count,
                                      const std::function<bool(std::size_t, std::size_t)>& less);

}  // namespace qv
