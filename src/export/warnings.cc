#include "export/warnings.h"

namespace qv {

std::vector<ManifestWarning> value_warnings(const RenderManifest&) { return {}; }

}  // namespace qv
