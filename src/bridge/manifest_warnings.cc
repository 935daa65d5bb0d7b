#include "bridge/manifest_warnings.h"

namespace qv {

std::vector<ManifestWarning> manifest_warnings(const RenderManifest& manifest, std::string_view) {
  return value_warnings(manifest);
}

}  // namespace qv
