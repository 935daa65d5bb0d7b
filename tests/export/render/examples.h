// Records the builder tests share: the censor region of the worked export example.
#pragma once

#include "export/manifest.h"

namespace qv::testing {

// 0.2 x 0.2 of the frame at (0.1, 0.1), blurred at strength 0.5 from 1 s to 3 s.
inline Censor example_blur_region() {
  return Censor{.kind = "blur",
                .x = 0.1,
                .y = 0.1,
                .w = 0.2,
                .h = 0.2,
                .strength = 0.5,
                .at_sec = 1,
                .dur_sec = 2};
}

}  // namespace qv::testing
