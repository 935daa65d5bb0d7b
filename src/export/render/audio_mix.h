// The audio track: every audible source trimmed, tempo-adjusted, faded, delayed and
// leveled, then mixed with ducking, limited and cut to the export's length as "[aout]".
#pragma once

#include <vector>

#include "export/graph_text.h"
#include "export/manifest.h"

namespace qv {

inline constexpr std::size_t kMaxAudioSources = 200;

// `audible` is not empty (at most kMaxAudioSources); `total` is the manifest's durationSec.
std::string push_audio(BuilderContext& context, const std::vector<const AudioSource*>& audible,
                       double total);

}  // namespace qv
