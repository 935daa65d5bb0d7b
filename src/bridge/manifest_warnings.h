// Everything the author of a manifest is told: the keys the decoder ignores, then what
// export/warnings.h says about the values.
#pragma once

#include <string_view>
#include <vector>

#include "base/json_decode.h"
#include "bridge/manifest_json.h"
#include "bridge/type_desc.h"
#include "export/fonts.h"
#include "export/manifest.h"
#include "export/warnings.h"

namespace qv {

// The keys in `root` that no field of the manifest's records has, each named with its path
// and, where one is close, the key it was likely meant to be. Records given as arrays of
// their fields have no keys to check.
std::vector<ManifestWarning> unknown_keys(json::Element root);

// The warnings for `manifest`, decoded from the JSON text `json` ("" when there is none:
// then the values only). Pure.
std::vector<ManifestWarning> manifest_warnings(const RenderManifest& manifest,
                                               std::string_view json);

// A manifest argument decoded together with the keys its text has and the decoder ignores:
// to the page it is a RenderManifest.
struct CheckedManifest {
  RenderManifest manifest;
  std::vector<ManifestWarning> unknown_keys;
};

namespace json {

template <>
struct RecordSchema<ManifestWarning> {
  static constexpr std::string_view name = "ManifestWarning";
  static constexpr auto fields = std::make_tuple(required("path", &ManifestWarning::path),
                                                 required("message", &ManifestWarning::message));
};

template <>
struct Decoder<CheckedManifest> {
  static std::string expected() { return Decoder<RenderManifest>::expected(); }
  static bool decode(Element v, CheckedManifest& out, DecodeFailure& f) {
    if (!Decoder<RenderManifest>::decode(v, out.manifest, f)) return false;
    out.unknown_keys = unknown_keys(v);
    return true;
  }
};

}  // namespace json

namespace api {

template <>
inline const TypeDesc& describe<CheckedManifest>() {
  return describe<RenderManifest>();
}

}  // namespace api

// Every warning for a manifest the page sent: its unknown keys, then its values.
std::vector<ManifestWarning> check_manifest(const CheckedManifest& checked);

// How many warnings of one kind are shown before the rest of that kind are counted.
inline constexpr std::size_t kWarningsPerKind = 5;

// `warnings` with at most `per_kind` of each kind (the same path once array indices are
// left out: "overlays[].color"), in their order, then one warning per kind that had more,
// saying how many more there were. A manifest of a thousand clips with the same slip is
// told so in six lines, not a thousand.
std::vector<ManifestWarning> bounded_warnings(std::vector<ManifestWarning> warnings,
                                              std::size_t per_kind = kWarningsPerKind);

// `warnings` followed by the texts no installed font draws whole (looked up in `fonts`).
std::vector<ManifestWarning> with_font_warnings(std::vector<ManifestWarning> warnings,
                                                const RenderManifest& manifest,
                                                const FontDirs& fonts);

}  // namespace qv
