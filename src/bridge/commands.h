// The rows of the command table, in registration order, and the JSON forms of the
// records they exchange.
#pragma once

#include "base/json_decode.h"
#include "bridge/command_table.h"
#include "bridge/manifest_json.h"
#include "enhance/enhance.h"
#include "export/export_job.h"
#include "media/probe.h"
#include "media/proxy_cache.h"
#include "media/split.h"
#include "project/media_pick.h"
#include "secure_store/secure_store.h"
#include "update/updater.h"

namespace qv {

CommandTable command_table();

// The body of export_render, with its progress sent as the export's events. A front end
// that decoded the manifest itself calls it directly: a path of the command line is bytes,
// which a JSON argument could not carry unchanged when they are not UTF-8.
Result<ExportResult> export_for(Application& app, const RenderManifest& manifest);

// The events the commands send the page, each named once here: the commands emit them by
// these names and the page's typed API lists them with their payloads.
inline constexpr api::PageEvent<ExportProgress> kExportProgressEvent{"export://progress"};
inline constexpr api::PageEvent<ProxyProgress> kProxyProgressEvent{"proxy://progress"};

std::vector<api::EventDesc> event_table();

}  // namespace qv

namespace qv::json {

// Replies and event payloads.

template <>
struct RecordSchema<ExportProgress> {
  static constexpr std::string_view name = "ExportProgress";
  static constexpr auto fields =
      std::make_tuple(required("percent", &ExportProgress::percent),
                      required("outTimeSec", &ExportProgress::out_time_sec),
                      required("totalSec", &ExportProgress::total_sec));
};

template <>
struct RecordSchema<ExportResult> {
  static constexpr std::string_view name = "ExportResult";
  static constexpr auto fields = std::make_tuple(required("outputPath", &ExportResult::output_path),
                                                 required("canceled", &ExportResult::canceled));
};

template <>
struct RecordSchema<MediaProbe> {
  static constexpr std::string_view name = "MediaProbe";
  // "error": why ffmpeg could not read the file, null when it could. The fields after it
  // describe the first moving picture (null or false without one) and where the streams
  // start on the file's clock ("audioStartSec": one per entry of "audio").
  static constexpr auto fields = std::make_tuple(
      required("durationSec", &MediaProbe::duration_sec),
      required("hasVideo", &MediaProbe::has_video), required("audio", &MediaProbe::audio),
      required("error", &MediaProbe::error), required("hasCoverArt", &MediaProbe::cover_art),
      required("width", &MediaProbe::display_width),
      required("height", &MediaProbe::display_height),
      required("frameRate", &MediaProbe::frame_rate),
      required("interlaced", &MediaProbe::interlaced), required("startSec", &MediaProbe::start_sec),
      required("videoStartSec", &MediaProbe::video_start_sec),
      required("audioStartSec", &MediaProbe::audio_start_secs));
};

template <>
struct RecordSchema<ProxyResult> {
  static constexpr std::string_view name = "ProxyResult";
  static constexpr auto fields = std::make_tuple(required("path", &ProxyResult::path),
                                                 required("canceled", &ProxyResult::canceled));
};

template <>
struct RecordSchema<ProxyProgress> {
  static constexpr std::string_view name = "ProxyProgress";
  static constexpr auto fields = std::make_tuple(
      required("key", &ProxyProgress::key), required("percent", &ProxyProgress::percent),
      required("outTimeSec", &ProxyProgress::out_time_sec),
      required("totalSec", &ProxyProgress::total_sec), required("etaSec", &ProxyProgress::eta_sec));
};

template <>
struct RecordSchema<PickedMediaFile> {
  static constexpr std::string_view name = "PickedMediaFile";
  static constexpr auto fields = std::make_tuple(required("path", &PickedMediaFile::path),
                                                 required("name", &PickedMediaFile::name),
                                                 required("size", &PickedMediaFile::size));
};

template <>
struct RecordSchema<ProxyStorage> {
  static constexpr std::string_view name = "ProxyStorage";
  static constexpr auto fields = std::make_tuple(required("bytes", &ProxyStorage::bytes),
                                                 required("files", &ProxyStorage::files));
};

template <>
struct RecordSchema<SplitTrack> {
  static constexpr std::string_view name = "SplitTrack";
  static constexpr auto fields =
      std::make_tuple(required("index", &SplitTrack::index), required("label", &SplitTrack::label),
                      required("path", &SplitTrack::path));
};

template <>
struct RecordSchema<UpdateInfo> {
  static constexpr std::string_view name = "UpdateInfo";
  static constexpr auto fields =
      std::make_tuple(required("version", &UpdateInfo::version),
                      required("currentVersion", &UpdateInfo::current_version),
                      required("notes", &UpdateInfo::notes));
};

// Arguments.

template <>
struct RecordSchema<AudioStreamInfo> {
  static constexpr std::string_view name = "AudioStreamInfo";
  static constexpr auto fields = std::make_tuple(
      required("index", &AudioStreamInfo::index), required("codec", &AudioStreamInfo::codec),
      required("channels", &AudioStreamInfo::channels), required("label", &AudioStreamInfo::label));
};

template <>
struct RecordSchema<EnhanceOpts> {
  static constexpr std::string_view name = "EnhanceOpts";
  static constexpr auto fields =
      std::make_tuple(defaulted("sampleRate", &EnhanceOpts::sample_rate));
};

}  // namespace qv::json
