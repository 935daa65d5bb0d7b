// What the page's types and the JSON Schemas (page_api.cc, page_api_schema.cc) say of a
// record's field beyond its type: the field's doc, which says what the renderer does with its
// value, for a string field that takes names the list they come from, and whether the decoder
// refuses a NUL byte in it. Each doc row is checked against its record while compiling
// (field_doc in bridge/type_desc.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/type_desc.h"

namespace qv::api {

// The doc of the field `key` of the record named `record`; null for a field without one.
const FieldDoc* doc_of(std::string_view record, std::string_view key);

// The names a field takes, as JSON strings.
std::vector<std::string> names_of(const FieldDesc& field, const FieldDoc& doc);

// The field's doc, a sentence a line. For a field that takes names, the last says what
// another name does, in the words of the author's warnings.
std::vector<std::string> doc_lines(const FieldDesc& field, const FieldDoc& doc);

// Where the decoder refuses a NUL byte in a string: asked of the decoder's own rule, so the
// descriptions follow it. `here` for a string under `key`, `items` for strings in an array.
struct NulRule {
  bool here = false;
  bool items = false;
};
NulRule nul_rule(std::string_view key);

}  // namespace qv::api
