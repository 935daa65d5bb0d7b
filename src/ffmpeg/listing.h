// ffmpeg's description of an input (what "-i file" prints on standard error) read as text:
// length, picture, audio streams; and the clock times it and its progress lines use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct AudioStreamInfo {
  std::uint32_t index = 0;  // ordinal among the file's audio streams ("0:a:<index>")
  std::string codec;
  std::string channels;
  std::string label;
  // Where the stream's first sample is on the file's clock; none when ffmpeg does not say.
  std::optional<double> start_sec{};
};

// How a picture's lines were captured: all at once, or as two fields one after the other.
enum class FieldOrder { progressive, top_first, bottom_first };

struct VideoStreamInfo {
  std::uint32_t width = 0, height = 0;     // as coded
  std::uint32_t sar_num = 1, sar_den = 1;  // the shape of one sample (pixel)
  double rotation = 0;                     // degrees the player turns it (display matrix)
  std::optional<double> fps{};
  FieldOrder field_order = FieldOrder::progressive;
  bool cover_art = false;  // a still attached to an audio file, not a moving picture
  std::optional<double> start_sec{};

  bool square_pixels() const { return sar_num == sar_den; }
  // The size a player shows: the sample aspect applied to the width, then the rotation.
  std::uint32_t display_width() const;
  std::uint32_t display_height() const;
};

struct MediaProbe {
  std::optional<double> duration_sec{};
  // A moving picture: cover art alone is not one.
  bool has_video = false;
  std::vector<AudioStreamInfo> audio{};
  // Added facts. `opened`: ffmpeg recognised the file ("Input #0" was listed).
  bool opened = false;
  std::string format{};                  // the demuxer's names, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  std::optional<double> start_sec{};     // the file's first timestamp
  std::vector<VideoStreamInfo> video{};  // in listing order, cover art included
  // Why ffmpeg could not open the file, in its words; none when it could (or the listing
  // alone was read).
  std::optional<std::string> error{};
  // A still attached to the sound (cover art) is among `video`; as parse_probe found it.
  bool cover_art = false;
  // What the page needs to lay the file out, from the first moving picture (none without
  // one): its size as a player shows it (sample aspect and rotation applied), its rate,
  // whether its frames are interlaced; and where it and each audio stream start.
  std::optional<std::uint32_t> display_width{}, display_height{};
  std::optional<double> frame_rate{};
  bool interlaced = false;
  std::optional<double> video_start_sec{};
  std::vector<std::optional<double>> audio_start_secs{};  // by `audio` entry

  // The first moving picture, or none.
  const VideoStreamInfo* picture() const;
  // Whether the streams a render reads start apart: the first picture and the first sound
  // at different times, or either not at the file's own start.
  bool streams_start_apart() const;
};

// "HH:MM:SS.frac" (pieces not limited to clock ranges) in seconds; none when unreadable.
std::optional<double> parse_hhmmss(std::string_view text);

// Reads ffmpeg's description of an input (its standard error). Never fails. The listing may
// be ffmpeg's at log level "trace", which adds each stream's start time.
MediaProbe parse_probe(std::string_view listing);

// Whether the file's demuxer has no index to seek by (MPEG-TS, MPEG-PS, bare streams): it
// lands on whatever packet is nearest, key frame or not.
bool seeks_without_index(const MediaProbe& probe);

// The key frames of a "framecrc" listing of one stream's packets (copied, with -copyts) as
// (presentation, decode) times in seconds, counted from `start` (the file's first
// timestamp), in file order.
std::vector<std::pair<double, double>> parse_key_frames(std::string_view framecrc, double start);

// Why ffmpeg could not open `path`, from its listing: the reason on the line that names the
// file ("x.mp4: Invalid data found when processing input"), else the last line.
std::string listing_problem(std::string_view listing, std::string_view path);

// Whether ffmpeg's filter list (its standard output) has "subtitles" or "ass".
bool filter_list_has_subtitles(std::string_view ffmpeg_stdout);

}  // namespace qv
