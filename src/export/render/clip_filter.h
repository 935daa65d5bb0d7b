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

// "scale=W:H:force_original_aspect_ratio=decrease,pad=...,fps=FPS,format=yuv420p,setsar=1"
std::string normalize(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// Appends the clip's input arguments and returns its input index.
std::uint32_t push_clip_input(BuilderContext& context, const std::string& source_path,
                              bool is_image, bool frozen, std::uint32_t fps, double in_point,
                              double duration, double speed);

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
  std::string_view suffix;  // inserted before the output label
  char prefix = 'v';        // output label "[{prefix}{i}]"
  // A clip cut from an input it shares with others: the pad it reads instead of "[i:v]"
  // (`input` then only numbers its labels), and the filters that cut its stretch out,
  // ending in ",".
  std::string_view source{};
  std::string_view cut{};
};

// The filter settings of `clip` as input `input`, with the speed and fades the caller
// settled on, the output geometry, the suffix and the label prefix.
ClipFilter clip_filter_of(const RenderSegment& clip, std::uint32_t input, double speed,
                          double fade_in, double fade_out, std::uint32_t width,
                          std::uint32_t height, std::uint32_t fps, std::string_view suffix,
                          char prefix);

// Appends the clip's chains to `chains`; returns whether the clip is plain (needs nothing
// beyond normalisation).
bool build_clip_filter(const ClipFilter& clip, std::vector<std::string>& chains);

// Whether the clip needs no filtering beyond normalisation.
bool clip_is_plain(const RenderSegment& clip);

// ",<filters>" for a known colour look, "" otherwise.
std::string color_insert(std::string_view color_look);
// ",<filters>" for the effects above 0, "" for none; `label_number` keeps glow labels apart.
std::string effects_insert(std::uint64_t label_number, const Effects* effects);
// ",fade=..." for fade-in and fade-out above 0, "" otherwise.
std::string fade_insert(double fade_in, double fade_out, double duration);
// The eased form of the progress expression `progress` (0..1).
std::string ease_expr(std::string_view easing, std::string_view progress);
// "{a:.6}" when a and b are (nearly) equal, else "({a:.6}+{b-a:.6}*({eased}))".
std::string interpolate(double from, double to, std::string_view eased);

}  // namespace qv
