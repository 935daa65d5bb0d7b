#include "ffmpeg/listing.h"

#include <locale.h>
#include <stdlib.h>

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

}  // namespace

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
        audio_line = true;
      } else {
        if (rest.find(kVideoMarker) != std::string_view::npos) probe.has_video = true;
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
  return probe;
}

bool listing_has_audio(std::string_view ffmpeg_stderr) {
  return utf8_lossy(ffmpeg_stderr).find(": Audio:") != std::string::npos;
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
