#include "bridge/manifest_json.h"

#include "bridge/command_table.h"
#include "export/plan.h"

namespace qv {

namespace {

// How many items the list `key` of the manifest object holds; 0 when it is not a list.
std::size_t list_length(json::Element root, const char* key) {
  simdjson::dom::array list;
  if (root[key].get_array().get(list) != simdjson::SUCCESS) return 0;
  return list.size();
}

}  // namespace

Result<RenderManifest> decode_manifest(std::string json_text) {
  auto doc = json::Document::parse(std::move(json_text));
  if (!doc) return fail(invalid_arguments_text("export_render", doc.error()));
  // An edit too large for one export is refused from the lengths of its lists, before any of
  // their items is decoded.
  QV_TRY(check_item_counts(
      list_length(doc->root(), "overlays"),
      list_length(doc->root(), "videoLayers") + list_length(doc->root(), "overlayElements")));
  RenderManifest manifest;
  json::DecodeFailure failure;
  if (!json::Decoder<RenderManifest>::decode(doc->root(), manifest, failure)) {
    return fail(invalid_argument_text("export_render", "manifest", failure.text()));
  }
  return manifest;
}

}  // namespace qv
