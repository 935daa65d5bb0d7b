// The page's typed API and the render manifest's JSON Schema, as text, from the command
// table's own type descriptions (bridge/type_desc.h). No I/O: tools/page_api writes them.
#pragma once

#include <string>
#include <vector>

#include "bridge/command_table.h"
#include "bridge/type_desc.h"

namespace qv::api {

// qv.d.ts: window.__QV__ with invoke overloaded per command, listen per event, mediaUrl,
// and an interface per record, each field with its doc. Arguments are typed as the decoder reads
// them (a defaulted field may be left out), replies and payloads as the encoder writes them (every
// key, null for none).
std::string typescript_api(const CommandTable& commands, const std::vector<EventDesc>& events);

// loose: everything the decoder accepts, unknown keys and names included. strict: also
// refuses keys the decoder ignores and names outside a field's list, for editors and CI.
enum class SchemaForm { loose, strict };

// A JSON Schema (draft 2020-12) of what the decoder accepts for `root`, records in both
// their object and their array form, each field described by its doc.
std::string decoder_schema(const TypeDesc& root, std::string_view title, SchemaForm form);

// decoder_schema of the render manifest, the "manifest" argument of export_render.
std::string render_manifest_schema(SchemaForm form);

}  // namespace qv::api
