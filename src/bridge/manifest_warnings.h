// Everything the author of a manifest is told: the keys the decoder ignores, then what
// export/warnings.h says about the values.
#pragma once

#include <string_view>
#include <vector>

#include "export/manifest.h"
#include "export/warnings.h"

namespace qv {

// The warnings for `manifest`, decoded from the JSON text `json` ("" when there is none:
// then the values only). Pure.
std::vector<ManifestWarning> manifest_warnings(const RenderManifest& manifest,
                                               std::string_view json);

}  // namespace qv
