/*
 * Turns one clip into ffmpeg input arguments and into the filter chains that cut, retime, fit,
 * censor, transform, color and fade it. Reading and cutting are separate steps: the input may
 * start earlier than needed, at a key frame, and the trim in the chain then cuts by the source's
 * own timestamps, which must therefore survive the seek. After the cut, times count from the
 * clip's start, and `entry` is the frame on that clock where a run begins. build_clip_filter joins
 * the pieces in a fixed order; the smaller functions return text fragments whose leading or
 * trailing commas have to match.
 */
#include "export/render/clip_filter.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "export/render/censor.h"

namespace qv {
namespace {

// `filters` has no comma at either end; color_insert puts one in front.
struct ColorLook {
  std::string_view name;
  std::string_view filters;
};

constexpr ColorLook kColorLooks[] = {
    {"bw", "colorchannelmixer=0.30:0.50:0.20:0:0.30:0.50:0.20:0:0.30:0.50:0.20,eq=contrast=1.06"},
    {"warm",
     "colorbalance=rm=0.06:bm=-0.06:rh=0.04:bh=-0.04,eq=saturation=1.10:contrast=1.04:gamma_r=1.05:"
     "gamma_b=0.95"},
    {"cool",
     "colorbalance=bm=0.06:rm=-0.05:bh=0.04:rh=-0.03,eq=saturation=1.05:contrast=1.04:gamma_b=1.06:"
     "gamma_r=0.96"},
    {"film", "curves=preset=vintage,eq=saturation=0.90:contrast=0.98"},
    {"moody",
     "curves=master='0/0 0.2/0.12 0.8/0.82 1/1',eq=saturation=0.80:contrast=1.06,colorbalance=bs="
     "0.06:rs=-0.05"},
    {"faded", "curves=master='0/0.08 1/0.92',eq=saturation=0.94"},
    {"punch", "curves=master='0/0 0.25/0.15 0.5/0.5 0.75/0.85 1/1',eq=saturation=1.08"},
    {"golden",
     "colorbalance=rh=0.08:rm=0.05:bh=-0.06:bm=-0.04,eq=saturation=1.06:contrast=1.02:brightness="
     "0.02"},
    {"vibrant", "eq=saturation=1.30:contrast=1.08"},
};

// An effect amount in use: above 0 (NaN counts as absent), at most 1.
std::optional<double> effect_amount(double amount) {
  if (!(amount > 0)) return std::nullopt;
  return std::min(amount, 1.0);
}

constexpr double kPi = 3.141592653589793;

std::string str(std::int64_t value) { return std::to_string(value); }

// A size factor with a floor of 1% so the picture never vanishes; NaN takes the floor.
double floored_scale(double scale) { return scale > 0.01 ? scale : 0.01; }

// NaN compares false here, so it counts as not rotated and no rotate filter is added.
bool rotated(double degrees) { return std::fabs(degrees) > 0.0001; }

// ",rotate=..." turning the sw x sh picture on a square canvas its diagonal wide; returns
// the canvas side through `side`.
std::string rotate_filter(double degrees, std::int64_t sw, std::int64_t sh, std::int64_t& side) {
  const double w = static_cast<double>(sw), h = static_cast<double>(sh);
  // The diagonal is the smallest square side that holds the picture at every angle: 1920x1080
  // needs about 2203.
  side = even_size(std::sqrt(w * w + h * h));
  return ",rotate=" + fixed(degrees * kPi / 180, 6) + ":ow=" + str(side) + ":oh=" + str(side) +
         ":fillcolor=black";
}

// The offsets are evaluated again for each frame. The black base has no end of its own, so
// shortest=1 is what stops the output when the picture ends. The three labels must match those
// build_clip_filter writes.
std::string composite_expr(std::uint32_t input, std::string_view x, std::string_view y) {
  const std::string i = std::to_string(input);
  return "[tfbase" + i + "][tfimg" + i + "]overlay=x='" + std::string(x) + "':y='" +
         std::string(y) + "':eval=frame:shortest=1[tfout" + i + "]";
}

// Appends the variant's filters to `picture` and returns its composite chain.
std::string shake_variant(const ClipFilter& clip, const RenderTransform& tf, const Shake& shake,
                          std::string& picture) {
  const double w = clip.width, h = clip.height;
  // Enlarged so the shaking never shows the picture's edges.
  const double k = (shake.amp * 2.6 + 1) * floored_scale(tf.scale);
  // With scale 1 and amp 0.02, k is 1.052: 2.6% of the frame is spare on each side, while the
  // sines move the picture by at most 2% (0.6 + 0.4 = 1 times amp).
  const std::int64_t sw = even_size(k * w), sh = even_size(k * h);
  picture += ",scale=" + str(sw) + ":" + str(sh);
  if (rotated(tf.rotation)) {
    std::int64_t side = 0;
    picture += rotate_filter(tf.rotation, sw, sh, side);
  }
  // `freq` is in cycles per second. The four sines run at 1, 1.7, 1.3 and 2.1 times that rate, so
  // the whole movement repeats only about every 10 / freq seconds instead of looking like a plain
  // loop.
  const double omega = shake.freq * 6.283185307179586;
  const std::string x_offset = "(" + fixed(tf.x, 6) + "+" + fixed(shake.amp, 6) + "*(0.6*sin(" +
                               fixed(omega, 6) + "*t)+0.4*sin(" + fixed(omega * 1.7, 6) +
                               "*t+1.3)))";
  const std::string y_offset = "(" + fixed(tf.y, 6) + "+" + fixed(shake.amp, 6) + "*(0.6*sin(" +
                               fixed(omega * 1.3, 6) + "*t+0.7)+0.4*sin(" + fixed(omega * 2.1, 6) +
                               "*t+2.1)))";
  return composite_expr(clip.input,
                        "(0.5+(" + x_offset + "))*" + std::to_string(clip.width) + "-overlay_w/2",
                        "(0.5+(" + y_offset + "))*" + std::to_string(clip.height) + "-overlay_h/2");
}

// Nothing moves here, so the position is worked out once as whole pixels. On a 1920 wide frame,
// scale 0.5 and x 0.1 give (1920 - 960) * 0.5 + 192 = 672.
std::string static_variant(const ClipFilter& clip, const RenderTransform& tf,
                           std::string& picture) {
  const double w = clip.width, h = clip.height;
  const double s = floored_scale(tf.scale);
  const std::int64_t sw = even_size(s * w), sh = even_size(s * h);
  picture += ",scale=" + str(sw) + ":" + str(sh);
  std::int64_t ow = sw, oh = sh;
  if (rotated(tf.rotation)) {
    // rotate_filter replaces the width with its square canvas side. The centering below must use
    // that canvas, not the scaled picture, or a turned picture would sit off center.
    picture += rotate_filter(tf.rotation, sw, sh, ow);
    oh = ow;
  }
  const std::int64_t ox = round_i64((w - static_cast<double>(ow)) * 0.5 + tf.x * w);
  const std::int64_t oy = round_i64((h - static_cast<double>(oh)) * 0.5 + tf.y * h);
  const std::string i = std::to_string(clip.input);
  return "[tfbase" + i + "][tfimg" + i + "]overlay=x=" + str(ox) + ":y=" + str(oy) +
         ":shortest=1[tfout" + i + "]";
}

std::string animated_variant(const ClipFilter& clip, const RenderTransform& tf,
                             const TransformAnim& anim, std::string& picture) {
  const std::string w = std::to_string(clip.width), h = std::to_string(clip.height);
  // The floor avoids a division by zero, and 0.001 is also the smallest length that does not print
  // as 0.000 with three decimals. The clip() below holds the end state once the animation is over.
  const double d = anim.dur_sec > 0.001 ? anim.dur_sec : 0.001;
  const std::string eased = ease_expr(anim.easing, "clip(t/" + fixed(d, 3) + "\\,0\\,1)");
  // No 1% floor here: the animation may grow from nothing.
  const std::string s = interpolate(tf.scale, anim.to.scale, eased);
  // Halving, rounding and doubling keeps each frame's size even: 0.333 of 1920 is 639.36, which
  // becomes 2 * round(319.68) = 640.
  picture +=
      ",scale=w='2*round((" + s + ")*" + w + "/2)':h='2*round((" + s + ")*" + h + "/2)':eval=frame";
  if (rotated(tf.rotation) || rotated(anim.to.rotation)) {
    // Room for the largest picture the animation reaches, turned by any angle.
    double m = std::fmax(tf.scale, anim.to.scale);  // fmax skips a NaN side
    // At 1920x1080, growing to 1.5 gives a side of about 1.5 * 2203 = 3304. The lower bound of 1
    // keeps room for the full frame when both ends are smaller.
    m = std::isnan(m) ? 1.0 : std::clamp(m, 1.0, 4.0);
    const std::string side =
        str(even_size(m * std::hypot(double(clip.width), double(clip.height))));
    picture += ",rotate=a='(" + interpolate(tf.rotation, anim.to.rotation, eased) +
               ")*PI/180':ow=" + side + ":oh=" + side + ":fillcolor=black";
  }
  // overlay_w and overlay_h are the size of the current frame, so the picture stays centered on
  // its moving point while it grows or shrinks. Shifts are fractions of the frame.
  return composite_expr(
      clip.input, "((" + w + "-overlay_w)/2)+(" + interpolate(tf.x, anim.to.x, eased) + ")*" + w,
      "((" + h + "-overlay_h)/2)+(" + interpolate(tf.y, anim.to.y, eased) + ")*" + h);
}

// The cut, then the fit into the frame unless the source comes fitted, as one chain.
std::string cut_and_fit(const std::string& head, const ClipFilter& clip, bool fitted) {
  if (!fitted) return head + fit(clip.width, clip.height);
  // The text added after this begins with a comma or an output label, so a filter has to stand
  // here; "null" passes the picture through unchanged.
  if (head.empty()) return "null";
  return head.substr(0, head.size() - 1);  // a head ends in ","
}

}  // namespace

// The picture is scaled to fit inside the frame with its proportions kept, then padded evenly on
// both sides: a 1000x1000 source in 1920x1080 becomes 1080x1080 with 420 pixels left and right.
std::string fit(std::uint32_t width, std::uint32_t height) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  return "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
         ":(ow-iw)/2:(oh-ih)/2";
}

std::string normalize(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  return fit(width, height) + ",fps=" + std::to_string(fps) + ",format=yuv420p,setsar=1";
}

namespace {

// Whole milliseconds, down or up; a hair off a whole millisecond (float noise in the
// page's times) counts as on it.
double floor_ms(double seconds) { return std::floor(seconds * 1000 + 0.000001) / 1000; }
// 1.2341 becomes 1.235, but 1.2340000001 stays 1.234.
double ceil_ms(double seconds) {
  return std::max(0.0, std::ceil(seconds * 1000 - 0.000001) / 1000) + 0.0;  // never "-0.000"
}

}  // namespace

// Rounded down, so that the seek never starts after the wanted moment.
std::string seek_time(double seconds) { return fixed(floor_ms(clamp_non_negative(seconds)), 3); }

// Counts from the start as seek_time prints it and rounds up, so the read always reaches `end`:
// from 1.2345 to 3.0004 seeks to 1.234 and reads 1.767, up to 3.001.
std::string read_length(double from, double end) {
  return fixed(ceil_ms(clamp_non_negative(end - floor_ms(clamp_non_negative(from)))), 3);
}

// The time in the source, or on the clip's clock for an image, from which frames are needed when
// the run begins at frame `entry`. An image at entry 10 and 30 fps starts at 9 / 30 = 0.3.
double clip_read_from(bool is_image, bool frozen, std::uint32_t fps, double in_point, double speed,
                      std::int64_t entry) {
  if (is_image) {
    // A picture's frames sit on the grid itself: the one before the entry is enough.
    return entry > 1 && fps > 0 ? static_cast<double>(entry - 1) / fps : 0.0;
  }
  const double in = clamp_non_negative(in_point);
  // A frozen clip shows the frame at its in point throughout, so a later entry does not move the
  // read.
  if (frozen || entry <= 0 || fps == 0) return in;
  // With in point 5, entry 60, 30 fps and speed 2, the entry frame lies at 5 + 2 * 2 = 9 in the
  // source; the read starts kSeekMargin before that, but not before the in point.
  const double from = in + static_cast<double>(entry) / fps * speed - kSeekMargin;
  return from > in ? from : in;
}

// Without a key frame list for this source the time comes back unchanged. The list must be sorted
// by pts, because it is searched by halves.
double key_frame_before(const BuilderContext& context, std::string_view source_path, double from) {
  if (context.key_frames == nullptr) return from;
  auto found = context.key_frames->find(source_path);
  if (found == context.key_frames->end() || found->second.empty()) return from;
  // The last key frame shown at or before `from`, and a seek to before its data: such a
  // demuxer lands on whatever packet is nearest, and a decoder started mid-way between key
  // frames shows nothing (or garbage) until the next one, seconds later.
  const std::vector<KeyFrame>& keys = found->second;
  // Finds the first key frame shown after `from`; the one before it is the one wanted. The added
  // microsecond lets a key frame exactly at `from` count despite float noise.
  auto after = std::upper_bound(keys.begin(), keys.end(), from + 0.000001,
                                [](double t, const KeyFrame& key) { return t < key.pts; });
  if (after == keys.begin()) return 0;
  // The key frame is chosen by pts, when it is shown, but the seek aims at its dts, which can be
  // earlier when frames are stored out of display order.
  const double seek = std::prev(after)->dts - kKeyFrameLeadIn;
  return seek > 0 ? seek : 0;
}

std::uint32_t push_clip_input(BuilderContext& context, const std::string& source_path,
                              bool is_image, bool frozen, std::uint32_t fps, double in_point,
                              double duration, double speed, std::int64_t entry) {
  const double from = clip_read_from(is_image, frozen, fps, in_point, speed, entry);
  if (is_image) {
    if (from <= 0) {
      return context.push_input({"-loop", "1", "-t", fixed(clamp_non_negative(duration), 3), "-r",
                                 std::to_string(fps), "-i", source_path});
    }
    // The length shrinks by what the seek skips, so the picture still ends at `duration` on the
    // clip's clock.
    return context.push_input({"-loop", "1", "-ss", seek_time(from), "-t",
                               read_length(from, clamp_non_negative(duration)), "-r",
                               std::to_string(fps), "-i", source_path});
  }
  // Two frames are enough to freeze; otherwise the source span that plays out as
  // `duration` seconds at that speed.
  const double in = clamp_non_negative(in_point);
  const double span = frozen ? 2.0 / fps : clamp_non_negative(duration * speed);
  const double read_from = key_frame_before(context, source_path, from);
  // The end is fixed at in + span wherever the read begins. In point 10, 4 seconds at speed 2 ends
  // at 18, so a read from 12 takes 6 seconds.
  return context.push_input(
      {"-ss", seek_time(read_from), "-t", read_length(read_from, in + span), "-i", source_path});
}

// Returns the cut as a fragment that ends in a comma, ready to be followed by another filter;
// cut_and_fit relies on that comma when it strips the last character.
std::string clip_head(bool is_image, bool frozen, std::uint32_t fps, double in_point,
                      double duration, double speed) {
  const double in = clamp_non_negative(in_point);
  // From the source's start nothing comes before the clip, and the clock needs no shift.
  const bool from_start = !(in > 0);
  const std::string in_text = fixed(in, 6);
  if (frozen) {
    // The first frame held for the rest of the clip.
    const double hold = clamp_non_negative(duration - 1.0 / fps);
    // The trim has to come before select, whose frame number n counts only the frames that reach
    // it. The chosen frame fills one frame itself, hence the shorter hold: 2 seconds at 25 fps
    // adds 1.96.
    return std::string(is_image || from_start ? "" : "trim=start=" + in_text + ",") +
           "select='eq(n\\,0)',setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop_duration=" +
           fixed(hold, 3) + ",";
  }
  if (is_image) return "trim=end=" + fixed(clamp_non_negative(duration), 3) + ",";
  const std::string end = fixed(in + clamp_non_negative(duration * speed), 6);
  const bool sped = std::fabs(speed - 1) > 0.000000001;
  const std::string factor = fixed(1 / speed, 6);
  if (from_start) return "trim=end=" + end + "," + (sped ? "setpts=" + factor + "*PTS," : "");
  std::string clock = "PTS-" + in_text + "/TB";
  if (sped) clock = "(" + clock + ")*" + factor;
  // Subtracts the in point, not the first frame's timestamp. When the read starts later for an
  // entry, the first frame must keep its later clip time; STARTPTS would move it to 0. In point 5,
  // 4 seconds at speed 2 gives start 5, end 13 and (PTS-5/TB)*0.5.
  return "trim=start=" + in_text + ":end=" + end + ",setpts=" + clock + ",";
}

// start_time=0 ties the frames to the clip's clock, filling from 0 if the first one comes late.
// After the fps filter one pts is one frame, so the trim can take `entry` as a frame number. The
// fragment begins with a comma.
std::string frame_grid(std::uint32_t fps, std::int64_t entry) {
  std::string grid = ",fps=" + std::to_string(fps) + ":start_time=0";
  if (entry > 0) grid += ",trim=start_pts=" + std::to_string(entry);
  return grid;
}

// Appends the clip's chains, the last ending in the output label, and returns true only for a clip
// with nothing but a cut, the fit and the frame grid. The grid comes after the cut and any
// transform, and color, effects and fades come after the grid.
bool build_clip_filter(const ClipFilter& clip, std::vector<std::string>& chains) {
  const std::string i = std::to_string(clip.input);
  const std::string output = "[" + std::string(1, clip.prefix) + i + "]";

  std::string head =
      clip_head(clip.is_image, clip.frozen, clip.fps, clip.in_point, clip.duration, clip.speed);
  // Nothing but the cut and the grid: the fast path may read such a clip straight.
  const bool plain_head =
      !clip.frozen && (clip.is_image || std::fabs(clip.speed - 1) <= 0.000000001);
  const std::string grid = frame_grid(clip.fps, clip.entry);

  // A given `source` label replaces the input pad, and `picture_fix` then has no part.
  // `picture_fix` is followed directly by the next filter, so when not empty it must end in a
  // comma.
  std::string input = clip.source.empty() ? "[" + i + ":v]" + std::string(clip.picture_fix)
                                          : std::string(clip.source);
  bool fitted = clip.fitted;
  if (!clip.censors.empty()) {
    const std::string censor_input = "[nz" + i + "]";
    // The cut goes before the censors, so their times count on the clip's clock after any speed
    // change. They also come before the transform, so a region moves with the picture.
    chains.push_back(input + cut_and_fit(head, clip, clip.fitted) + censor_input);
    CensorGraph censored =
        push_censors(censor_input, clip.censors, clip.width, clip.height, clip.input);
    chains.push_back(std::move(censored.graph));
    input = std::move(censored.label);
    // The cut is already in the chain above; a second one would trim by source times on a clock
    // that now starts at 0.
    head.clear();
    fitted = false;  // fitted again after the censors, as always
  }

  const std::string color = color_insert(clip.color_look);
  const std::string effects = effects_insert(clip.input, clip.effects);
  const std::string fades = fade_insert(clip.fade_in, clip.fade_out, clip.duration);
  const std::string fps = std::to_string(clip.fps);

  if (clip.transform == nullptr) {
    if (color.empty() && effects.empty() && fades.empty()) {
      chains.push_back(input + cut_and_fit(head, clip, fitted) + grid + ",format=yuv420p,setsar=1" +
                       std::string(clip.suffix) + output);
      return plain_head && clip.censors.empty();
    }
    chains.push_back(input + cut_and_fit(head, clip, fitted) + grid + color + effects + fades +
                     ",format=yuv420p,setsar=1" + std::string(clip.suffix) + output);
    return false;
  }

  const RenderTransform& tf = *clip.transform;
  // Flips come before the crop, so crop sides refer to the picture as flipped.
  std::string picture = input + cut_and_fit(head, clip, fitted);
  if (tf.flip_h) picture += ",hflip";
  if (tf.flip_v) picture += ",vflip";
  if (tf.crop) {
    const double l = clamp_non_negative(tf.crop->l), t = clamp_non_negative(tf.crop->t);
    const double r = clamp_non_negative(tf.crop->r), b = clamp_non_negative(tf.crop->b);
    if (l + t + r + b > 0.0001) {
      // The kept region stays where it was, on a black frame.
      const double w = clip.width, h = clip.height;
      // With l and r both 0.25 of a 1920 wide frame, 960 pixels are kept from x 480 and padded
      // back at x 480.
      const std::string xc = str(even_size(l * w)), yc = str(even_size(t * h));
      picture += ",crop=" + str(even_size((1 - l - r) * w)) + ":" +
                 str(even_size((1 - t - b) * h)) + ":" + xc + ":" + yc +
                 ",pad=" + std::to_string(clip.width) + ":" + std::to_string(clip.height) + ":" +
                 xc + ":" + yc + ":black";
    }
  }
  std::string composite;
  // Shake wins over an animation when both are set. Each variant adds its scaling and rotation to
  // `picture`, so it must run before that chain is pushed.
  if (tf.shake) {
    composite = shake_variant(clip, tf, *tf.shake, picture);
  } else if (!tf.anim) {
    composite = static_variant(clip, tf, picture);
  } else {
    composite = animated_variant(clip, tf, *tf.anim, picture);
  }
  chains.push_back(picture + "[tfimg" + i + "]");
  // The black frame under the picture starts where the run does, on the clip's clock.
  chains.push_back("color=c=black:s=" + std::to_string(clip.width) + "x" +
                   std::to_string(clip.height) + ":r=" + fps +
                   (clip.entry > 0 ? ",setpts=PTS+" + std::to_string(clip.entry) : "") + "[tfbase" +
                   i + "]");
  chains.push_back(std::move(composite));
  // substr(1) drops the grid's leading comma, because here it directly follows a label. The base
  // above is shifted by `entry` frames so that this trim, which counts from the clip's start, does
  // not cut into the run.
  chains.push_back("[tfout" + i + "]" + grid.substr(1) + color + effects + fades +
                   ",format=yuv420p,setsar=1" + std::string(clip.suffix) + output);
  return false;
}

// The filter holds pointers to the clip's transform and effects, so `clip` must outlive it. Speed
// and fades are taken from the arguments, not from the clip.
ClipFilter clip_filter_of(const RenderSegment& clip, std::uint32_t input, double speed,
                          double fade_in, double fade_out, std::uint32_t width,
                          std::uint32_t height, std::uint32_t fps, std::string_view suffix,
                          char prefix) {
  ClipFilter filter;
  filter.input = input;
  filter.is_image = clip.is_image;
  filter.frozen = clip.frozen;
  filter.transform = clip.transform ? &*clip.transform : nullptr;
  filter.color_look = clip.color_look;
  filter.effects = clip.effects ? &*clip.effects : nullptr;
  filter.censors = clip.censors;
  filter.duration = clip.dur_sec;
  filter.speed = speed;
  filter.in_point = clip.src_in_sec;
  filter.fade_in = fade_in;
  filter.fade_out = fade_out;
  filter.width = width;
  filter.height = height;
  filter.fps = fps;
  filter.suffix = suffix;
  filter.prefix = prefix;
  return filter;
}

// Runs the real builder and throws its text away, so the answer cannot drift from what is built.
// The input number, size and rate passed here do not affect the result.
bool clip_is_plain(const RenderSegment& clip) {
  std::vector<std::string> scratch;
  return build_clip_filter(clip_filter_of(clip, 0, clip.speed, clip.fade_in_sec, clip.fade_out_sec,
                                          1920, 1080, 30, "", 'v'),
                           scratch);
}

// An unknown or empty name matches no entry and leaves the colors alone.
std::string color_insert(std::string_view color_look) {
  for (const auto& look : kColorLooks) {
    if (look.name == color_look) return "," + std::string(look.filters);
  }
  return "";
}

// Glow alone does not count. The same effect_amount test as in effects_insert keeps both in
// agreement on which amounts are in use.
bool carries_state(const Effects* effects) {
  return effects != nullptr && (effect_amount(effects->grain).has_value() ||
                                effect_amount(effects->vignette).has_value());
}

std::string effects_insert(std::uint64_t label_number, const Effects* effects) {
  if (effects == nullptr) return "";
  std::vector<std::string> parts;
  if (auto v = effect_amount(effects->vignette))
    parts.push_back("vignette=a=" + fixed(*v * 0.9 + 0.5, 4));
  if (auto g = effect_amount(effects->grain)) {
    // Strength 0.5 gives 22; a tiny amount such as 0.01 would round to 0, so at least 1 is used.
    parts.push_back("noise=c0s=" + std::to_string(std::max<std::int64_t>(round_i64(*g * 44), 1)) +
                    ":allf=t+u");
  }
  if (auto h = effect_amount(effects->glow)) {
    const std::string n = std::to_string(label_number);
    // The split and the blur form side chains, but the last filter, blend, leaves its output open
    // so the caller can go on with a comma. The label number must be unique in the graph. Glow 0.5
    // gives sigma 6 and opacity 0.45.
    parts.push_back("split[ga" + n + "][gb" + n + "];[gb" + n + "]gblur=sigma=" +
                    std::to_string(std::max<std::int64_t>(round_i64(*h * 8 + 2), 1)) + "[gbl" + n +
                    "];[ga" + n + "][gbl" + n +
                    "]blend=all_mode=screen:all_opacity=" + fixed(*h * 0.5 + 0.2, 3));
  }
  if (parts.empty()) return "";
  return "," + join(parts, ",");
}

// Times are on the clip's clock: a 1 second fade out of a 5 second clip starts at 4. A fade out
// longer than the clip starts at 0.
std::string fade_insert(double fade_in, double fade_out, double duration) {
  std::string out;
  if (fade_in > 0) out += ",fade=t=in:st=0:d=" + fixed(fade_in, 3);
  if (fade_out > 0) {
    out += ",fade=t=out:st=" + fixed(clamp_non_negative(duration - fade_out), 3) +
           ":d=" + fixed(fade_out, 3);
  }
  return out;
}

// Expects progress between 0 and 1 and keeps both ends in place. At 0.5 ease-in gives 0.125 and
// ease-out 0.875; ease-in-out gives 0.0625 at 0.25 and 0.9375 at 0.75. Other names mean linear.
std::string ease_expr(std::string_view easing, std::string_view progress) {
  const std::string p = "(" + std::string(progress) + ")";
  if (easing == "ease-in") return "pow(" + p + "\\,3)";
  if (easing == "ease-out") return "(1-pow(1-" + p + "\\,3))";
  if (easing == "ease-in-out") {
    return "if(lt(" + p + "\\,0.5)\\,4*pow(" + p + "\\,3)\\,1-pow(2-2*" + p + "\\,3)/2)";
  }
  return std::string(progress);
}

std::string interpolate(double from, double to, std::string_view eased) {
  // Equal ends give a plain number, which spares ffmpeg an expression per frame. Otherwise 1 to
  // 1.5 at eased 0.5 evaluates to 1 + 0.5 * 0.5 = 1.25.
  if (std::fabs(from - to) < 0.000000001) return fixed(from, 6);
  return "(" + fixed(from, 6) + "+" + fixed(to - from, 6) + "*(" + std::string(eased) + "))";
}

}  // namespace qv
