// One clip as an ffmpeg input and its filter chain: normalisation to the output geometry,
// freeze, speed, censors, colour look, effects, fades and the transform.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/graph_text.h"
#include "export/manifest.h"

namespace qv {

// "scale=W:H:force_original_aspect_ratio=decrease,pad=W:H:(ow-iw)/2:(oh-ih)/2": fits the
// picture into the frame, centred. A pure function of each frame, so it may come before a
// cut or after it.
std::string fit(std::uint32_t width, std::uint32_t height);

// "scale=W:H:force_original_aspect_ratio=decrease,pad=...,fps=FPS,format=yuv420p,setsar=1"
std::string normalize(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// How far before the first frame a window needs a source is read, in source seconds: the
// frame-rate step picks each output frame from the source frame before it, so a window
// must see that one too. Sources with frames further apart than this are not exact.
inline constexpr double kSeekMargin = 1.0;

// Every source is read on its own clock (the runs pass -copyts -start_at_zero): a frame
// keeps the time it has in the file, wherever a run starts reading. The chain cuts the
// clip out exactly (clip_head); the seek and length given to ffmpeg are only bounds
// around that, so a window that starts reading later gets the very same frames.

// Where a run starts reading a clip's source: `in_point` for a run that shows the clip
// from its start, else a margin before the source frame the window's first frame needs.
// `entry` is that frame, counted on the output's frame grid from the clip's start.
double clip_read_from(bool is_image, bool frozen, std::uint32_t fps, double in_point, double speed,
                      std::int64_t entry);

// How far before a key frame's data a seek aims in a source without an index: past the
// frames decoded ahead of it, so that the demuxer's nearest packet comes before it.
inline constexpr double kKeyFrameLeadIn = 0.2;

// Where a run reads a source from to show its frames from `from` on: `from` itself unless
// the context lists the source's key frames, then just before the last one shown by then.
double key_frame_before(const BuilderContext& context, std::string_view source_path, double from);

// Appends the clip's input arguments and returns its input index. `entry` as above; the
// input reads on up to the clip's end in the source (`in_point` + `duration` x `speed`).
std::uint32_t push_clip_input(BuilderContext& context, const std::string& source_path,
                              bool is_image, bool frozen, std::uint32_t fps, double in_point,
                              double duration, double speed, std::int64_t entry = 0);

// The filters that cut the clip out of its source and put it on its own clock, ending in
// ",": its stretch of the source, its speed, and for a frozen clip its first frame held.
std::string clip_head(bool is_image, bool frozen, std::uint32_t fps, double in_point,
                      double duration, double speed);

// ",fps=FPS:start_time=0" and, from a window's first frame on, ",trim=start_pts=E": the
// clip on the output's frame grid counted from its own start, so that frame E is the same
// whether a run starts there or earlier.
std::string frame_grid(std::uint32_t fps, std::int64_t entry);

struct ClipFilter {
  std::uint32_t input = 0;  // the clip's ffmpeg input index i
  bool is_image = false;
  bool frozen = false;
  const RenderTransform* transform = nullptr;  // none when null
  std::string_view color_look;
  const Effects* effects = nullptr;  // none when null
  std::span<const Censor> censors;
  double duration = 0;
  double speed = 1;
  double fade_in = 0;
  double fade_out = 0;
  std::uint32_t width = 0, height = 0, fps = 0;
  double in_point = 0;      // where the clip starts in its source
  std::int64_t entry = 0;   // the first frame the run needs, on the clip's frame grid
  std::string_view suffix;  // inserted before the output label
  char prefix = 'v';        // output label "[{prefix}{i}]"
  // A clip cut from an input it shares with others: the pad it reads instead of "[i:v]"
  // (`input` then only numbers its labels).
  std::string_view source{};
  bool fitted = false;  // `source` comes fitted into the frame already (see `fit`)
  // What the input's picture goes through first, read from "[i:v]" (picture_fix.h).
  std::string_view picture_fix{};
};

// The filter settings of `clip` as input `input`, with the speed and fades the caller
// settled on, the output geometry, the suffix and the label prefix.
ClipFilter clip_filter_of(const RenderSegment& clip, std::uint32_t input, double speed,
                          double fade_in, double fade_out, std::uint32_t width,
                          std::uint32_t height, std::uint32_t fps, std::string_view suffix,
                          char prefix);

// A time printed for a seek: `seconds` rounded down to the millisecond, never below 0, so
// that a seek never lands after the frame it is meant to reach.
std::string seek_time(double seconds);

// "-t" for an input read from `from` (as seek_time prints it) up to `end`, rounded up to
// the millisecond: ffmpeg counts the length from the first frame it keeps, which is never
// before `from`, so this never comes short.
std::string read_length(double from, double end);

// Appends the clip's chains to `chains`; returns whether the clip is plain (needs nothing
// beyond normalisation).
bool build_clip_filter(const ClipFilter& clip, std::vector<std::string>& chains);

// Whether the clip needs no filtering beyond normalisation.
bool clip_is_plain(const RenderSegment& clip);

// ",<filters>" for a known colour look, "" otherwise.
std::string color_insert(std::string_view color_look);
// Whether the effects carry state from frame to frame: film grain and the vignette's dither
// draw from generators that move on with every frame made, so a clip with either renders
// the same only in a run that starts where the clip does.
bool carries_state(const Effects* effects);
// ",<filters>" for the effects above 0, "" for none; `label_number` keeps glow labels apart.
std::string effects_insert(std::uint64_t label_number, const Effects* effects);
// ",fade=..." for fade-in and fade-out above 0, "" otherwise.
std::string fade_insert(double fade_in, double fade_out, double duration);
// The eased form of the progress expression `progress` (0..1).
std::string ease_expr(std::string_view easing, std::string_view progress);
// "{a:.6}" when a and b are (nearly) equal, else "({a:.6}+{b-a:.6}*({eased}))".
std::string interpolate(double from, double to, std::string_view eased);

}  // namespace qv
