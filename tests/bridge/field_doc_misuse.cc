// Must not compile: field docs that do not fit their record. The test
// PageApi.FieldDocMisuseFailsToBuild builds this file and expects each row to fail with the
// check that names its fault.
#include "bridge/manifest_json.h"
#include "bridge/type_desc.h"
#include "export/vocabulary.h"

namespace qv::api {

// A key the record does not have.
constexpr FieldDoc kMisspeltKey = field_doc<Overlay>("xfrac", "0 to 1 of the width.");

// Names for a field that is a number.
constexpr FieldDoc kNamesForANumber =
    field_doc<XfadeSpec>("durationSec", "Seconds.", vocabulary::kTransition);

}  // namespace qv::api
