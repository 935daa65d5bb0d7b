// The render manifest: the complete description of one export, as the page sends it.
// Plain records; member initialisers are the defaults of keys the page may leave out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct Crop {
  double l = 0, t = 0, r = 0, b = 0;
};

// Repeats only part of RenderTransform: no flips, shake or further animation, so an animation
// cannot nest.
struct TransformTo {
  double scale = 0, x = 0, y = 0, rotation = 0;
  std::optional<Crop> crop;
};

struct TransformAnim {
  TransformTo to;
  std::string easing;
  double dur_sec = 0;
};

struct Shake {
  double amp = 0, freq = 0;
};

// Scale starts at 0 here, not at 1.0 as in Overlay, so code that builds a transform itself must
// set it.
struct RenderTransform {
  double scale = 0, x = 0, y = 0, rotation = 0;
  // Unset is distinct from a crop whose four values are all 0.
  std::optional<Crop> crop;
  bool flip_h = false, flip_v = false;
  std::optional<TransformAnim> anim;
  std::optional<Shake> shake;
};

struct XfadeSpec {
  std::string type;
  double duration_sec = 0;
};

struct Effects {
  double vignette = 0, grain = 0, glow = 0;
};

struct Censor {
  std::string kind;
  double x = 0, y = 0, w = 0, h = 0, strength = 0, at_sec = 0, dur_sec = 0;
};

// Serves both the manifest's video and its video_layers, so a change here reaches both lists.
struct RenderSegment {
  std::string source_path;
  double src_in_sec = 0, dur_sec = 0, at_sec = 0;
  bool is_image = false, frozen = false;
  std::string label;
  std::optional<XfadeSpec> xfade_to_next;
  double pad_tail_sec = 0, pad_head_sec = 0;
  // A left-out speed means 1.0; the 0 that other numbers start from would be no usable rate.
  double speed = 1.0;
  std::optional<RenderTransform> transform;
  std::string color_look;
  std::optional<Effects> effects;
  double fade_in_sec = 0, fade_out_sec = 0;
  std::vector<Censor> censors;
};

struct AudioSource {
  std::string source_path;
  double src_in_sec = 0, dur_sec = 0, at_sec = 0, gain = 0;
  std::string label;
  double speed = 1.0, fade_in_sec = 0, fade_out_sec = 0;
  // Unset and 0 are different values, so test for presence before reading it.
  std::optional<double> duck;
};

struct Overlay {
  std::string text;
  double at_sec = 0, dur_sec = 0;
  // The two defaults differ: a text without a position gets 0.5 for x_frac but 0 for y_frac.
  double x_frac = 0.5, y_frac = 0;
  double scale = 1.0;
  std::string color;
  double size_pct = 0;
  std::string font_id;
  bool upper = false, box = false, scrim = false, outline = false, shadow = false;
  std::string entrance;
  double entrance_dur_sec = 0;
  std::string entrance_dir;
  bool via_ass = false;
};

struct OverlayEl {
  // Base64 takes four characters for three bytes, so a 3000-byte picture is 4000 characters here
  // and must be decoded before it is written as a file.
  std::string png;  // standard base64
  RenderTransform transform;
  double at_sec = 0, dur_sec = 0, z = 0, base_frac = 0;
};

struct RenderOutputSpec {
  std::string path;
  std::uint32_t width = 0, height = 0, fps = 0;
};

// These types enforce no ranges or order: a zero size, a negative time or an empty list all fit,
// so code that reads them has to cope.
struct RenderManifest {
  std::uint32_t version = 0;
  RenderOutputSpec output;
  double duration_sec = 0;
  std::vector<RenderSegment> video;
  std::vector<AudioSource> audio;
  std::vector<Overlay> overlays;
  // Unset and an empty text can be told apart.
  std::optional<std::string> caption_ass;
  std::vector<OverlayEl> overlay_elements;
  std::vector<RenderSegment> video_layers;
};

}  // namespace qv
