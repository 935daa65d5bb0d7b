#include "ffmpeg/picture_fix.h"

namespace qv {

std::string picture_fix(const MediaProbe& probe) {
  const VideoStreamInfo* picture = probe.picture();
  if (picture == nullptr) return "";
  std::string fix;
  // One frame out per frame in, each field order as the listing gives it: a frame flagged
  // otherwise (or not at all) would be taken apart the wrong way round.
  if (picture->field_order == FieldOrder::top_first) fix += "bwdif=mode=send_frame:parity=tff,";
  if (picture->field_order == FieldOrder::bottom_first) {
    fix += "bwdif=mode=send_frame:parity=bff,";
  }
  // Widened by the sample aspect as the frame arrives (after any turn ffmpeg applies, which
  // turns the sample aspect with it), to an even width; "0:1" says nothing of the shape.
  if (!picture->square_pixels() && picture->sar_num > 0 && picture->sar_den > 0) {
    fix += "scale=w=trunc(iw*sar/2)*2:h=ih,setsar=1,";
  }
  return fix;
}

}  // namespace qv
