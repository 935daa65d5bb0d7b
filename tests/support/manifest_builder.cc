/*
 * Collects a render manifest through chained calls and writes it as JSON. Each call for a clip,
 * layer, sound, text or picture turns its arguments into a finished JSON object at once and
 * appends it to the list for its kind, so the order of calls is the order in the output. json()
 * joins those lists with the scalar settings, and manifest() sends the same text through the real
 * decoder. Members given as extra are pasted in as they are, so they must be valid JSON with their
 * leading comma.
 */
#include "support/manifest_builder.h"

#include <algorithm>
#include <stdexcept>

#include "base/json_writer.h"
#include "bridge/manifest_json.h"

namespace qv::testing {
namespace {

std::string quoted(const std::string& text) {
  JsonWriter w;
  w.string(text);
  return w.take();
}

std::string number(double value) { return format_json_number(value); }

// The shape shared by clips, layers and sounds. For "/a.mp4", 0.5, 1.5, 2.5 and ",\"speed\":2" it
// gives {"sourcePath":"/a.mp4","srcInSec":0.5,"durSec":1.5,"atSec":2.5,"speed":2}.
std::string entry(const std::string& path, double in, double dur, double at,
                  const std::string& extra) {
  return "{\"sourcePath\":" + quoted(path) + ",\"srcInSec\":" + number(in) +
         ",\"durSec\":" + number(dur) + ",\"atSec\":" + number(at) + extra + "}";
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The comma goes before each item but the first, so an empty list comes out as [].
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

}  // namespace

ManifestBuilder& ManifestBuilder::output(std::string path) {
  path_ = std::move(path);
  return *this;
}

ManifestBuilder& ManifestBuilder::size(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t fps) {
  width_ = width;
  height_ = height;
  fps_ = fps;
  return *this;
}

ManifestBuilder& ManifestBuilder::duration(double seconds) {
  duration_ = seconds;
  return *this;
}

ManifestBuilder& ManifestBuilder::clip(const std::string& path, double in, double dur, double at,
                                       const std::string& extra) {
  video_.push_back(entry(path, in, dur, at, extra));
  // Keeps the latest end, whatever order the clips come in: 2 s at 0 and 3 s at 2 give 5. Layers,
  // sounds and overlays do not move it.
  video_end_ = std::max(video_end_, at + dur);
  return *this;
}

ManifestBuilder& ManifestBuilder::layer(const std::string& path, double in, double dur, double at,
                                        const std::string& extra) {
  layers_.push_back(entry(path, in, dur, at, extra));
  return *this;
}

ManifestBuilder& ManifestBuilder::sound(const std::string& path, double in, double dur, double at,
                                        double gain, const std::string& extra) {
  audio_.push_back(entry(path, in, dur, at, ",\"gain\":" + number(gain) + extra));
  return *this;
}

ManifestBuilder& ManifestBuilder::text(const std::string& text, double at, double dur,
                                       const std::string& extra) {
  overlays_.push_back("{\"text\":" + quoted(text) + ",\"atSec\":" + number(at) +
                      ",\"durSec\":" + number(dur) + extra + "}");
  return *this;
}

ManifestBuilder& ManifestBuilder::picture(const std::string& png_base64, double at, double dur,
                                          const std::string& extra) {
  // The placement, z and baseFrac are fixed here. Naming one of them again in extra would write
  // the key twice, not replace it.
  pictures_.push_back("{\"png\":" + quoted(png_base64) +
                      ",\"transform\":{\"scale\":1,\"x\":0,\"y\":0,\"rotation\":0}"
                      ",\"atSec\":" +
                      number(at) + ",\"durSec\":" + number(dur) + ",\"z\":0,\"baseFrac\":1" +
                      extra + "}");
  return *this;
}

ManifestBuilder& ManifestBuilder::captions(const std::string& ass) {
  captions_ = ass;
  return *this;
}

std::string ManifestBuilder::json() const {
  // "output" is an array read by position: path, width, height, fps. A duration set by hand wins
  // over the end of the last clip.
  std::string out = "{\"version\":1,\"output\":[" + quoted(path_) + "," + std::to_string(width_) +
                    "," + std::to_string(height_) + "," + std::to_string(fps_) +
                    "],\"durationSec\":" + number(duration_.value_or(video_end_)) +
                    ",\"video\":" + list(video_);
  // "video" is written even when empty, while the other lists are left out when they have no
  // items.
  if (!audio_.empty()) out += ",\"audio\":" + list(audio_);
  if (!overlays_.empty()) out += ",\"overlays\":" + list(overlays_);
  // Tests whether captions were set, not whether they hold text: captions("") still writes the
  // key.
  if (captions_) out += ",\"captionAss\":" + quoted(*captions_);
  if (!pictures_.empty()) out += ",\"overlayElements\":" + list(pictures_);
  if (!layers_.empty()) out += ",\"videoLayers\":" + list(layers_);
  return out + "}";
}

RenderManifest ManifestBuilder::manifest() const {
  const std::string text = json();
  // Decoded as the page's argument is, without the command line's early refusal of lists
  // too long for one export: the plan's own checks of those are tested with it.
  auto document = json::Document::parse(text);
  RenderManifest m;
  json::DecodeFailure failure;
  // A test that builds a manifest the decoder refuses is wrong itself: stop it there.
  if (!document || !json::Decoder<RenderManifest>::decode(document->root(), m, failure)) {
    // Text that did not parse has the parser's error, and text that parsed but did not decode has
    // the decoder's. The cut at 2000 bytes keeps a long manifest from flooding the test log.
    throw std::logic_error(
        "the built manifest does not decode: " + (document ? failure.text() : document.error()) +
        "\n" + text.substr(0, 2000));
  }
  return m;
}

}  // namespace qv::testing
