// The shell's own verdict on render manifests: reads one JSON text a line from the file
// named and prints, a line each, "accept" or "reject <the decoder's error text>".
//
// With --every-name it prints instead, on one line, a manifest as the shell's encoder writes
// it (every key) that uses every name of every vocabulary, taken from the renderer's lists.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "bridge/manifest_json.h"
#include "export/vocabulary.h"

namespace {

std::string every_name_manifest() {
  namespace vocabulary = qv::vocabulary;
  qv::RenderManifest m;
  m.version = 1;
  m.output = {"/o.mp4", 1280, 720, 30};
  auto clip = [] {
    qv::RenderSegment clip;
    clip.source_path = "/a.mp4";
    clip.dur_sec = 1;
    return clip;
  };
  for (std::string_view transition : vocabulary::kTransitions) {
    m.video.push_back(clip());
    m.video.back().at_sec = static_cast<double>(m.video.size() - 1);
    m.video.back().xfade_to_next = qv::XfadeSpec{std::string(transition), 0.5};
  }
  for (std::string_view kind : vocabulary::kCensorKinds) {
    m.video.front().censors.push_back({.kind = std::string(kind), .w = 0.5, .h = 0.5});
  }
  for (std::string_view easing : vocabulary::kEasings) {
    m.video_layers.push_back(clip());
    qv::RenderTransform& transform = m.video_layers.back().transform.emplace();
    transform.scale = 0.5;
    qv::TransformAnim& anim = transform.anim.emplace();
    anim.to.scale = 1;
    anim.easing = easing;
    anim.dur_sec = 1;
  }
  for (std::string_view look : vocabulary::kColorLooks) {
    m.video_layers.push_back(clip());
    m.video_layers.back().color_look = look;
  }
  auto text = [&m] {
    qv::Overlay& overlay = m.overlays.emplace_back();
    overlay.text = "hi";
    overlay.dur_sec = 1;
    overlay.color = "#ffffff";
    overlay.size_pct = 5;
    return &overlay;
  };
  for (std::string_view font : vocabulary::kFontIds) text()->font_id = font;
  for (std::string_view entrance : vocabulary::kEntrances) text()->entrance = entrance;
  for (std::string_view direction : vocabulary::kEntranceDirs) {
    qv::Overlay* overlay = text();
    overlay->entrance = "slide-in";
    overlay->entrance_dir = direction;
  }
  m.duration_sec = static_cast<double>(m.video.size());
  return qv::to_json(m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--every-name") {
    std::printf("%s\n", every_name_manifest().c_str());
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: manifest_verdict CASES_FILE | --every-name\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "manifest_verdict: cannot read %s\n", argv[1]);
    return 2;
  }
  std::string line;
  while (std::getline(in, line)) {
    auto manifest = qv::decode_manifest(line);
    if (manifest) {
      std::printf("accept\n");
    } else {
      std::printf("reject %s\n", manifest.error().c_str());
    }
  }
  return 0;
}
