// A render manifest written the way the page writes it, a key at a time: as JSON text for
// the tests that go through the decoder, or decoded for those that start from the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "export/manifest.h"

namespace qv::testing {

class ManifestBuilder {
 public:
  // A 1080p 30 fps export to "/out.mp4", as long as its main timeline unless told.
  ManifestBuilder() = default;

  ManifestBuilder& output(std::string path);
  ManifestBuilder& size(std::uint32_t width, std::uint32_t height, std::uint32_t fps);
  ManifestBuilder& duration(double seconds);

  // Each entry's further keys as JSON members, with their leading comma: ",\"speed\":2".
  ManifestBuilder& clip(const std::string& path, double in, double dur, double at,
                        const std::string& extra = "");
  ManifestBuilder& layer(const std::string& path, double in, double dur, double at,
                         const std::string& extra = "");
  ManifestBuilder& sound(const std::string& path, double in, double dur, double at, double gain,
                         const std::string& extra = "");
  // A text overlay: its text and time, the rest as members.
  ManifestBuilder& text(const std::string& text, double at, double dur,
                        const std::string& extra = "");
  // A picture element (standard base64 PNG) at its natural size, full frame.
  ManifestBuilder& picture(const std::string& png_base64, double at, double dur,
                           const std::string& extra = "");
  ManifestBuilder& captions(const std::string& ass);

  std::string json() const;
  // The decoded manifest; throws (failing the test) when it does not decode.
  RenderManifest manifest() const;

 private:
  std::string path_ = "/out.mp4";
  std::uint32_t width_ = 1920, height_ = 1080, fps_ = 30;
  std::optional<double> duration_;
  double video_end_ = 0;
  std::vector<std::string> video_, layers_, audio_, overlays_, pictures_;
  std::optional<std::string> captions_;
};

}  // namespace qv::testing
