// The audio track: every audible source trimmed, tempo-adjusted, faded, delayed and
// leveled, then mixed with ducking, limited and cut to the export's length as "[aout]".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "export/graph_text.h"
#include "export/manifest.h"
#include "ffmpeg/listing.h"

namespace qv {

inline constexpr std::size_t kMaxAudioSources = 200;

// `audible` is not empty (at most kMaxAudioSources); `total` is the manifest's durationSec.
// `media` tells of sources whose streams do not start together at the file's start: their
// sound is cut and placed by its own timestamps, as the picture is, so that it keeps in sync
// with the picture wherever it is cut. Other sources are read as they always were.
std::string push_audio(BuilderContext& context, const std::vector<const AudioSource*>& audible,
                       double total, const std::map<std::string, MediaProbe>& media = {});

}  // namespace qv
