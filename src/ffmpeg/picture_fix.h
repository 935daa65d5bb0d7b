// What a source's picture needs before it can be fitted into a frame of square pixels:
// interlaced frames deinterlaced, and non-square pixels widened to the shape a player
// shows. Text out of what ffmpeg's listing said of the source, shared by the export and the
// proxy builder so that both show a camera file the same.
#pragma once

#include <string>

#include "ffmpeg/listing.h"

namespace qv {

// The filters, each followed by ",", that turn the source's first moving picture into
// progressive frames of square pixels; "" when it has those already (or no picture).
std::string picture_fix(const MediaProbe& probe);

}  // namespace qv
