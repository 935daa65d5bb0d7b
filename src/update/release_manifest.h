// The release manifest ("/updates/latest.json"): the newest version, its optional notes,
// and per platform the package URL and its minisign signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "update/semver.h"

namespace qv {

// What the manifest offers for one platform.
struct Release {
  std::string version;
  SemVer parsed;
  std::optional<std::string> notes;
  std::string url;  // as the manifest has it: the caller checks it can be fetched
  std::string signature;
};

// The manifest's entry for `platform`. Errors name what the manifest lacks or has wrong.
Result<Release> parse_manifest(std::string_view json, const std::string& platform);

}  // namespace qv
