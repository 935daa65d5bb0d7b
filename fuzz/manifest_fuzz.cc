// Feeds arbitrary bytes to the manifest decoder and, when they decode, makes the warnings
// for the manifest's author and plans the export (every builder) without running ffmpeg. Source
// paths are pointed at a file that exists so that planning gets past validation and the builders
// see the fuzzed numbers.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "bridge/manifest_json.h"
#include "bridge/manifest_warnings.h"
#include "export/prepare.h"

namespace {

class NoProbe : public qv::MediaChecks {
 public:
  std::vector<std::optional<qv::MediaProbe>> probe(const std::vector<std::string>& paths,
                                                   qv::RunControl*) override {
    qv::MediaProbe listed{.has_video = true, .audio = {{}}, .opened = true};
    return std::vector<std::optional<qv::MediaProbe>>(paths.size(), listed);
  }
  bool can_burn_subtitles() override { return true; }
};

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("qv-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto manifest = qv::decode_manifest(text);
  if (!manifest) return 0;
  (void)qv::manifest_warnings(*manifest, text);
  static const std::string existing = "/proc/self/exe";
  for (auto& clip : manifest->video) clip.source_path = existing;
  for (auto& clip : manifest->video_layers) clip.source_path = existing;
  for (auto& source : manifest->audio) source.source_path = existing;
  NoProbe checks;
  qv::FontDirs fonts;
  auto plan = qv::plan_export(*manifest, checks, fonts, scratch());
  (void)plan;
  return 0;
}
