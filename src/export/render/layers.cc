#include "export/render/layers.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/base64.h"
#include "base/utf8.h"
#include "export/render/censor.h"
#include "export/render/clip_filter.h"

namespace qv {
namespace {

// The picture's size, position and rotation as ffmpeg expressions, animated from `start`
// (timeline seconds) when the transform has an "anim".
struct Placement {
  std::string scale, x, y;
  std::string rotate;  // ",rotate=..." or ""
  std::string overlay_x, overlay_y;
};

Placement place(const RenderTransform* transform, double start, std::uint32_t width,
                std::uint32_t height) {
  RenderTransform plain;
  plain.scale = 1;
  const RenderTransform& t = transform != nullptr ? *transform : plain;
  Placement out;
  std::string rotation;
  bool rotated = std::fabs(t.rotation) > 0.0001;
  if (t.anim) {
    const double duration = t.anim->dur_sec > 0.001 ? t.anim->dur_sec : 0.001;
    const std::string progress =
        "clip((t-" + fixed(start, 3) + ")/" + fixed(duration, 3) + "\\,0\\,1)";
    const std::string eased = ease_expr(t.anim->easing, progress);
    const TransformTo& to = t.anim->to;
    out.scale = interpolate(t.scale, to.scale, eased);
    out.x = interpolate(t.x, to.x, eased);
    out.y = interpolate(t.y, to.y, eased);
    rotation = interpolate(t.rotation, to.rotation, eased);
    rotated = rotated || std::fabs(to.rotation) > 0.0001;
  } else {
    out.scale = fixed(t.scale, 6);
    out.x = fixed(t.x, 6);
    out.y = fixed(t.y, 6);
    rotation = fixed(t.rotation, 6);
  }
  if (rotated) {
    // Room for the rotated corners at the item's own size; a NaN size counts as the least.
    const double size = std::isnan(t.scale) ? 1.0 : std::clamp(t.scale, 1.0, 4.0);
    const std::string side = std::to_string(
        even_size(std::hypot(static_cast<double>(width), static_cast<double>(height)) * size));
    // The rotate filter evaluates its angle on every frame by itself and has no "eval"
    // option: ffmpeg refuses the whole graph if one is given.
    out.rotate = ",rotate=a='(" + rotation + ")*PI/180':ow=" + side + ":oh=" + side +
                 ":fillcolor=0x00000000";
  }
  out.overlay_x = "(0.5+(" + out.x + "))*" + std::to_string(width) + "-overlay_w/2";
  out.overlay_y = "(0.5+(" + out.y + "))*" + std::to_string(height) + "-overlay_h/2";
  return out;
}

std::string frame_scale(const std::string& scale, std::uint32_t width, std::uint32_t height) {
  return ",scale=w='2*round((" + scale + ")*" + std::to_string(width) + "/2)':h='2*round((" +
         scale + ")*" + std::to_string(height) + "/2)':eval=frame";
}

std::string enable_window(double from, double to) {
  return "enable='between(t\\," + fixed(from, 3) + "\\," + fixed(to, 3) + ")'";
}

// Whether an item on the timeline from `start` to `end` (seconds) can show in `window`:
// generous by a frame either way, since a run holding an item it does not show still
// renders the same frames.
bool shows_in(double start, double end, std::uint32_t fps, FrameWindow window) {
  if (fps == 0 || (window.first <= 0 && window.last == FrameWindow{}.last)) return true;
  const double from = static_cast<double>(window.first - 1) / fps;
  const double to = static_cast<double>(window.last) / fps;
  return !(end < from) && !(start > to);
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The picture's bytes: base64 with white space around it allowed.
std::optional<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return base64_decode(text);
}

// Whether `bytes` begin as a PNG image does: the signature, then the header chunk with a
// size. ffmpeg given anything else as a looped picture spins at full speed for ever,
// making no progress and giving no error.
bool looks_like_png(std::string_view bytes) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  constexpr std::string_view kHeaderLength("\0\0\0\x0d", 4);
  if (bytes.size() < 33 || !bytes.starts_with(kSignature)) return false;
  if (bytes.substr(8, 4) != kHeaderLength || bytes.substr(12, 4) != "IHDR") return false;
  auto nonzero = [&](std::size_t at) {
    return bytes.substr(at, 4).find_first_not_of('\0') != std::string_view::npos;
  };
  return nonzero(16) && nonzero(20);  // width and height
}

}  // namespace

StackGraph push_video_layers(BuilderContext& context, std::string_view base,
                             const std::vector<RenderSegment>& layers, std::uint32_t width,
                             std::uint32_t height, std::uint32_t fps, FrameWindow window) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  std::vector<std::string> chains;
  std::string below(base);
  for (std::size_t position = 0; position < layers.size(); ++position) {
    const RenderSegment& layer = layers[position];
    const std::string n = std::to_string(position);
    const double speed = layer.speed > 0 ? layer.speed : 1.0;
    const double start = clamp_non_negative(layer.at_sec);
    const double end = start + clamp_non_negative(layer.dur_sec);
    if (!shows_in(start, end, fps, window)) continue;
    // The layer's frame j lands on output frame j + floor(start x fps): the window's first
    // frame shows the one there or the one before.
    const std::int64_t entry =
        std::max<std::int64_t>(0, window.first - to_i64(std::floor(start * fps)) - 1);

    const std::uint32_t input =
        push_clip_input(context, layer.source_path, layer.is_image, layer.frozen, fps,
                        clamp_non_negative(layer.src_in_sec), layer.dur_sec, speed, entry);
    const std::string head =
        clip_head(layer.is_image, layer.frozen, fps, layer.src_in_sec, layer.dur_sec, speed) +
        frame_grid(fps, entry).substr(1) + ",";
    std::string current = "[lnz" + std::to_string(input) + "]";
    chains.push_back("[" + std::to_string(input) + ":v]" +
                     std::string(context.picture_fix(layer.source_path)) + head +
                     "format=rgba,scale=" + w + ":" + h +
                     ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
                     ":(ow-iw)/2:(oh-ih)/2:color=0x00000000" + current);

    const std::uint64_t label_number = 10000 + position;
    if (!layer.censors.empty()) {
      CensorGraph censored = push_censors(current, layer.censors, width, height, label_number);
      chains.push_back(std::move(censored.graph));
      current = std::move(censored.label);
    }

    const RenderTransform* transform = layer.transform ? &*layer.transform : nullptr;
    const Placement placement = place(transform, start, width, height);
    std::string filters = color_insert(layer.color_look) +
                          effects_insert(label_number, layer.effects ? &*layer.effects : nullptr) +
                          fade_insert(layer.fade_in_sec, layer.fade_out_sec, layer.dur_sec);
    if (transform != nullptr && transform->flip_h) filters += ",hflip";
    if (transform != nullptr && transform->flip_v) filters += ",vflip";
    // The layer's frames move to its place on the timeline.
    filters += ",setpts=PTS+" + fixed(start, 3) + "/TB";
    filters += frame_scale(placement.scale, width, height);
    filters += placement.rotate;
    chains.push_back(current + filters.substr(1) + "[limg" + n + "]");

    const std::string above = "[lay" + n + "]";
    chains.push_back(below + "[limg" + n + "]overlay=x='" + placement.overlay_x + "':y='" +
                     placement.overlay_y +
                     "':eval=frame:eof_action=pass:" + enable_window(start, end) + above);
    below = above;
  }
  return StackGraph{join(chains, ";"), below};
}

Result<std::vector<std::filesystem::path>> plan_element_pictures(
    const std::vector<const OverlayEl*>& sorted, const std::filesystem::path& folder,
    std::vector<PlannedFile>& files) {
  std::vector<std::filesystem::path> pictures;
  for (std::size_t position = 0; position < sorted.size(); ++position) {
    auto png = decode_base64(sorted[position]->png);
    if (!png) return fail("overlay element PNG decode failed");
    if (!looks_like_png(*png)) return fail("overlay element is not a PNG image");
    std::string name = "ovel" + std::to_string(position) + ".png";
    pictures.push_back(folder / name);
    files.push_back({PlannedFile::Kind::picture, std::move(name), std::move(*png)});
  }
  return pictures;
}

StackGraph stack_overlay_elements(BuilderContext& context, std::string_view base,
                                  const std::vector<const OverlayEl*>& sorted,
                                  const std::vector<std::filesystem::path>& pictures,
                                  std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                  double duration_sec, FrameWindow window) {
  std::vector<std::string> chains;
  std::string below(base);
  const std::string length = fixed(clamp_non_negative(duration_sec), 3);
  for (std::size_t position = 0; position < sorted.size() && position < pictures.size();
       ++position) {
    const OverlayEl& element = *sorted[position];
    const std::string n = std::to_string(position);
    // The enable window cannot start before the timeline does, but the animation keeps its
    // own start so that an element placed early is already partway through it.
    const double start = clamp_non_negative(element.at_sec);
    const double end = element.at_sec + element.dur_sec;
    if (!shows_in(start, end, fps, window)) continue;
    // A looped picture comes 25 times a second, on the timeline's clock: a window reads
    // from the one its first frame shows.
    const double from = fps > 0 ? static_cast<double>(window.first) / fps - 0.05 : 0.0;
    const std::string picture = utf8_lossy(pictures[position].string());
    const std::uint32_t input =
        from > 0 ? context.push_input({"-loop", "1", "-ss", seek_time(from), "-t",
                                       read_length(from, clamp_non_negative(duration_sec)), "-i",
                                       picture})
                 : context.push_input({"-loop", "1", "-t", length, "-i", picture});

    const RenderTransform& transform = element.transform;
    const Placement placement = place(&transform, element.at_sec, width, height);

    std::string chain = "[" + std::to_string(input) + ":v]trim=end=" + length + ",format=rgba";
    if (transform.flip_h) chain += ",hflip";
    if (transform.flip_v) chain += ",vflip";
    if (std::fabs(element.base_frac - 1) < 0.000001) {
      // A full-frame picture.
      chain += frame_scale(placement.scale, width, height);
    } else {
      // A square box of side S x B.
      const std::string box = fixed(element.base_frac * width, 3);
      chain += ",scale=w='2*round((" + placement.scale + ")*" + box + "/2)':h='2*round((" +
               placement.scale + ")*" + box + "/2)':eval=frame";
    }
    chain += placement.rotate + "[oimg" + n + "]";
    chains.push_back(std::move(chain));

    const std::string above = "[ovel_out" + n + "]";
    chains.push_back(below + "[oimg" + n + "]overlay=x='" + placement.overlay_x + "':y='" +
                     placement.overlay_y + "':eval=frame:" + enable_window(start, end) + above);
    below = above;
  }
  return StackGraph{join(chains, ";"), below};
}

Result<StackGraph> push_overlay_elements(BuilderContext& context, std::string_view base,
                                         const std::vector<const OverlayEl*>& sorted,
                                         std::uint32_t width, std::uint32_t height,
                                         std::uint32_t fps, double duration_sec,
                                         const std::filesystem::path& folder,
                                         std::vector<PlannedFile>& files) {
  const std::vector<std::filesystem::path> pictures =
      QV_TRY(plan_element_pictures(sorted, folder, files));
  return stack_overlay_elements(context, base, sorted, pictures, width, height, fps, duration_sec);
}

std::vector<const OverlayEl*> sort_by_z(const std::vector<OverlayEl>& elements) {
  // NaN z compares equal to everything, so such an element keeps its place among its peers.
  const auto order = stable_order(
      elements.size(), [&](std::size_t a, std::size_t b) { return elements[a].z < elements[b].z; });
  std::vector<const OverlayEl*> sorted;
  sorted.reserve(order.size());
  for (std::size_t index : order) sorted.push_back(&elements[index]);
  return sorted;
}

}  // namespace qv
