#include "bridge/manifest_json.h"

#include "bridge/command_table.h"

namespace qv {

Result<RenderManifest> decode_manifest(std::string json_text) {
  auto doc = json::Document::parse(std::move(json_text));
  if (!doc) return fail(invalid_arguments_text("export_render", doc.error()));
  RenderManifest manifest;
  json::DecodeFailure failure;
  if (!json::Decoder<RenderManifest>::decode(doc->root(), manifest, failure)) {
    return fail(invalid_argument_text("export_render", "manifest", failure.text()));
  }
  return manifest;
}

}  // namespace qv
