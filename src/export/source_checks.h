// The checks of the sources ffmpeg was asked about, made from what it said of them before
// any run starts: a file it could not read, heard or shown, and a clip's file with no
// picture, which would yield no frames and pull every later clip earlier.
#pragma once

#include "base/result.h"
#include "export/manifest.h"
#include "export/plan.h"

namespace qv {

// From the facts' media; a source not probed (none listed) passes, as does a layer, whose
// faults ffmpeg names itself.
Result<void> check_probed_sources(const RenderManifest& manifest, const PlanFacts& facts);

}  // namespace qv
