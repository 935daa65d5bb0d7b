#include "export/source_checks.h"

#include <string>

namespace qv {
namespace {

const std::string& display_name(const std::string& label, const std::string& path) {
  return label.empty() ? path : label;
}

// The listing of `path`, when ffmpeg was asked about it.
const MediaProbe* probe_of(const PlanFacts& facts, const std::string& path) {
  auto found = facts.media.find(path);
  return found == facts.media.end() ? nullptr : &found->second;
}

// Worded as a missing source is (check_manifest), with ffmpeg's reason after the path.
Error unreadable(const std::string& what, const std::string& path, const MediaProbe& probe) {
  return fail(what + " can't be read: " + path + ": " +
              probe.error.value_or("ffmpeg does not recognise it"));
}

}  // namespace

Result<void> check_probed_sources(const RenderManifest& m, const PlanFacts& facts) {
  for (const RenderSegment& clip : m.video) {
    const MediaProbe* probe = clip.is_image ? nullptr : probe_of(facts, clip.source_path);
    if (probe == nullptr) continue;
    const std::string name = "\"" + display_name(clip.label, clip.source_path) + "\"";
    if (!probe->opened) return unreadable("source file for " + name, clip.source_path, *probe);
    // Cover art is no picture: it is one frame, and the clip would cover none of its own.
    if (!probe->has_video) {
      return fail("clip " + name + " has no picture to show: \"" + clip.source_path + "\" holds " +
                  (probe->audio.empty() ? "no picture" : "only sound"));
    }
  }
  for (std::size_t i = 0; i < m.audio.size(); ++i) {
    const AudioSource& source = m.audio[i];
    const MediaProbe* probe = probe_of(facts, source.source_path);
    // A silent source is never read, whatever its file holds.
    const bool heard = source.gain > 0 && source.dur_sec > 0;
    if (probe == nullptr || probe->opened || !heard) continue;
    return unreadable("audio source for \"" + display_name(source.label, source.source_path) +
                          "\" (audio[" + std::to_string(i) + "])",
                      source.source_path, *probe);
  }
  return {};
}

}  // namespace qv
