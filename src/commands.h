// The rows of the command table, in registration order, and the JSON forms of the
// records they exchange.
#pragma once

#include "command_table.h"
#include "enhance/enhance.h"
#include "export/export_job.h"
#include "export/manifest_json.h"
#include "json_decode.h"

namespace qv {

CommandTable command_table();

void write_json(JsonWriter& w, const ExportProgress& progress);
void write_json(JsonWriter& w, const ExportResult& result);

}  // namespace qv

namespace qv::json {

template <>
struct RecordSchema<EnhanceOpts> {
  static constexpr std::string_view name = "EnhanceOpts";
  static constexpr auto fields = std::make_tuple(defaulted("sampleRate", &EnhanceOpts::sample_rate));
};

}  // namespace qv::json
