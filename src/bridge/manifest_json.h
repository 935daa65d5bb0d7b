// The JSON form of the render manifest: keys, their order (for the array form of a
// record) and which keys are required.
#pragma once

#include "base/json_decode.h"
#include "export/manifest.h"
#include "export/text_overlay.h"

namespace qv::json {

// The order is left, top, right, bottom, which matters in the array form: [0.1, 0, 0.2, 0] cuts a
// tenth off the left and a fifth off the right. All four are required, so an uncut edge is written
// as 0.
template <>
struct RecordSchema<Crop> {
  static constexpr std::string_view name = "Crop";
  static constexpr auto fields = std::make_tuple(required("l", &Crop::l), required("t", &Crop::t),
                                                 required("r", &Crop::r), required("b", &Crop::b));
};

// The five keys are the first five of RenderTransform, in the same order and with the same ones
// required, so start and end values are written alike. The crop is accepted here although it does
// not animate.
template <>
struct RecordSchema<TransformTo> {
  static constexpr std::string_view name = "TransformTo";
  static constexpr auto fields =
      std::make_tuple(required("scale", &TransformTo::scale), required("x", &TransformTo::x),
                      required("y", &TransformTo::y), required("rotation", &TransformTo::rotation),
                      defaulted("crop", &TransformTo::crop));
};

// All three are required: an animation may be left out of a transform as a whole, but not given in
// part.
template <>
struct RecordSchema<TransformAnim> {
  static constexpr std::string_view name = "TransformAnim";
  static constexpr auto fields = std::make_tuple(required("to", &TransformAnim::to),
                                                 required("easing", &TransformAnim::easing),
                                                 required("durSec", &TransformAnim::dur_sec));
};

// Has no defaults either: a shake needs both its size and its rate.
template <>
struct RecordSchema<Shake> {
  static constexpr std::string_view name = "Shake";
  static constexpr auto fields =
      std::make_tuple(required("amp", &Shake::amp), required("freq", &Shake::freq));
};

// Only size, position and rotation must be given. Nothing here stops anim and shake from being
// sent together; which one wins is settled when rendering, as the field docs describe.
template <>
struct RecordSchema<RenderTransform> {
  static constexpr std::string_view name = "RenderTransform";
  static constexpr auto fields = std::make_tuple(
      required("scale", &RenderTransform::scale), required("x", &RenderTransform::x),
      required("y", &RenderTransform::y), required("rotation", &RenderTransform::rotation),
      defaulted("crop", &RenderTransform::crop), defaulted("flipH", &RenderTransform::flip_h),
      defaulted("flipV", &RenderTransform::flip_v), defaulted("anim", &RenderTransform::anim),
      defaulted("shake", &RenderTransform::shake));
};

// The type is decoded as given, with no check here against the list of transition names.
template <>
struct RecordSchema<XfadeSpec> {
  static constexpr std::string_view name = "XfadeSpec";
  static constexpr auto fields = std::make_tuple(required("type", &XfadeSpec::type),
                                                 required("durationSec", &XfadeSpec::duration_sec));
};

// Every key has a default, so an empty object is valid, and {"grain": 0.3} sets the grain and
// leaves the other two at their defaults.
template <>
struct RecordSchema<Effects> {
  static constexpr std::string_view name = "Effects";
  static constexpr auto fields =
      std::make_tuple(defaulted("vignette", &Effects::vignette),
                      defaulted("grain", &Effects::grain), defaulted("glow", &Effects::glow));
};

// The region comes before its timing, and no key may be left out, so a censor that lasts the whole
// clip still states atSec and durSec.
template <>
struct RecordSchema<Censor> {
  static constexpr std::string_view name = "Censor";
  static constexpr auto fields = std::make_tuple(
      required("kind", &Censor::kind), required("x", &Censor::x), required("y", &Censor::y),
      required("w", &Censor::w), required("h", &Censor::h), required("strength", &Censor::strength),
      required("atSec", &Censor::at_sec), required("durSec", &Censor::dur_sec));
};

// Note that durSec comes before atSec: in the array form, 5, 2, 10 after the path means 5 seconds
// into the source, 2 seconds long, placed at 10 seconds. With a speed of 2 those 2 seconds use up
// 4 seconds of the source.
template <>
struct RecordSchema<RenderSegment> {
  static constexpr std::string_view name = "RenderSegment";
  static constexpr auto fields = std::make_tuple(
      required("sourcePath", &RenderSegment::source_path),
      required("srcInSec", &RenderSegment::src_in_sec), required("durSec", &RenderSegment::dur_sec),
      required("atSec", &RenderSegment::at_sec), defaulted("isImage", &RenderSegment::is_image),
      defaulted("frozen", &RenderSegment::frozen), defaulted("label", &RenderSegment::label),
      defaulted("xfadeToNext", &RenderSegment::xfade_to_next),
      defaulted("padTailSec", &RenderSegment::pad_tail_sec),
      defaulted("padHeadSec", &RenderSegment::pad_head_sec),
      defaulted("speed", &RenderSegment::speed), defaulted("transform", &RenderSegment::transform),
      defaulted("colorLook", &RenderSegment::color_look),
      defaulted("effects", &RenderSegment::effects),
      defaulted("fadeInSec", &RenderSegment::fade_in_sec),
      defaulted("fadeOutSec", &RenderSegment::fade_out_sec),
      defaulted("censors", &RenderSegment::censors));
};

// Begins with the same four keys as RenderSegment, then requires gain. For duck, leaving the key
// out and writing 0 can differ: null means not ducked, while 0 is the gentlest ducking.
template <>
struct RecordSchema<AudioSource> {
  static constexpr std::string_view name = "AudioSource";
  static constexpr auto fields = std::make_tuple(
      required("sourcePath", &AudioSource::source_path),
      required("srcInSec", &AudioSource::src_in_sec), required("durSec", &AudioSource::dur_sec),
      required("atSec", &AudioSource::at_sec), required("gain", &AudioSource::gain),
      defaulted("label", &AudioSource::label), defaulted("speed", &AudioSource::speed),
      defaulted("fadeInSec", &AudioSource::fade_in_sec),
      defaulted("fadeOutSec", &AudioSource::fade_out_sec), defaulted("duck", &AudioSource::duck));
};

// Required and defaulted keys are mixed: xFrac may be left out but yFrac, right after it, may not.
// New keys belong at the end, since inserting one would shift the later places in the array form.
template <>
struct RecordSchema<Overlay> {
  static constexpr std::string_view name = "Overlay";
  static constexpr auto fields = std::make_tuple(
      required("text", &Overlay::text), required("atSec", &Overlay::at_sec),
      required("durSec", &Overlay::dur_sec), defaulted("xFrac", &Overlay::x_frac),
      required("yFrac", &Overlay::y_frac), defaulted("scale", &Overlay::scale),
      required("color", &Overlay::color), required("sizePct", &Overlay::size_pct),
      defaulted("fontId", &Overlay::font_id), defaulted("upper", &Overlay::upper),
      defaulted("box", &Overlay::box), defaulted("scrim", &Overlay::scrim),
      defaulted("outline", &Overlay::outline), defaulted("shadow", &Overlay::shadow),
      defaulted("entrance", &Overlay::entrance),
      defaulted("entranceDurSec", &Overlay::entrance_dur_sec),
      defaulted("entranceDir", &Overlay::entrance_dir), defaulted("viaAss", &Overlay::via_ass));
  // Takes a filled-in Overlay, so it makes sense only once the fields are decoded. It is the one
  // schema in this header with such a test beyond keys and types.
  static std::optional<DecodeFailure> check(const Overlay& o) {
    // The failure carries the key "text", so the message can name the field at fault.
    if (auto problem = text_problem(o.text)) return DecodeFailure{"text", std::move(*problem)};
    return std::nullopt;
  }
};

// Size comes from two values: on a frame 1920 pixels wide, a baseFrac of 0.25 gives a box 480
// pixels square, and the transform's scale then works on that box.
template <>
struct RecordSchema<OverlayEl> {
  static constexpr std::string_view name = "OverlayEl";
  static constexpr auto fields = std::make_tuple(
      required("png", &OverlayEl::png), required("transform", &OverlayEl::transform),
      required("atSec", &OverlayEl::at_sec), required("durSec", &OverlayEl::dur_sec),
      required("z", &OverlayEl::z), required("baseFrac", &OverlayEl::base_frac));
};

// The picture size and frame rate have no defaults, so each manifest states them.
template <>
struct RecordSchema<RenderOutputSpec> {
  static constexpr std::string_view name = "RenderOutputSpec";
  static constexpr auto fields = std::make_tuple(
      required("path", &RenderOutputSpec::path), required("width", &RenderOutputSpec::width),
      required("height", &RenderOutputSpec::height), required("fps", &RenderOutputSpec::fps));
};

// Four keys make a complete manifest; sounds, texts, captions, pictures and layers may be left
// out. decode_manifest spells "overlays", "videoLayers" and "overlayElements" again to count their
// items before decoding. Rename one here and there together, or its list is counted as 0 in that
// early test.
template <>
struct RecordSchema<RenderManifest> {
  static constexpr std::string_view name = "RenderManifest";
  static constexpr auto fields = std::make_tuple(
      required("version", &RenderManifest::version), required("output", &RenderManifest::output),
      required("durationSec", &RenderManifest::duration_sec),
      required("video", &RenderManifest::video), defaulted("audio", &RenderManifest::audio),
      defaulted("overlays", &RenderManifest::overlays),
      defaulted("captionAss", &RenderManifest::caption_ass),
      defaulted("overlayElements", &RenderManifest::overlay_elements),
      defaulted("videoLayers", &RenderManifest::video_layers));
};

}  // namespace qv::json

namespace qv {

// Decodes the "manifest" argument of export_render from its JSON text. A failure is the
// text the page receives for that argument, naming where and what.
Result<RenderManifest> decode_manifest(std::string json_text);

}  // namespace qv
