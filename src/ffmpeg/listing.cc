#include "ffmpeg/listing.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "base/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kStreamMarker = "Stream #";
constexpr std::string_view kAudioMarker = ": Audio:";
constexpr std::string_view kVideoMarker = ": Video:";
constexpr std::size_t kMaxTagBytes = 8;

// Whether `text` is a whole decimal float as a standard float parser reads it: optional
// sign, then "inf", "infinity" or "nan" in any case, or digits with an optional fraction
// (at least one digit on either side of the point) and an optional exponent.
bool is_float_text(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  for (std::string_view word : {"infinity", "inf", "nan"}) {
    if (equals_ascii_nocase(text, word)) return true;
  }
  auto digits = [&text] {
    std::size_t n = 0;
    while (n < text.size() && is_ascii_digit(text[n])) ++n;
    text.remove_prefix(n);
    return n;
  };
  std::size_t mantissa = digits();
  if (!text.empty() && text[0] == '.') {
    text.remove_prefix(1);
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (!text.empty() && (text[0] == 'e' || text[0] == 'E')) {
    text.remove_prefix(1);
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    if (digits() == 0) return false;
  }
  return text.empty();
}

std::optional<double> parse_float(std::string_view text) {
  if (!is_float_text(text)) return std::nullopt;
  // strtod rounds correctly and saturates huge exponents to infinity and tiny ones to 0; the
  // C locale keeps "." the decimal point whatever locale the process runs in.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string owned(text);
  return ::strtod_l(owned.c_str(), nullptr, c_locale);
}

std::string_view before_first(std::string_view text, char separator) {
  return text.substr(0, text.find(separator));
}

// The `n`-th (from 0) field of `text` split at `separator`; none when there are fewer.
std::optional<std::string_view> field(std::string_view text, std::string_view separator,
                                      std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t at = text.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at + separator.size());
  }
  return text.substr(0, text.find(separator));
}

// The language tag ffmpeg prints as "Stream #0:1(eng)", or for an untagged stream the first
// parenthesised word of the codec description; "Track N" when neither is a short word.
std::string stream_label(std::string_view rest, std::size_t audio_count) {
  std::size_t open = rest.find('(');
  if (open != std::string_view::npos) {
    std::size_t close = rest.find(')', open + 1);
    if (close != std::string_view::npos) {
      std::string_view tag = trim_whitespace(rest.substr(open + 1, close - open - 1));
      if (!tag.empty() && tag.size() <= kMaxTagBytes) return std::string(tag);
    }
  }
  return "Track " + std::to_string(audio_count + 1);
}

// `text`'s fields split at commas outside parentheses and brackets, each trimmed:
// "yuv420p(tv, bt709, top first)" stays one field.
std::vector<std::string_view> top_level_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ',';
    if (c == '(' || c == '[') ++depth;
    if ((c == ')' || c == ']') && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      fields.push_back(trim_whitespace(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  return fields;
}

// The unsigned number at the start of `text`, and what follows it.
std::optional<std::uint32_t> leading_number(std::string_view& text) {
  std::size_t n = 0;
  std::uint64_t value = 0;
  while (n < text.size() && is_ascii_digit(text[n]) && value <= UINT32_MAX) {
    value = value * 10 + static_cast<std::uint64_t>(text[n] - '0');
    ++n;
  }
  if (n == 0 || value > UINT32_MAX) return std::nullopt;
  text.remove_prefix(n);
  return static_cast<std::uint32_t>(value);
}

// "720x576" at the start of a field.
bool read_size(std::string_view field, VideoStreamInfo& video) {
  auto width = leading_number(field);
  if (!width || field.empty() || field[0] != 'x') return false;
  field.remove_prefix(1);
  auto height = leading_number(field);
  if (!height) return false;
  video.width = *width;
  video.height = *height;
  return true;
}

// "SAR 64:45" anywhere in the stream's description.
void read_sample_aspect(std::string_view piece, VideoStreamInfo& video) {
  std::size_t at = piece.find("SAR ");
  if (at == std::string_view::npos) return;
  std::string_view rest = piece.substr(at + 4);
  auto num = leading_number(rest);
  if (!num || rest.empty() || rest[0] != ':') return;
  rest.remove_prefix(1);
  auto den = leading_number(rest);
  // ffmpeg prints 0:1 for "unknown", which players take as square.
  if (!den || *num == 0 || *den == 0) return;
  video.sar_num = *num;
  video.sar_den = *den;
}

// The field order inside the pixel format's parentheses ("yuv420p(tv, top first)").
FieldOrder field_order_of(std::string_view field) {
  if (field.find("top first") != std::string_view::npos ||
      field.find("top coded first") != std::string_view::npos) {
    return FieldOrder::top_first;
  }
  if (field.find("bottom first") != std::string_view::npos ||
      field.find("bottom coded first") != std::string_view::npos) {
    return FieldOrder::bottom_first;
  }
  return FieldOrder::progressive;
}

VideoStreamInfo video_stream(std::string_view rest, std::string_view piece) {
  VideoStreamInfo video;
  video.cover_art = rest.find("(attached pic)") != std::string_view::npos;
  read_sample_aspect(piece, video);
  bool sized = false;
  for (std::string_view f : top_level_fields(piece)) {
    if (!sized) sized = read_size(f, video);
    if (f.find('(') != std::string_view::npos && video.field_order == FieldOrder::progressive) {
      video.field_order = field_order_of(f);
    }
    if (f.ends_with(" fps") && !video.fps) {
      auto fps = parse_float(trim_whitespace(f.substr(0, f.size() - 4)));
      if (fps && *fps > 0) video.fps = fps;
    }
  }
  return video;
}

// N of "Stream #0:N", the stream's number in the file.
std::optional<std::uint32_t> stream_number(std::string_view rest) {
  rest.remove_prefix(kStreamMarker.size());
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(colon + 1);
  return leading_number(rest);
}

// "[mov,mp4 @ 0x5561] stream 1: start_time: 0.5 duration: 3" (log level "trace").
std::optional<std::pair<std::uint32_t, double>> stream_start(std::string_view line) {
  constexpr std::string_view kMarker = "] stream ";
  std::size_t at = line.find(kMarker);
  if (!line.starts_with("[") || at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kMarker.size());
  auto number = leading_number(rest);
  constexpr std::string_view kStart = ": start_time: ";
  if (!number || !rest.starts_with(kStart)) return std::nullopt;
  rest.remove_prefix(kStart.size());
  auto start = parse_float(rest.substr(0, rest.find(' ')));
  if (!start || !std::isfinite(*start)) return std::nullopt;
  return std::pair{*number, *start};
}

// "rotation of -90.00 degrees", from the display matrix printed under a stream.
std::optional<double> rotation_of(std::string_view line) {
  constexpr std::string_view kMarker = "rotation of ";
  std::size_t at = line.find(kMarker);
  if (!line.starts_with("displaymatrix") || at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kMarker.size());
  return parse_float(rest.substr(0, rest.find(' ')));
}

}  // namespace

std::uint32_t VideoStreamInfo::display_width() const {
  const bool turned = std::fmod(std::fabs(std::round(rotation)), 180.0) == 90.0;
  if (turned) return height;
  return static_cast<std::uint32_t>(std::lround(double(width) * double(sar_num) / double(sar_den)));
}

std::uint32_t VideoStreamInfo::display_height() const {
  const bool turned = std::fmod(std::fabs(std::round(rotation)), 180.0) == 90.0;
  if (!turned) return height;
  return static_cast<std::uint32_t>(std::lround(double(width) * double(sar_num) / double(sar_den)));
}

const VideoStreamInfo* MediaProbe::picture() const {
  for (const VideoStreamInfo& stream : video) {
    if (!stream.cover_art) return &stream;
  }
  return nullptr;
}

bool MediaProbe::streams_start_apart() const {
  // Printed with six significant digits: anything closer than that is the same time.
  auto apart = [](double a, double b) { return std::fabs(a - b) > 0.0005; };
  const double file_start = start_sec.value_or(0);
  const VideoStreamInfo* v = picture();
  if (v != nullptr && v->start_sec && apart(*v->start_sec, file_start)) return true;
  return !audio.empty() && audio[0].start_sec && apart(*audio[0].start_sec, file_start);
}

std::optional<double> parse_hhmmss(std::string_view text) {
  double parts[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto piece = field(text, ":", i);
    if (!piece) return std::nullopt;
    auto value = parse_float(trim_whitespace(*piece));
    if (!value) return std::nullopt;
    parts[i] = *value;
  }
  return (parts[0] * 3600.0 + parts[1] * 60.0) + parts[2];
}

MediaProbe parse_probe(std::string_view listing) {
  // Labels and codec names are cut out of the listing and sent to the page as JSON text;
  // decoding first means no cut can leave a broken character behind.
  std::string decoded;
  if (!is_valid_utf8(listing)) {
    decoded = utf8_lossy(listing);
    listing = decoded;
  }

  MediaProbe probe;
  bool audio_line = false;
  VideoStreamInfo* video_line = nullptr;  // the stream whose side data lines follow
  std::vector<std::pair<std::uint32_t, double>> starts;
  // Each stream's number in the file: video and audio streams, in listing order.
  std::vector<std::uint32_t> video_numbers, audio_numbers;
  while (!listing.empty()) {
    std::size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_whitespace(line);

    if (!probe.duration_sec && line.size() > 8 && line.starts_with("Duration:")) {
      auto seconds = parse_hhmmss(trim_whitespace(before_first(line.substr(9), ',')));
      if (seconds && *seconds > 0) probe.duration_sec = seconds;
    }
    if (line.starts_with("Duration:") && !probe.start_sec) {
      if (auto start = field(line, ", start: ", 1)) {
        auto seconds = parse_float(trim_whitespace(before_first(*start, ',')));
        if (seconds && std::isfinite(*seconds)) probe.start_sec = seconds;
      }
    }
    if (line.starts_with("Input #") && !probe.opened) {
      probe.opened = true;
      // "Input #0, mpegts, from 'x.ts':"; the names hold commas of their own.
      const std::size_t names = line.find(", ");
      const std::size_t from = line.find(", from '");
      if (names != std::string_view::npos && from != std::string_view::npos && from > names) {
        probe.format = std::string(line.substr(names + 2, from - names - 2));
      }
    }
    if (auto start = stream_start(line)) starts.push_back(*start);
    if (video_line != nullptr) {
      if (auto rotation = rotation_of(line)) video_line->rotation = *rotation;
    }

    std::size_t stream_at = line.find(kStreamMarker);
    if (stream_at != std::string_view::npos) {
      std::string_view rest = line.substr(stream_at);
      if (auto piece = field(rest, kAudioMarker, 1)) {
        AudioStreamInfo stream;
        stream.index = static_cast<std::uint32_t>(probe.audio.size());
        stream.codec = trim_whitespace(before_first(*piece, ','));
        if (auto channels = field(*piece, ",", 2)) stream.channels = trim_whitespace(*channels);
        stream.label = stream_label(rest, probe.audio.size());
        probe.audio.push_back(std::move(stream));
        audio_numbers.push_back(stream_number(rest).value_or(UINT32_MAX));
        audio_line = true;
        video_line = nullptr;
      } else {
        video_line = nullptr;
        if (auto piece = field(rest, kVideoMarker, 1)) {
          probe.video.push_back(video_stream(rest, *piece));
          video_numbers.push_back(stream_number(rest).value_or(UINT32_MAX));
          video_line = &probe.video.back();
          (video_line->cover_art ? probe.cover_art : probe.has_video) = true;
        }
        audio_line = false;
      }
    } else if (audio_line && line.size() >= 5 && line.starts_with("title")) {
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view title = trim_whitespace(line.substr(colon + 1));
        if (!title.empty()) probe.audio.back().label = title;
      }
    }
  }
  for (const auto& [number, start] : starts) {
    for (std::size_t i = 0; i < video_numbers.size(); ++i) {
      if (video_numbers[i] == number) probe.video[i].start_sec = start;
    }
    for (std::size_t i = 0; i < audio_numbers.size(); ++i) {
      if (audio_numbers[i] == number) probe.audio[i].start_sec = start;
    }
  }
  if (const VideoStreamInfo* picture = probe.picture()) {
    probe.display_width = picture->display_width();
    probe.display_height = picture->display_height();
    probe.frame_rate = picture->fps;
    probe.interlaced = picture->field_order != FieldOrder::progressive;
    probe.video_start_sec = picture->start_sec;
  }
  for (const AudioStreamInfo& stream : probe.audio)
    probe.audio_start_secs.push_back(stream.start_sec);
  return probe;
}

bool seeks_without_index(const MediaProbe& probe) {
  const std::string_view first = before_first(probe.format, ',');
  for (std::string_view name : {"mpegts", "mpeg", "mpegvideo", "h264", "hevc", "m4v"}) {
    if (first == name) return true;
  }
  return false;
}

std::vector<std::pair<double, double>> parse_key_frames(std::string_view framecrc, double start) {
  std::vector<std::pair<double, double>> keys;
  double unit = 0;  // seconds per tick, from "#tb 0: 1/90000"
  while (!framecrc.empty()) {
    std::size_t end = framecrc.find('\n');
    std::string_view line = framecrc.substr(0, end);
    framecrc.remove_prefix(end == std::string_view::npos ? framecrc.size() : end + 1);
    if (line.starts_with("#tb 0: ")) {
      std::string_view rate = line.substr(7);
      auto num = leading_number(rate);
      if (num && rate.starts_with("/")) {
        rate.remove_prefix(1);
        auto den = leading_number(rate);
        if (den && *den > 0) unit = double(*num) / double(*den);
      }
      continue;
    }
    if (line.empty() || line[0] == '#' || unit == 0) continue;
    // "0, dts, pts, duration, size, crc" and ", F=0x0" for a packet that is not a key frame.
    const std::vector<std::string_view> fields = top_level_fields(line);
    if (fields.size() < 6 || fields[0] != "0") continue;
    bool key = true;
    for (std::size_t i = 6; i < fields.size(); ++i) {
      if (fields[i].starts_with("F=0x")) {
        key = (std::strtoul(std::string(fields[i].substr(4)).c_str(), nullptr, 16) & 1) != 0;
      }
    }
    auto dts = parse_float(fields[1]), pts = parse_float(fields[2]);
    if (!key || !dts || !pts) continue;
    keys.emplace_back(*pts * unit - start, *dts * unit - start);
  }
  return keys;
}

std::string listing_problem(std::string_view listing, std::string_view path) {
  const std::string text = utf8_lossy(listing);
  const std::string prefix = utf8_lossy(path) + ": ";
  std::string last;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = trim_whitespace(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    last = line;
  }
  return last;
}

bool filter_list_has_subtitles(std::string_view ffmpeg_stdout) {
  const std::string text = utf8_lossy(ffmpeg_stdout);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // The second whitespace-separated token is the filter's name.
    auto token = [&line](std::size_t from) {
      std::size_t b = line.find_first_not_of(" \t\r\v\f", from);
      if (b == std::string_view::npos) return std::string_view();
      std::size_t e = line.find_first_of(" \t\r\v\f", b);
      return line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    };
    std::string_view first = token(0);
    if (!first.empty()) {
      std::string_view second = token(std::size_t(first.data() - line.data()) + first.size());
      if (second == "subtitles" || second == "ass") return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace qv
