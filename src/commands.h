// The rows of the command table, in registration order, and the JSON forms of the
// records they exchange.
#pragma once

#include "command_table.h"
#include "enhance/enhance.h"
#include "export/export_job.h"
#include "export/manifest_json.h"
#include "proxy/probe.h"
#include "proxy/proxy_cache.h"
#include "proxy/split.h"
#include "secure_store/secure_store.h"
#include "update/updater.h"
#include "json_decode.h"

namespace qv {

CommandTable command_table();

// One overload for each record type, chosen by the argument's type. Those for the export records
// write a complete object, so the caller adds the key before it, if any, and no braces.
void write_json(JsonWriter& w, const ExportProgress& progress);
void write_json(JsonWriter& w, const ExportResult& result);
void write_json(JsonWriter& w, const AudioStreamInfo& stream);
void write_json(JsonWriter& w, const MediaProbe& probe);
void write_json(JsonWriter& w, const ProxyResult& result);
void write_json(JsonWriter& w, const ProxyProgress& progress);
void write_json(JsonWriter& w, const ProxyStorage& storage);
void write_json(JsonWriter& w, const SplitTrack& track);
void write_json(JsonWriter& w, const UpdateInfo& info);

}  // namespace qv

namespace qv::json {

// Ties JSON member names to the struct's members for reading. AudioStreamInfo is also written by a
// write_json() overload, so the names in the two must agree for a written stream to be read back.
template <>
struct RecordSchema<AudioStreamInfo> {
  static constexpr std::string_view name = "AudioStreamInfo";
  static constexpr auto fields = std::make_tuple(
      required("index", &AudioStreamInfo::index), required("codec", &AudioStreamInfo::codec),
      required("channels", &AudioStreamInfo::channels), required("label", &AudioStreamInfo::label));
};

// For the "opts" argument of enhance_local. A specialization has to be declared before the first
// use that would instantiate the template, hence its place in this header.
template <>
struct RecordSchema<EnhanceOpts> {
  static constexpr std::string_view name = "EnhanceOpts";
  static constexpr auto fields = std::make_tuple(defaulted("sampleRate", &EnhanceOpts::sample_rate));
};

}  // namespace qv::json
