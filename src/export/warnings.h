// What the author of a manifest is told about values that fall back to another, or are
// clamped or dropped. The export renders the same with or without the warnings.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/manifest.h"

namespace qv {

struct ManifestWarning {
  std::string path;     // the value's JSON path: "video[3].xfadeToNext.type"
  std::string message;  // what was given and what is used instead
};

// The warnings about `manifest`'s values, in the order of the manifest. Pure.
std::vector<ManifestWarning> value_warnings(const RenderManifest& manifest);

// The one of `names` that `given` is most likely a slip for, if any is close enough.
std::optional<std::string> nearest_name(std::string_view given,
                                        std::span<const std::string_view> names);

}  // namespace qv
